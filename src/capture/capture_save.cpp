/*
 * Turns a capture's JSON and the user's choices into one inbox record, writes it to disk and at
 * once asks for it to be made a note. save_capture drives the flow: build_record fills in title,
 * address, body, PDF and pictures, and an error there ends the save before a record file exists.
 * Once the file is written, a refusal by save_clip becomes an answer with saved=false instead of
 * an error. The identity, title and screenshot helpers read the same capture JSON and keep no
 * state between calls.
 */
#include "capture/capture_save.hpp"

#include <cctype>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "capture/capture_log.hpp"
#include "capture/image_download.hpp"
#include "capture/page_html.hpp"
#include "clipper/clipper_state.hpp"
#include "clipper/inbox.hpp"
#include "clipper/text_helpers.hpp"
#include "shell/shell.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/percent.hpp"
#include "util/random.hpp"
#include "util/unicode_text.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

bool blank(std::string_view text) { return trim_ascii_white_space(text).empty(); }

// Only a JSON boolean counts: the text "true" or the number 1 gives false, as does a value that is
// no object.
bool is_true(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto found = object.find(std::string(key));
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The user's choice first, then the capture's value; null when neither has one.
Json looked_up(const Json& fields, const Json& capture, std::string_view key) {
  // A null choice falls through to the capture, but an empty string or false is a choice and ends
  // the search.
  for (const Json* source : {&fields, &capture}) {
    if (!source->is_object()) continue;
    auto found = source->find(std::string(key));
    if (found != source->end() && !found->is_null()) return *found;
  }
  return nullptr;
}

// The last piece of a path, as the file's name.
std::string file_name_of(std::string_view path) {
  // A path ending in a slash has an empty file name, so both callers test for that and fall back.
  return std::filesystem::path(std::string(path)).filename().string();
}

// `from` must not be empty: an empty one matches at every position and the loop would not end.
std::string capture_save_replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Goes on after the inserted text, so the "&" of a fresh "&amp;" is not matched again.
    at += to.size();
  }
  return text;
}

// The ampersand is replaced first; done later, it would also escape the ampersands that "&quot;"
// and "&lt;" bring in. One escaped text serves both as the attribute and as the visible link.
std::string link_html(const std::string& url) {
  std::string escaped = capture_save_replace_all(url, "&", "&amp;");
  escaped = capture_save_replace_all(std::move(escaped), "\"", "&quot;");
  escaped = capture_save_replace_all(std::move(escaped), "<", "&lt;");
  return fmt::format("<p><a href=\"{0}\">{0}</a></p>", escaped);
}

// An empty text passes, so the caller has to check the length itself.
bool hex_digits(std::string_view text) {
  for (char c : text) {
    // isxdigit is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII, hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A signature "<size>:<time>:<16 hex digits>" names the content; the two-piece form does not.
bool complete_signature(std::string_view sig) {
  const auto first = sig.find(':');
  if (first == std::string_view::npos) return false;
  const auto second = sig.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view third = sig.substr(second + 1);
  // Cuts at a further colon, so "10:20:0123456789abcdef:x" is still complete, while "10:20" or a
  // shorter third piece is not. The first two pieces are not checked.
  third = third.substr(0, third.find(':'));
  return third.size() == 16 && hex_digits(third);
}

std::string hash_of_parts(std::initializer_list<std::string_view> parts) {
  std::string bytes;
  // A flag is used because testing `bytes` for emptiness would lose the separator after an empty
  // first part. The zero byte marks where a part ends: {"ab", "c"} and {"a", "bc"} hash
  // differently, and so do {"x", ""} and {"", "x"}.
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) bytes.push_back('\0');
    bytes.append(part);
    first = false;
  }
  return sha256_hex(bytes);
}

}  // namespace

std::string capture_file_url(std::string_view path) { return "file://" + percent_encode_path(path); }

