/*
 * Turns an item shared from another application into a note, in two stages joined by a record on
 * disk. save_shared_item copies the item and the user's choices into a JSON record in the clipper
 * inbox, removes the item file and calls save_clip; save_share_clip takes such a record and builds
 * the note from its files, page, HTML or text. The record carries the note id, so a repeated pass
 * reaches the same note and can keep what it already holds. A page that could not be loaded
 * becomes a sentence in the note, while a returned error ends the pass before the item's folder
 * and page file are removed.
 */
#include "share/share_save.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "capture/image_download.hpp"
#include "capture/page_html.hpp"
#include "clipper/clip_note.hpp"
#include "clipper/clipper_state.hpp"
#include "clipper/converter.hpp"
#include "clipper/inbox.hpp"
#include "clipper/text_helpers.hpp"
#include "notelock/notebook_lock.hpp"
#include "notes/note_save.hpp"
#include "shell/shell.hpp"
#include "share/share_items.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/unicode_text.hpp"
#include "vault/atomic_write.hpp"
#include "vault/image.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

bool share_save_is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// Copies the value whatever its type and gives JSON null for an absent key, so the record has the
// key either way.
Json share_save_stored_or_null(const Json& item, const char* key) {
  if (const Json* value = json_member(item, key)) return *value;
  return nullptr;
}