// The key is the trimmed address, or the path when there is no address, plus a suffix for what is
// known of the content. Captures are matched by comparing whole keys, so a change to the suffixes
// or to the order of the hashed parts stops new keys from matching old ones.
std::optional<std::string> capture_identity_keys(const Json& capture) {
  const std::string url = json_string_field(capture, "url");
  const std::string path = json_string_field(capture, "filePath");
  std::string base;
  if (!blank(url)) {
    base = trim_ascii_white_space(url);
  } else if (!blank(path)) {
    base = trim_ascii_white_space(path);
  } else {
    return std::nullopt;
  }
  const std::string sha = json_string_field(capture, "fileSha");
  const std::string sig = json_string_field(capture, "fileSig");
  // The content of such a file cannot be named, so its id stands in for it: path "/a.pdf" with id
  // "7" gives "/a.pdf", a tab and "#capture:7". Two captures of the file then match only if they
  // share the id. This applies even when the address supplied the base.
  if (!blank(path) && blank(sha) && !complete_signature(sig)) {
    const std::string id = json_string_field(capture, "id");
    if (blank(id)) return std::nullopt;
    return fmt::format("{}\t#capture:{}", base, trim_ascii_white_space(id));
  }
  const std::string html = json_string_field(capture, "html");
  const std::string text = json_string_field(capture, "text");
  const bool content = !blank(html) || !blank(text);
  // The "#sel:" mark keeps a selection apart from a whole-page capture with the same content. A
  // selection without html or text goes on to the rules below.
  if (is_true(capture, "selection") && content) return fmt::format("{}#sel:{}", base, hash_of_parts({html, text}));
  const std::string file_value = blank(sha) ? sig : sha;
  // html, text and file value are hashed together, so a change in one of them gives a new key for
  // the same address. With none of them the bare address is the key.
  if (content || !file_value.empty()) return fmt::format("{}#c:{}", base, hash_of_parts({html, text, file_value}));
  return base;
}

std::string capture_auto_title(const Json& capture) {
  if (auto tab = json_string_member(capture, "tabTitle"); tab && !blank(*tab)) return std::string(trim_ascii_white_space(*tab));
  if (auto path = json_string_member(capture, "filePath")) {
    const std::string name = file_name_of(trim_ascii_white_space(*path));
    if (!blank(name)) return std::string(trim_ascii_white_space(name));
  }
  if (auto text = json_string_member(capture, "text")) {
    std::string_view rest = *text;
    while (true) {
      // On the last line `end` is npos, which substr reads as "up to the end". Blank lines are
      // passed over: "\n  \nHello" gives "Hello".
      const auto end = rest.find('\n');
      std::string_view line = trim_ascii_white_space(rest.substr(0, end));
      if (!line.empty()) return std::string(utf8_prefix_chars(line, 120));
      // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
      // look at the same line for ever.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (auto window = json_string_member(capture, "windowTitle"); window && !blank(*window)) return std::string(trim_ascii_white_space(*window));
  if (json_string_field(capture, "kind") == "area") {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // With a four-digit year the stamp takes 16 characters and a closing zero, well within the 32
    // bytes.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M", &local);
    return fmt::format("Screenshot {}", stamp);
  }
  if (auto application = json_string_member(capture, "application"); application && !blank(*application))
    return std::string(trim_ascii_white_space(*application));
  return "Capture";
}

namespace {

// Pictures that could not be downloaded do not end a save, so their number travels beside the
// record for save_capture to report.
struct BuiltRecord {
  Json record;
  size_t images_failed = 0;
};

// Steps up to the record's body, attachment and pictures; an error text ends the save.
std::expected<BuiltRecord, std::string> build_record(const Json& capture, const Json& fields) {
  BuiltRecord built;
  Json& record = built.record;
  record = Json::object();

  // A blank chosen title still hides the capture's own "title", because looked_up passes over null
  // only; the title then comes from capture_auto_title.
  const Json title_value = looked_up(fields, capture, "title");
  std::string title;
  if (title_value.is_string() && !blank(title_value.get_ref<const std::string&>())) {
    title = trim_ascii_white_space(title_value.get_ref<const std::string&>());
  } else {
    title = capture_auto_title(capture);
  }

  // Stays null when the capture has neither address nor path; the link body further down is then
  // left out.
  Json url = nullptr;
  if (auto page = json_string_member(capture, "url")) {
    url = *page;
  } else if (auto path = json_string_member(capture, "filePath")) {
    url = capture_file_url(*path);
  }
  const std::string application = json_string_field(capture, "application");

  record["kind"] = "capture";
  record["title"] = title;
  record["url"] = url;
  record["application"] = application.empty() ? std::string(kCaptureApplication) : application;
  record["notebook"] = looked_up(fields, capture, "notebook");
  record["tags"] = looked_up(fields, capture, "tags");

  // A screenshot is the whole body: this branch returns before mode, text, PDF and page pictures
  // are looked at. If its file cannot be read, the save ends here with nothing written.
  if (auto image_path = json_string_member(capture, "imagePath")) {
    auto bytes = read_file_bytes(*image_path);
    if (!bytes) return std::unexpected(fmt::format("screenshot {}: {}", *image_path, bytes.error()));
    record["images"] = Json::array({Json{{"url", "capture:area.png"},
                                         {"mime", "image/png"},
                                         {"name", title + ".png"},
                                         {"dataUri", "data:image/png;base64," + base64_encode(*bytes)}}});
    // The address in the tag must equal the "url" of the image entry above, or the body no longer
    // names its picture.
    record["html"] = "<p><img src=\"capture:area.png\"></p>";
    return built;
  }

  const Json mode_value = looked_up(fields, capture, "mode");
  // A mode that is missing, of another type or unknown is treated as "full".
  std::string mode = "full";
  if (mode_value == "text" || mode_value == "link") mode = mode_value.get<std::string>();
  const std::string html = json_string_field(capture, "html");
  const std::string text = json_string_field(capture, "text");
  const bool has_html = mode != "link" && !blank(html);
  const bool has_text = mode != "link" && !blank(text);
  // With both html and text, "full" keeps the html and "text" keeps the text. Text alone is stored
  // as text in either mode, and html alone is converted for "text". In "link" mode both flags are
  // false, so neither is stored.
  if (has_text) {
    if (mode == "full" && has_html) {
      record["html"] = html;
    } else {
      record["text"] = text;
    }
  } else if (has_html && mode == "text") {
    std::string converted = html_to_text(html);
    if (!blank(converted)) record["text"] = std::move(converted);
  } else if (has_html && mode == "full") {
    record["html"] = html;
  }
  // Catches "link" mode, captures without content and html that converted to nothing: the body
  // becomes a single link to the address.
  if (!record.contains("html") && !record.contains("text") && url.is_string()) {
    record["html"] = link_html(url.get<std::string>());
  }

  // A chosen attach=false wins over true in the capture, since false is not null. An unreadable
  // PDF ends the save, unlike a picture that fails to download.
  if (looked_up(fields, capture, "attach") == true && is_true(capture, "isPdf")) {
    const std::string path = json_string_field(capture, "filePath");
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(fmt::format("file {}: {}", path, bytes.error()));
    std::string name = file_name_of(path);
    if (name.empty()) name = "document.pdf";
    record["files"] = Json::array({Json{{"name", name},
                                        {"mime", "application/pdf"},
                                        {"dataUri", "data:application/pdf;base64," + base64_encode(*bytes)}}});
  }

  std::vector<std::string> image_urls;
  if (auto urls = capture.find("imageUrls"); urls != capture.end() && urls->is_array()) {
    for (const Json& item : *urls) {
      if (item.is_string()) image_urls.push_back(item.get<std::string>());
    }
  }
  // Pictures belong to an html body, so a record with only text downloads none. The page's address
  // is passed along when the capture has one.
  if (record.contains("html") && !image_urls.empty()) {
    const std::string* page = json_string_member(capture, "url");
    CaptureImages images =
        download_capture_images(image_urls, page ? std::optional<std::string_view>(*page) : std::nullopt);
    Json entries = Json::array();
    for (const CaptureImage& image : images.images) {
      entries.push_back(Json{{"url", image.url}, {"mime", image.mime}, {"dataUri", image.data_uri}});
    }
    record["images"] = std::move(entries);
    built.images_failed = images.failed;
  }
  return built;
}

}  // namespace

std::expected<Json, std::string> save_capture(AppHandle& app, const Json& capture, const Json& fields) {
  const CaptureLogFields log(capture);
  // The early exits go through here, so a "save_begin" line in the log is followed by either
  // "save_error" or "save_end".
  auto fail = [&](std::string error) -> std::expected<Json, std::string> {
    append_capture_log(app, "save_error", &log.subject, "");
    return std::unexpected(std::move(error));
  };
  append_capture_log(app, "save_begin", &log.subject, "");
  auto clipper = app.state().get<ClipperState>();
  if (!clipper) return fail(std::string(kClipperNotRunning));

  // A capture that is no object is built as {}, so it gets the fallback title and no address. The
  // temporary lasts just for this call, and the record holds its own values.
  auto built = build_record(capture.is_object() ? capture : Json::object(), fields);
  if (!built) return fail(built.error());
  Json& record = built->record;
  record["savedAt"] = now_ms();
  const std::string note_id = new_uuid_v4();
  record["_noteId"] = note_id;
  // The name is "<milliseconds>-<first 8 characters of the id>.json", so two saves within one
  // millisecond still get different files. The clock is read again here and can differ slightly
  // from "savedAt".
  const Path file = clipper_inbox_path(clipper->data_dir) / fmt::format("{}-{}.json", now_ms(), note_id.substr(0, 8));
  // The file must be written before save_clip, which is given only its path. From here on no error
  // is returned: a record that cannot become a note yet is reported as queued.
  if (auto written = write_json_file(file, record); !written) return fail(written.error());

  Json answer = Json::object();
  auto saved = save_clip(app, *clipper, file);
  // Counted after the attempt, so the number tells what the inbox holds once this record has been
  // tried.
  const size_t queued = list_clipper_inbox(clipper->data_dir).size();
  std::string saved_note;
  if (saved) {
    saved_note = *saved;
    const Json& url = record["url"];
    push_capture_history(*clipper, "clip", fmt::format("{} {}", *saved, url.is_string() ? url.get<std::string>() : ""));
    answer["saved"] = true;
    answer["noteId"] = *saved;
  } else {
    push_capture_history(*clipper, "queued", saved.error().text);
    answer["saved"] = false;
    answer["reason"] = saved.error().text;
  }
  answer["queued"] = queued;
  answer["imagesFailed"] = built->images_failed;

  const std::string* url = json_string_member(capture, "url");
  std::string address = url ? *url : json_string_field(capture, "filePath");
  std::string line = fmt::format("{} {}", json_string_field(capture, "application"), address);
  if (built->images_failed > 0) line += fmt::format(", images not downloaded: {}", built->images_failed);
  // This entry comes on top of the one pushed above and names the application and address, with
  // the count of failed pictures if there are some.
  push_capture_history(*clipper, saved ? "capture" : "queued", std::move(line));

  append_capture_log(app, "save_end", &log.subject,
                     fmt::format("saved={} queued={} note={}", saved ? "true" : "false", Json(queued).dump(),
                                 saved_note.substr(0, std::min<size_t>(8, saved_note.size()))));
  return answer;
}

// Members are initialised in the order of their declaration, so `subject` must stay declared after
// the four strings it is built from.
CaptureLogFields::CaptureLogFields(const Json& capture)
    : id(json_string_field(capture, "id")),
      application(json_string_field(capture, "application")),
      url(json_string_field(capture, "url")),
      file_path(json_string_field(capture, "filePath")),
      subject{id, application, url, file_path} {}

void delete_capture_screenshot(const Json& capture) {
  const std::string path = json_string_field(capture, "imagePath");
  if (path.empty()) return;
  // With an error code passed in, a refusal by the file system is stored there and does not throw.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool capture_has_save_error(const Json& capture) {
  if (!capture.is_object()) return false;
  auto found = capture.find("saveError");
  // Whatever is not null counts as an error, even an empty text or false.
  return found != capture.end() && !found->is_null();
}

}  // namespace orvik