// An empty string counts as missing, so callers have one case to test. Nothing is trimmed: a
// single space is still text.
std::optional<std::string> non_empty_text(const Json& record, const char* key) {
  const std::string* text = json_string_member(record, key);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// ---- Which files and folders belong to the shared item ----

// The item whose folder the record names: its id when `shareDir` is exactly
// "<data folder>/share-incoming/<id>" for an item id. Anything else names no item.
std::optional<std::string> record_item_id(const Path& data_dir, const Json& record) {
  // The id is cut from the end of the path, then the whole path is rebuilt from it and compared as
  // text. For ".../share-incoming/ab-1" the id is "ab-1"; a trailing slash leaves an empty file
  // name and ".." contains dots, so neither is an item id. Reading the files and removing the
  // folder both rest on this match.
  const std::string* share_dir = json_string_member(record, "shareDir");
  if (!share_dir) return std::nullopt;
  const std::string id = Path(*share_dir).filename().string();
  if (!is_share_item_id(id)) return std::nullopt;
  if (*share_dir != (share_incoming_path(data_dir) / id).string()) return std::nullopt;
  return id;
}

// The item's folder when it is a real folder (a link to a folder elsewhere is not the item's).
std::optional<Path> item_folder(const Path& data_dir, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const Path folder = share_incoming_path(data_dir) / *id;
  // lstat looks at the entry itself and does not follow a symbolic link. With stat a link would
  // pass as a folder, and read_item_file would then accept files from wherever it points.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

// Whether the record's page file is the page file of the item it names: exactly
// "<data folder>/share-incoming/pages/<id>.json".
bool is_item_page_file(const Path& data_dir, const Json& record, const std::optional<std::string>& id) {
  const std::string* page_file = json_string_member(record, "pageFile");
  return id && page_file && *page_file == share_pages_path(share_incoming_path(data_dir), *id).string();
}

// The bytes of a shared file when its real path lies inside the item's folder.
std::expected<std::string, std::string> read_item_file(const std::string& path, const std::optional<Path>& folder) {
  std::error_code ec;
  // canonical resolves links and ".." and needs the file to exist. When it fails, the read is
  // tried only for the wording of its error; should it succeed after all, the bytes are dropped
  // and the resolving error is answered, because the file's real place is not known.
  const Path real = std::filesystem::canonical(path, ec);
  if (ec) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return bytes;
    return std::unexpected(io_error_text(ec));
  }
  // Both sides are resolved before they are compared, so a link inside the item's folder that
  // leads out of it is refused. Without an item folder no file of the record is accepted, and the
  // folder itself does not count as one of its files.
  const Path real_folder = folder ? std::filesystem::canonical(*folder, ec) : Path();
  if (!folder || ec || real == real_folder || !path_is_within(real, real_folder)) {
    return std::unexpected(std::string(kOutsideItemFolder));
  }
  return read_file_bytes(real);
}

// ---- The page of a shared link ----

enum class PageOutcomeKind { None, Loading, Failed, Text, Page };

// `kind` decides which other fields mean anything. None says the page plays no part and the
// record's own HTML or text makes the body; Loading carries no data at all.
struct PageOutcome {
  PageOutcomeKind kind = PageOutcomeKind::None;
  std::string reason;                // Failed
  std::string text;                  // Text
  std::string html;                  // Page
  Json images = Json::object();      // Page: picture address -> blob name
  std::vector<Json> resources;       // Page: the pictures' attachment entries
  std::optional<std::string> title;  // Text, Page: the page's title when not blank
};

PageOutcome failed(std::string reason) {
  PageOutcome out;
  out.kind = PageOutcomeKind::Failed;
  out.reason = std::move(reason);
  return out;
}

// Decides what the page adds to the note. Link mode and a record without a page file give None
// before the page is looked at; after that only the state "done" goes on to read the file. A
// loaded page without usable text or HTML gives Failed, which still leads to a note, whereas an
// unreadable page file or pictures that cannot be embedded are returned as errors and stop the
// save.
std::expected<PageOutcome, std::string> page_outcome(VaultSession& vault, ClipperState& clipper, const Json& record,
                                                     const std::string& mode, bool locked) {
  const std::string page_file = json_string_field(record, "pageFile");
  if (mode == "link" || page_file.empty()) return PageOutcome{};
  const OrderedJson state = page_load_state(record, page_file, now_ms());
  const std::string name = state.value("state", "");
  if (name == "loading") return PageOutcome{.kind = PageOutcomeKind::Loading};
  if (name == "failed") return failed(state.value("reason", ""));
  if (name != "done") return PageOutcome{};

  auto read = read_json_file(page_file);
  if (!read) return std::unexpected(read.error());
  // A page file that holds something other than an object is taken as an object without keys, so
  // the fields read below count as absent.
  const Json page = read->is_object() ? std::move(*read) : Json::object();
  std::optional<std::string> title;
  if (const std::string* given = json_string_member(page, "title"); given && !share_save_is_blank(*given)) {
    title = std::string(trim_unicode_space(*given));
  }
  if (mode == "text") {
    const std::string text = json_string_field(page, "text");
    if (share_save_is_blank(text)) return failed("the page has no text");
    PageOutcome out;
    out.kind = PageOutcomeKind::Text;
    out.text = text;
    out.title = std::move(title);
    return out;
  }

  // The page's finalUrl wins over the record's pageUrl. The same base goes to the rewriting and to
  // the download, so both work from one address.
  std::string base = json_string_field(page, "finalUrl");
  if (base.empty()) base = json_string_field(record, "pageUrl");
  RewrittenHtml rewritten = rewrite_img_tags(json_string_field(page, "html"), base);
  if (share_save_is_blank(rewritten.html)) return failed("the page came back empty");
  const CaptureImages downloaded = download_capture_images(rewritten.image_urls, base);
  // Pictures that fail to download do not fail the page. The loss goes into the history, for
  // example "2 of 5 images not downloaded", and the pictures that did arrive are embedded.
  if (downloaded.failed > 0) {
    push_capture_history(clipper, "share",
                         fmt::format("{}: {} of {} images not downloaded", base, downloaded.failed,
                                     rewritten.image_urls.size()));
  }
  Json images = Json::array();
  for (const CaptureImage& image : downloaded.images) {
    images.push_back(Json{{"url", image.url}, {"mime", image.mime}, {"dataUri", image.data_uri}});
  }
  // `locked` has to be the same answer that was used for the shared files, since the blobs of both
  // end up in one note.
  auto embedded = embed_clip_images(vault, clipper, images, locked);
  if (!embedded) return std::unexpected(embedded.error());
  PageOutcome out;
  out.kind = PageOutcomeKind::Page;
  out.html = std::move(rewritten.html);
  out.images = std::move(embedded->map);
  out.resources = std::move(embedded->resources);
  out.title = std::move(title);
  return out;
}

// The hash identifies a blob within the note, so this check keeps `resources` to one entry for
// each distinct content.
bool share_save_has_resource(const std::vector<Json>& resources, const Json& sha) {
  return std::any_of(resources.begin(), resources.end(), [&](const Json& r) { return r.value("sha256", Json()) == sha; });
}

// ---- The note ----

// `clean_up`: whether the item's folder and page file go once the note is written. The link-only
// note of a page that still loads keeps them, since the record is saved again with its files and
// page.
std::expected<std::string, std::string> save_share_note(AppHandle& app, VaultSession& vault, ClipperState& clipper,
                                                        const Json& record, bool clean_up) {
  // The id has to come from the record. An id made here would differ on each pass, and a page that
  // finished loading later would produce a second note instead of filling the first.
  const std::string* note_id_text = json_string_member(record, "_noteId");
  if (!note_id_text || !is_record_id(*note_id_text)) {
    return std::unexpected(fmt::format("clip without a valid _noteId: {}", note_id_text ? *note_id_text : ""));
  }
  const std::string note_id = *note_id_text;
  // This check comes before any file is stored, so a clip aimed at an encrypted notebook leaves no
  // blobs behind.
  if (const std::string* notebook = json_string_member(record, "notebook");
      notebook && is_secure_notebook(vault.vault_root, *notebook)) {
    return std::unexpected(std::string(kEncryptedNotebookClip));
  }

  // A note that cannot be read or is not an object is treated as not existing, and the pass builds
  // a fresh one. The pointer leads into `existing`, which must therefore stay unchanged until the
  // end of the function.
  auto existing = read_note_json(vault.vault_root, note_id);
  const Json* existing_note = existing && existing->is_object() ? &*existing : nullptr;
  bool locked = false;
  // An existing note keeps its notebook further down, so that notebook's lock counts and not the
  // one of the notebook the record asks for. The user may have moved the link-only note into a
  // locked notebook while the page was loading.
  if (auto notebook = existing_note ? non_empty_text(*existing_note, "notebook") : std::nullopt) {
    locked = load_notebook_record(vault.vault_root, *notebook).lock.has_value();
  } else {
    locked = clip_notebook_locked(vault, clipper, record);
  }

  const Path& data_dir = clipper.data_dir;
  const std::optional<std::string> item_id = record_item_id(data_dir, record);
  const std::optional<Path> folder = item_folder(data_dir, item_id);

  std::vector<Json> resources;
  std::string files_html;
  size_t listed = 0, failures = 0;
  if (const Json* files = json_member(record, "files"); files && files->is_array()) {
    for (const Json& file : *files) {
      ++listed;
      const std::string path = json_string_field(file, "path");
      std::string name = json_string_field(file, "name");
      // Without a name, the path ".../ab-1/photo.jpg" gives "photo.jpg"; "file" is left for a path
      // that has no file name.
      if (name.empty()) name = Path(path).filename().string();
      if (name.empty()) name = "file";
      auto bytes = read_item_file(path, folder);
      // An unreadable file is noted, counted and skipped, so that the others still reach the note.
      // A failure to store one ends the whole save instead, and the files stay in place for
      // another pass.
      if (!bytes) {
        push_capture_history(clipper, "error", fmt::format("share: file {}: {}", name, bytes.error()));
        ++failures;
        continue;
      }
      auto stored = store_clip_image(vault, locked, *bytes);
      if (!stored) return std::unexpected(stored.error());
      std::string mime = json_string_field(file, "mime");
      if (mime.empty() || mime == "application/octet-stream" || mime.ends_with("/*")) {
        auto sniffed = sniff_image_mime(*bytes);
        mime = sniffed ? std::string(*sniffed) : "application/octet-stream";
      }
      // A file is shown inline only if its dimensions can be read and its type is an image type.
      // An "image/..." file of unknown size therefore becomes an attachment.
      const auto size = image_dimensions(*bytes);
      if (size && mime.starts_with("image/")) {
        files_html += fmt::format("<p><img src=\"\" data-blob=\"{}\" alt=\"{}\"></p>", stored->name, escape_html(name));
      } else {
        files_html += fmt::format(
            "<p><span data-attachment data-blob=\"{}\" data-name=\"{}\" data-mime=\"{}\" data-size=\"{}\">{}</span></p>",
            stored->name, escape_html(name), escape_html(mime), stored->size, escape_html(name));
      }
      // The markup has been added by now, so the same file shared twice appears twice in the body
      // but has a single resource entry.
      if (share_save_has_resource(resources, stored->name)) continue;
      resources.push_back(Json{{"sha256", stored->name},
                               {"md5", md5_hex(*bytes)},
                               {"mime", mime},
                               {"name", name},
                               {"size", stored->size},
                               {"width", size ? Json(size->width) : Json(nullptr)},
                               {"height", size ? Json(size->height) : Json(nullptr)},
                               {"missing", false},
                               {"ocr", nullptr},
                               {"remoteUrl", nullptr}});
    }
  }
  // Saved before, and its files went with that save: the note is there already.
  if (failures > 0 && failures == listed && existing_note) return note_id;

  // Whatever is not "text" or "link" counts as "full", a missing mode included.
  const std::string* mode_text = json_string_member(record, "mode");
  const std::string mode = mode_text && (*mode_text == "text" || *mode_text == "link") ? *mode_text : "full";
  auto outcome = page_outcome(vault, clipper, record, mode, locked);
  if (!outcome) return std::unexpected(outcome.error());

  if (outcome->kind == PageOutcomeKind::Loading) {
    // While the page loads, a note from an earlier pass is left untouched. Otherwise a link-only
    // copy of the record is saved first; the recursion ends after one step because page_outcome
    // answers None for link mode. Even when that save succeeds the waiting error is returned, and
    // save_shared_item recognises it by its opening words.
    const std::string waiting = fmt::format("{}: {}", kWaitingForPage, json_string_field(record, "pageUrl"));
    if (existing_note) return std::unexpected(waiting);
    Json link_only = record;
    link_only["mode"] = "link";
    auto saved = save_share_note(app, vault, clipper, link_only, false);
    if (!saved) return std::unexpected(saved.error());
    return std::unexpected(waiting);
  }

  std::string body;
  const std::string text = json_string_field(record, "text");
  switch (outcome->kind) {
    case PageOutcomeKind::Failed:
      body = fmt::format("<p>Page not saved: {}. Only the link is kept.</p>{}", escape_html(outcome->reason),
                         link_or_paragraphs_html(text));
      break;
    case PageOutcomeKind::Text:
      body = text_paragraphs_html(outcome->text);
      break;
    case PageOutcomeKind::Page:
      body = outcome->html;
      for (Json& resource : outcome->resources) {
        if (!share_save_has_resource(resources, resource["sha256"])) resources.push_back(std::move(resource));
      }
      break;
    // Only None arrives here, as Loading has returned above. Shared HTML goes before the shared
    // text, and blank HTML counts as absent.
    default:
      if (const std::string* html = json_string_member(record, "html"); html && !share_save_is_blank(*html)) {
        body = *html;
      } else {
        body = link_or_paragraphs_html(text);
      }
  }
  body += files_html;
  if (body.empty()) push_empty_paragraph(body);

  // Only a page needs the map from picture addresses to blobs. The markup of the shared files
  // names its blobs in data-blob already.
  auto doc = convert_clip_html(app, clipper, body,
                               outcome->kind == PageOutcomeKind::Page ? outcome->images : Json::object());
  if (!doc) return std::unexpected(doc.error());

  const std::string* notebook_arg = json_string_member(record, "notebook");
  auto notebook = clip_notebook_from_settings(vault, clipper,
                                              notebook_arg ? std::optional<std::string>(*notebook_arg) : std::nullopt);
  if (!notebook) return std::unexpected(notebook.error());

  Json tags = Json::array();
  if (const Json* names = json_member(record, "tags"); names && names->is_array()) {
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      // A name that resolves to no tag is dropped, and names that resolve to the same tag give one
      // entry, in the order of first appearance.
      auto tag = resolve_clip_tags(vault, name.get<std::string>());
      if (!tag) return std::unexpected(tag.error());
      if (!*tag) continue;
      if (std::find(tags.begin(), tags.end(), **tag) == tags.end()) tags.push_back(**tag);
    }
  }

  const std::string record_title = json_string_field(record, "title");
  std::string title(trim_unicode_space(record_title));
  if (title.empty()) title = "Shared";
  // The page's title may replace only a title marked as automatic, so one typed by the user or
  // taken from the item's subject stays.
  const Json* title_auto = json_member(record, "titleAuto");
  if (title_auto && *title_auto == true && outcome->title &&
      (outcome->kind == PageOutcomeKind::Text || outcome->kind == PageOutcomeKind::Page)) {
    std::string page_title = truncate_title_200(*outcome->title);
    if (!page_title.empty()) title = std::move(page_title);
  }

  const Json* saved_at = json_member(record, "savedAt");
  const std::optional<int64_t> saved_at_ms = saved_at ? json_int64(*saved_at) : std::nullopt;
  int64_t created = saved_at_ms ? *saved_at_ms : now_ms();

  std::string notebook_id = *notebook;
  // On a later pass the note's own notebook, tags and creation time win over the record's. Its
  // title is compared with the record's: a note still called "Link" from a record titled "Link"
  // may take the page's title, while one renamed to "Trip" keeps "Trip".
  if (existing_note) {
    if (auto kept = non_empty_text(*existing_note, "notebook")) notebook_id = *kept;
    if (const Json* kept = json_member(*existing_note, "tags"); kept && kept->is_array()) tags = *kept;
    if (const Json* kept = json_member(*existing_note, "created")) {
      if (auto ms = json_int64(*kept)) created = *ms;
    }
    if (auto kept = non_empty_text(*existing_note, "title"); kept && *kept != record_title) title = *kept;
  }

  const auto url = non_empty_text(record, "url");
  const auto application = non_empty_text(record, "application");
  Json note = {
      {"format", "t4vlen-note"},
      {"v", 1},
      {"id", note_id},
      {"title", title},
      {"notebook", notebook_id},
      {"tags", std::move(tags)},
      {"created", created},
      {"deletedAt", nullptr},
      {"source",
       {{"url", url ? Json(*url) : Json(nullptr)},
        {"application", application ? Json(*application) : Json(nullptr)},
        {"kind", "share"}}},
      {"doc", std::move(*doc)},
      {"resources", std::move(resources)},
      {"evernote", nullptr},
  };
  // The check at the top saw only the notebook named in the record. By now the notebook may come
  // from the clipper's settings or the existing note, so the finished note is checked again before
  // it is written.
  if (auto refused = refuse_secure_notebook_clip(vault.vault_root, note); !refused) {
    return std::unexpected(refused.error());
  }
  auto saved = save_note(vault, std::move(note));
  if (!saved) return std::unexpected(saved.error());

  // Runs only after save_note has succeeded, so a failed save can start again from the same files.
  // Errors of the removal are ignored, as the note is already written. With the outcome None, as
  // in link mode, the page file was not used and is left alone.
  if (clean_up) {
    std::error_code ec;
    if (folder) std::filesystem::remove_all(*folder, ec);
    if (outcome->kind != PageOutcomeKind::None && is_item_page_file(data_dir, record, item_id)) {
      std::filesystem::remove(json_string_field(record, "pageFile"), ec);
    }
  }
  return note_id;
}

}  // namespace

std::expected<std::string, std::string> save_share_clip(AppHandle& app, VaultSession& vault, ClipperState& clipper,
                                                        const Json& record) {
  return save_share_note(app, vault, clipper, record, true);
}

std::expected<OrderedJson, std::string> save_shared_item(AppHandle& app, ClipperState* clipper, std::string_view id,
                                                         const ShareChoices& choices) {
  if (!clipper) return std::unexpected(std::string("clip queue is not running"));
  const Path& data_dir = clipper->data_dir;
  auto read = share_item_path(data_dir, id);
  if (!read) return std::unexpected(read.error());
  // An item that is not an object is saved like an empty one, without files, text or page.
  const Json item = read->item.is_object() ? read->item : Json::object();

  std::string title;
  bool title_auto = false;
  // A title from the user is final. Otherwise the summary text is taken and marked as automatic,
  // unless the item has a subject that is not blank; that mark is what later lets the page's title
  // in.
  if (choices.title && !share_save_is_blank(*choices.title)) {
    title = std::string(trim_unicode_space(*choices.title));
  } else {
    title = share_summary_text(item);
    const std::string* subject = json_string_member(item, "subject");
    title_auto = !(subject && !share_save_is_blank(*subject));
  }

  std::string mode;
  if (choices.mode) {
    mode = *choices.mode == "text" || *choices.mode == "link" ? *choices.mode : "full";
  } else {
    mode = default_share_mode(clipper);
  }

  const Json* received = json_member(item, "received");
  const std::optional<int64_t> received_ms = received ? json_int64(*received) : std::nullopt;
  // The id is chosen before the record is written, so the first save and each later pass over the
  // record agree on the note.
  const std::string note_id = new_uuid_v4();
  const Path incoming = share_incoming_path(data_dir);
  const auto url = first_http_link(json_string_field(item, "text"));
  const Json* files = json_member(item, "files");

  Json record = Json::object();
  record["kind"] = "share";
  // The note is dated by when the item was received; the current time stands in only when that is
  // missing or not a usable number.
  record["savedAt"] = received_ms ? *received_ms : now_ms();
  record["_noteId"] = note_id;
  record["title"] = title;
  record["titleAuto"] = title_auto;
  record["notebook"] = choices.notebook && !share_save_is_blank(*choices.notebook) ? Json(*choices.notebook) : Json(nullptr);
  record["tags"] = choices.tags ? Json(*choices.tags) : Json::array();
  record["url"] = url ? Json(*url) : Json(nullptr);
  record["text"] = share_save_stored_or_null(item, "text");
  record["html"] = share_save_stored_or_null(item, "html");
  record["application"] = share_save_stored_or_null(item, "referrer");
  record["files"] = files ? *files : Json::array();
  // shareDir and pageFile are built with the same functions that record_item_id and
  // is_item_page_file compare against. In any other spelling they would no longer match, and the
  // files would be neither accepted nor removed.
  record["shareDir"] = (incoming / std::string(id)).string();
  record["mode"] = mode;
  record["pageUrl"] = share_save_stored_or_null(item, "pageUrl");
  record["pageStartedAt"] = share_save_stored_or_null(item, "pageStartedAt");
  record["pageFile"] = share_pages_path(incoming, id).string();

  // Time in milliseconds plus the first 8 characters of the note id, as in
  // "1700000000000-3f2a9c1e.json", keeps apart two items saved within the same millisecond.
  const Path file = clipper_inbox_path(data_dir) / fmt::format("{}-{}.json", now_ms(), note_id.substr(0, 8));
  // The record has to be on disk before the item file goes. In the reverse order a failed write
  // would lose the share.
  if (auto written = write_json_file(file, record); !written) return std::unexpected(written.error());
  std::error_code ec;
  std::filesystem::remove(read->path, ec);

  auto saved = save_clip(app, *clipper, file);
  // Counted after the save attempt, so the number tells what is in the inbox once this record has
  // had its turn.
  const size_t queued = list_clipper_inbox(data_dir).size();
  OrderedJson answer = OrderedJson::object();
  if (saved) {
    push_capture_history(*clipper, "share", fmt::format("{} {}", *saved, title));
    answer["saved"] = true;
    answer["noteId"] = *saved;
    answer["queued"] = queued;
  } else if (saved.error().text.starts_with(kWaitingForPage)) {
    push_capture_history(*clipper, "share", fmt::format("{} {}: {}", note_id, title, saved.error().text));
    // The waiting error means that a link-only note exists, so the user interface is told of a
    // saved note although save_clip returned an error. The result of the emit is ignored, since
    // the note does not depend on it.
    OrderedJson payload = OrderedJson::object();
    payload["noteId"] = note_id;
    payload["title"] = title;
    payload["url"] = url ? OrderedJson(*url) : OrderedJson(nullptr);
    payload["queued"] = queued;
    (void)app.emit("clip-saved", payload);
    answer["saved"] = true;
    answer["noteId"] = note_id;
    answer["pageLoading"] = true;
    answer["queued"] = queued;
  } else {
    // A failed save is answered as a value and not as an error: the item has already become a
    // record by now, and the caller learns the reason and the queue length.
    push_capture_history(*clipper, "queued", fmt::format("share: {}", saved.error().text));
    answer["saved"] = false;
    answer["queued"] = queued;
    answer["reason"] = saved.error().text;
  }
  return answer;
}

}  // namespace orvik
