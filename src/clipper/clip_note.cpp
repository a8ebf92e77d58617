/*
 * Turns one clip record into a saved note and offers the steps of that work to other callers. The
 * notebook is settled first, because whether it carries a lock decides where the bytes of pictures
 * and files are put. Storing the pictures gives a map from address to blob name, which the
 * converter gets together with the body HTML, and a list of attachments that the files then
 * extend. Tags, title and source are added last, and the note is saved in one call. Steps that can
 * fail return std::expected, and an error passed up ends the clip.
 */
#include "clipper/clip_note.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "clipper/converter.hpp"
#include "clipper/inbox.hpp"
#include "clipper/text_helpers.hpp"
#include "notelock/notebook_lock.hpp"
#include "notes/note_save.hpp"
#include "query/words.hpp"
#include "util/ascii.hpp"
#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/unicode_text.hpp"
#include "vault/blobs.hpp"
#include "vault/image.hpp"
#include "vault/meta_records.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "vault/tags.hpp"

namespace orvik {
namespace {

// Counted in characters, not bytes. A title that the record brings itself is not cut to it in
// clip_title; a derived one is.
constexpr size_t kTitleChars = 200;
// A longer last address part is not shortened: picture_name then falls back to "image".
constexpr size_t kPictureNameBytes = 120;

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

const std::string* string_member(const Json& record, const char* key) { return json_string_member(record, key); }

// Whether `text` at `pos` starts with `word`, ASCII letters compared in any case.
bool starts_with_nocase(std::string_view text, size_t pos, std::string_view word) {
  // The length test comes first so that text[pos + i] below stays in range.
  if (pos + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    // Only the text is lowered, so `word` must be given in lower case: "</SCRIPT>" in the text
    // matches "</script>", but a capital in `word` would match nothing.
    if (ascii_lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first of `words` that `text` has at `pos` (any case), as "</word>" closing tags and the like.
size_t find_nocase(std::string_view text, size_t from, std::string_view word) {
  // Looks for the one given `word`, from `from` on. The bound is written as a sum because
  // text.size() - word.size() would wrap around for a text shorter than the word.
  for (size_t pos = from; pos + word.size() <= text.size(); ++pos) {
    if (starts_with_nocase(text, pos, word)) return pos;
  }
  return std::string_view::npos;
}

// The end of a match of "<(script|style)[^>]*>.*?</(script|style)>" at `pos`, if any.
std::optional<size_t> script_block_end(std::string_view html, size_t pos) {
  if (!starts_with_nocase(html, pos, "<script") && !starts_with_nocase(html, pos, "<style")) return std::nullopt;
  const size_t open_end = html.find('>', pos);
  if (open_end == std::string_view::npos) return std::nullopt;
  const size_t a = find_nocase(html, open_end + 1, "</script>");
  const size_t b = find_nocase(html, open_end + 1, "</style>");
  // Either closing tag ends either block, whichever comes first. npos is the largest size_t, so
  // the minimum picks the tag that was found and is npos only when both are missing.
  const size_t close = std::min(a, b);
  if (close == std::string_view::npos) return std::nullopt;
  // 9 and 8 are the lengths of the two closing tags. In "<style>a</style>" the closing tag starts
  // at 8, so the answer is 16, the position just past it.
  return close + (close == a ? 9 : 8);
}

// The end of a match of "<br\s*/?>" at `pos`, if any.
std::optional<size_t> line_break_end(std::string_view html, size_t pos) {
  if (!starts_with_nocase(html, pos, "<br")) return std::nullopt;
  // Steps over the three characters of "<br". "<br />" then passes the space and the slash and
  // ends at 6; "<br class=x>" is no match, so clip_html_to_text later drops it as a plain tag
  // without a line break.
  size_t i = pos + 3;
  while (i < html.size() && is_ascii_space(html[i])) ++i;
  if (i < html.size() && html[i] == '/') ++i;
  if (i < html.size() && html[i] == '>') return i + 1;
  return std::nullopt;
}

// The end of a match of "</(p|div|li|h[1-6]|tr)>" at `pos`, if any.
std::optional<size_t> block_close_end(std::string_view html, size_t pos) {
  if (!starts_with_nocase(html, pos, "</")) return std::nullopt;
  // The entries include the ">", so "</pre>" is not taken for "</p>". Opening tags are not looked
  // at: "<p>a</p><p>b</p>" gets one break after each paragraph, not two between them.
  for (std::string_view tag : {"p>", "div>", "li>", "tr>", "h1>", "h2>", "h3>", "h4>", "h5>", "h6>"}) {
    if (starts_with_nocase(html, pos + 2, tag)) return pos + 2 + tag.size();
  }
  return std::nullopt;
}

void clip_note_replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so replacing "&" with "&amp;" does not find its
  // own ampersand again. `from` must not be empty, because an empty string is found at every
  // position and the loop would not end.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The first heading of level 1 to 3, its inner HTML: "<h[1-3][^>]*>(.*?)</h[1-3]>", any case.
std::optional<std::string_view> first_heading(std::string_view html) {
  for (size_t pos = html.find('<'); pos != std::string_view::npos; pos = html.find('<', pos + 1)) {
    // The length is tested before the two characters after "<" are read. "<hr>" and "<html>" are
    // passed over because no digit from 1 to 3 follows the "h".
    if (pos + 2 >= html.size() || ascii_lower(html[pos + 1]) != 'h' || html[pos + 2] < '1' || html[pos + 2] > '3')
      continue;
    const size_t open_end = html.find('>', pos);
    if (open_end == std::string_view::npos) return std::nullopt;
    for (size_t close = html.find("</", open_end + 1); close != std::string_view::npos;
         close = html.find("</", close + 1)) {
      // The level of the closing tag need not equal that of the opening one: "<h1>A</h2>" gives
      // "A".
      if (close + 4 < html.size() + 0 && ascii_lower(html[close + 2]) == 'h' && html[close + 3] >= '1' &&
          html[close + 3] <= '3' && html[close + 4] == '>') {
        return html.substr(open_end + 1, close - open_end - 1);
      }
    }
    // Going on to a later heading would be no use: its closing tag would also stand after this
    // opening one and would have been found by the loop above.
    return std::nullopt;
  }
  return std::nullopt;
}

// The first non-empty trimmed line, cut to 200 characters.
std::optional<std::string> first_line(std::string_view text) {
  size_t start = 0;
  // `start` may equal the size after a final newline; substr then gives an empty line and the loop
  // ends. For "\n  Hi \nx" the first line is empty and the answer is "Hi".
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (!line.empty()) return std::string(utf8_prefix_chars(line, kTitleChars));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

std::string clip_title(const Json& record) {
  // The sources are tried from the most to the least direct: the given title, the HTML, the plain
  // text or selection, the host of the address, and at last a fixed word, so the title is not left
  // empty.
  if (const std::string* title = string_member(record, "title"); title && !is_blank(*title)) {
    return std::string(trim_unicode_space(*title));
  }
  if (const std::string* html = string_member(record, "html"); html && !is_blank(*html)) {
    if (auto heading = first_heading(*html)) {
      // A heading that holds only a picture leaves no text once its tags are gone; the whole HTML
      // is tried next.
      if (auto line = first_line(clip_html_to_text(*heading))) return *line;
    }
    if (auto line = first_line(clip_html_to_text(*html))) return *line;
  }
  for (const char* key : {"text", "selection"}) {
    if (const std::string* text = string_member(record, key)) {
      if (auto line = first_line(*text)) return *line;
    }
  }
  if (const std::string* url = string_member(record, "url")) {
    const size_t slashes = url->find("//");
    if (slashes != std::string::npos) {
      const std::string_view rest = std::string_view(*url).substr(slashes + 2);
      // Takes what follows the "//" up to the next slash, so "host:81/a" there gives "host:81"
      // with its port. Without a further slash both searches give npos and the whole rest is
      // taken.
      const std::string_view host = rest.substr(0, std::min(rest.find('/'), rest.find("//")));
      if (!host.empty()) return std::string(host);
    }
  }
  return "Clip";
}

std::string snippet_escape(std::string_view text) {
  std::string out(text);
  // The ampersand has to go first: after the quotes, it would turn each new "&quot;" into
  // "&amp;quot;".
  clip_note_replace_all(out, "&", "&amp;");
  clip_note_replace_all(out, "\"", "&quot;");
  return out;
}

bool has_resource(const std::vector<Json>& resources, const std::string& sha) {
  // The blob name stored under "sha256" is the key of an attachment, so equal names mean the entry
  // is already there, whatever its file name or address.
  return std::any_of(resources.begin(), resources.end(), [&](const Json& r) { return r.value("sha256", "") == sha; });
}

Json dimension(const std::optional<ImageSize>& size, bool width) {
  // An unreadable size gives JSON null, so the width and height fields are present in either case.
  if (!size) return nullptr;
  return width ? size->width : size->height;
}

std::string picture_name(const Json& image, const std::string& address) {
  if (const std::string* name = string_member(image, "name")) return *name;
  // The query is cut before the last slash is looked for, since a query may hold slashes of its
  // own: "a/b.png?u=c/d" gives "b.png". An address that ends in a slash leaves an empty part and
  // gives "image".
  std::string_view cut = std::string_view(address).substr(0, address.find('?'));
  const size_t slash = cut.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? cut : cut.substr(slash + 1);
  if (!last.empty() && last.size() <= kPictureNameBytes) return std::string(last);
  return "image";
}

bool is_default_clip_name(const std::string& lower) {
  // The argument must already be in lower case. These are the names of default_clip_notebook_name
  // lowered, so a language added there needs its name here too, or clip_notebook_from_settings
  // will not treat it as a default.
  return lower == "clipped" || lower == "decupaje" || lower == "\xD0\xBA\xD0\xBB\xD0\xB8\xD0\xBF\xD1\x8B";
}

std::expected<std::string, std::string> notebook_id_of(const Json& record) {
  if (const std::string* id = string_member(record, "id")) return *id;
  return std::unexpected(std::string("notebook has no id"));
}

std::optional<std::string> record_notebook(const Json& record) {
  if (const std::string* notebook = string_member(record, "notebook")) return *notebook;
  return std::nullopt;
}

}  // namespace

std::string default_clip_notebook_name(std::string_view ui_lang) {
  if (ui_lang == "ro") return "Decupaje";
  if (ui_lang == "ru") return "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xBF\xD1\x8B";
  return "Clipped";
}

std::string clip_html_to_text(std::string_view html) {
  std::string lines;
  lines.reserve(html.size());
  // The first pass turns script and style blocks, line breaks and block ends into newlines, while
  // their tags can still be told apart. The second pass removes the other tags, keeping a "<" that
  // has no ">" after it as text.
  for (size_t pos = 0; pos < html.size();) {
    if (html[pos] == '<') {
      std::optional<size_t> end = script_block_end(html, pos);
      if (!end) end = line_break_end(html, pos);
      if (!end) end = block_close_end(html, pos);
      if (end) {
        lines.push_back('\n');
        pos = *end;
        continue;
      }
    }
    lines.push_back(html[pos++]);
  }
  std::string text;
  text.reserve(lines.size());
  for (size_t pos = 0; pos < lines.size();) {
    if (lines[pos] == '<') {
      const size_t close = lines.find('>', pos);
      if (close != std::string::npos) {
        pos = close + 1;
        continue;
      }
    }
    text.push_back(lines[pos++]);
  }
  // Entities are decoded only after the tags are gone, otherwise "&lt;b&gt;" would become a tag
  // and be removed. "<p>a&nbsp;&lt;b</p>c" ends as "a <b", a newline and "c".
  clip_note_replace_all(text, "&nbsp;", " ");
  clip_note_replace_all(text, "&amp;", "&");
  clip_note_replace_all(text, "&lt;", "<");
  clip_note_replace_all(text, "&gt;", ">");
  clip_note_replace_all(text, "&quot;", "\"");
  clip_note_replace_all(text, "&#39;", "'");
  return text;
}

std::string text_paragraphs_html(std::string_view text) {
  // Blank text still gives one empty paragraph, so the body is not empty; link_or_paragraphs_html
  // gives an empty string for it instead.
  if (is_blank(text)) return "<p></p>";
  return text_line_paragraph(text);
}

std::string link_or_paragraphs_html(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  // Only a text that is nothing but the link becomes an anchor. With other words around it, the
  // comparison fails and the text is set as paragraphs.
  if (auto link = first_http_link(trimmed); link && *link == trimmed) {
    const std::string escaped = escape_html(*link);
    return fmt::format("<p><a href=\"{}\">{}</a></p>", escaped, escaped);
  }
  if (!trimmed.empty()) return text_paragraphs_html(text);
  return {};
}

void push_empty_paragraph(std::string& html) { html += "<p></p>"; }

std::string truncate_title_200(std::string_view text) { return truncate_title(text, kTitleChars); }

// The error_code form does not throw on a file system error; a path that cannot be examined counts
// as absent.
bool path_exists(const Path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// `locked` must be that of the notebook the note goes to: with false, the bytes of a clip for a
// locked notebook would be put down as a plain blob. Both branches answer with the name under
// which the note refers to the bytes.
std::expected<StoredClipBytes, std::string> store_clip_image(VaultSession& vault, bool locked, std::string_view bytes) {
  if (!locked) {
    auto stored = put_blob(vault.vault_root, bytes);
    if (!stored) return std::unexpected(stored.error());
    return StoredClipBytes{stored->name, stored->size};
  }
  std::string name = put_pending_blob(bytes);
  note_pending_clip_blob(name);
  return StoredClipBytes{std::move(name), bytes.size()};
}

std::expected<EmbeddedImages, std::string> embed_clip_images(VaultSession& vault, ClipperState& clipper,
                                                             const Json& images, bool locked) {
  EmbeddedImages out;
  // Anything but an array, such as the null passed for a record without pictures, gives an empty
  // result and no error.
  if (!images.is_array()) return out;
  for (const Json& image : images) {
    const std::string address = json_string_field(image, "url");
    const std::string* data_uri = string_member(image, "dataUri");
    if (!data_uri) continue;
    auto bytes = decode_base64_data_uri(*data_uri);
    if (!bytes) {
      push_capture_history(clipper, "error", fmt::format("image {}: {}", address, bytes.error()));
      continue;
    }
    auto stored = store_clip_image(vault, locked, *bytes);
    if (!stored) return std::unexpected(stored.error());
    // Set before the duplicate test below: two addresses with the same bytes must both lead to the
    // one blob, though only the first adds an attachment entry.
    if (!address.empty()) out.map[address] = stored->name;
    std::string mime;
    // The type is taken from the record, then from the data: address, then from the bytes
    // themselves, and the generic type is used when none of them tells.
    if (const std::string* given = string_member(image, "mime"); given && !given->empty()) {
      mime = *given;
    } else if (auto named = data_uri_mime(*data_uri)) {
      mime = *named;
    } else if (auto sniffed = sniff_image_mime(*bytes)) {
      mime = std::string(*sniffed);
    } else {
      mime = "application/octet-stream";
    }
    if (has_resource(out.resources, stored->name)) continue;
    const auto size = image_dimensions(*bytes);
    Json resource = {
        {"sha256", stored->name},
        {"md5", md5_hex(*bytes)},
        {"mime", mime},
        {"name", picture_name(image, address)},
        {"size", stored->size},
        {"width", dimension(size, true)},
        {"height", dimension(size, false)},
        {"missing", false},
        {"ocr", nullptr},
        {"remoteUrl", address.starts_with("http") ? Json(address) : Json(nullptr)},
    };
    out.resources.push_back(std::move(resource));
  }
  return out;
}

std::expected<std::string, std::string> clip_notebook_from_settings(VaultSession& vault, ClipperState& clipper,
                                                                    const std::optional<std::string>& notebook) {
  std::string target;
  if (notebook && !is_blank(*notebook)) {
    target = std::string(trim_unicode_space(*notebook));
  } else {
    const Json settings = read_clipper_settings(clipper.data_dir);
    const std::string* stored = string_member(settings, "notebook");
    if (stored && !is_blank(*stored)) {
      target = std::string(trim_unicode_space(*stored));
    } else {
      auto lang = read_file_bytes(clipper.data_dir / "ui-lang");
      target = default_clip_notebook_name(lang ? trim_unicode_space(*lang) : std::string_view());
    }
  }
  // Tested before the lookup and the creation below, so a refused target does not leave a new
  // notebook behind.
  if (is_secure_notebook(vault.vault_root, target)) return std::unexpected(std::string(kEncryptedNotebookClip));

  const std::vector<Json> records = read_meta_records(vault.vault_root, RecordKind::Notebooks);
  const std::string lower_target = lowercase_full(target);
  // The default names count as one notebook. When the target is "Clipped" and a notebook
  // "Decupaje" exists, its id is answered, so a change of the interface language does not start a
  // second clip notebook.
  if (is_default_clip_name(lower_target)) {
    for (const Json& record : records) {
      const std::string* name = string_member(record, "name");
      if (name && is_default_clip_name(lowercase_full(trim_unicode_space(*name)))) return notebook_id_of(record);
    }
  }
  for (const Json& record : records) {
    const std::string* id = string_member(record, "id");
    const std::string* name = string_member(record, "name");
    // An id must match exactly, a name in any case. The first record that fits wins, and only when
    // there is none is a notebook created below.
    if ((id && *id == target) || (name && lowercase_full(*name) == lower_target)) return notebook_id_of(record);
  }
  auto created = save_notebook_record(vault, Json{{"name", target}});
  if (!created) return std::unexpected(created.error());
  return notebook_id_of(*created);
}

std::expected<std::optional<Json>, std::string> resolve_clip_tags(VaultSession& vault, std::string_view name) {
  const std::string trimmed(trim_unicode_space(name));
  if (trimmed.empty()) return std::optional<Json>();
  auto found = tag_id_by_name(vault, trimmed);
  if (!found) {
    // A failed lookup is only logged; the synonyms are still tried, and after them a new tag.
    diag("[tags]", found.error());
  } else if (*found) {
    if (const Json* id = json_member(**found, "id")) return std::optional<Json>(*id);
  }
  const std::string lower = lowercase_full(trimmed);
  // Several tags may share a synonym. Taking the smallest id makes the choice independent of the
  // order of the records: of "b2" and "a7" it is "a7", wherever they stand.
  std::optional<std::string> smallest;
  for (const Json& tag : read_meta_records(vault.vault_root, RecordKind::Tags)) {
    const std::string* id = string_member(tag, "id");
    const Json* synonyms = json_member(tag, "synonyms");
    if (!id || !synonyms || !synonyms->is_array()) continue;
    const bool named = std::any_of(synonyms->begin(), synonyms->end(), [&](const Json& s) {
      return s.is_string() && lowercase_full(trim_unicode_space(s.get<std::string>())) == lower;
    });
    if (named && (!smallest || *id < *smallest)) smallest = *id;
  }
  if (smallest) return std::optional<Json>(*smallest);
  auto created = create_tag(vault, Json{{"name", trimmed}});
  if (!created) return std::unexpected(created.error());
  const Json* id = json_member(*created, "id");
  return std::optional<Json>(id ? *id : Json(nullptr));
}

// More than a query: resolving the notebook can create it. An error in resolving also answers
// false, so a caller that needs the error must call clip_notebook_from_settings itself, as
// build_clip_note_html does.
bool clip_notebook_locked(VaultSession& vault, ClipperState& clipper, const Json& record) {
  auto notebook = clip_notebook_from_settings(vault, clipper, record_notebook(record));
  if (!notebook) return false;
  return load_notebook_record(vault.vault_root, *notebook).lock.has_value();
}

std::expected<void, std::string> refuse_secure_notebook_clip(const Path& vault_root, const Json& record) {
  // Looks only at the notebook named in the record. A record without one passes here, and a target
  // from the settings is tested in clip_notebook_from_settings.
  if (auto notebook = record_notebook(record); notebook && is_secure_notebook(vault_root, *notebook)) {
    return std::unexpected(std::string(kEncryptedNotebookClip));
  }
  return {};
}

std::expected<std::string, std::string> build_clip_note_html(AppHandle& app, VaultSession& vault,
                                                             ClipperState& clipper, const Json& given) {
  // A record that is not an object is replaced by an empty one, as the member reads below need an
  // object; it becomes an empty note titled "Clip".
  const Json record = given.is_object() ? given : Json::object();
  auto notebook = clip_notebook_from_settings(vault, clipper, record_notebook(record));
  if (!notebook) return std::unexpected(notebook.error());
  // This resolves the notebook a second time. The call above has already created it if needed, so
  // it has to come first, and its error is the one reported.
  const bool locked = clip_notebook_locked(vault, clipper, record);

  auto images = embed_clip_images(vault, clipper, record.value("images", Json()), locked);
  if (!images) return std::unexpected(images.error());
  std::vector<Json> resources = std::move(images->resources);

  std::string body;
  // Blank HTML falls through to the text, but a text that is present is taken even when blank: it
  // gives an empty paragraph and the selection is not looked at.
  if (const std::string* html = string_member(record, "html"); html && !is_blank(*html)) {
    body = *html;
  } else if (const std::string* text = string_member(record, "text")) {
    body = text_paragraphs_html(*text);
  } else if (const std::string* selection = string_member(record, "selection")) {
    body = text_paragraphs_html(*selection);
  } else {
    body = "<p></p>";
  }

  if (const Json* files = json_member(record, "files"); files && files->is_array()) {
    for (const Json& file : *files) {
      const std::string* data_uri = string_member(file, "dataUri");
      if (!data_uri) continue;
      auto bytes = decode_base64_data_uri(*data_uri);
      // Unlike a picture, which is left out with an event in the history, a file that does not
      // decode fails the whole clip.
      if (!bytes) return std::unexpected(bytes.error());
      auto stored = store_clip_image(vault, locked, *bytes);
      if (!stored) return std::unexpected(stored.error());
      const std::string* given_name = string_member(file, "name");
      const std::string name = given_name ? *given_name : "file";
      std::string mime = "application/octet-stream";
      if (const std::string* given_mime = string_member(file, "mime")) {
        mime = *given_mime;
      } else if (auto named = data_uri_mime(*data_uri)) {
        mime = *named;
      }
      // The span is added for each stored file, also when the same bytes came before; only the
      // attachment entry below is limited to one per blob.
      body += fmt::format(
          "<p><span data-attachment=\"\" data-blob=\"{}\" data-name=\"{}\" data-mime=\"{}\" data-size=\"{}\">{}</span></p>",
          stored->name, snippet_escape(name), snippet_escape(mime), stored->size, snippet_escape(name));
      if (has_resource(resources, stored->name)) continue;
      resources.push_back(Json{{"sha256", stored->name},
                               {"md5", md5_hex(*bytes)},
                               {"mime", mime},
                               {"name", name},
                               {"size", stored->size},
                               {"width", nullptr},
                               {"height", nullptr},
                               {"missing", false},
                               {"ocr", nullptr}});
    }
  }

  // Runs after the files are appended, so that their spans are part of the HTML that is converted.
  auto doc = convert_clip_html(app, clipper, body, images->map);
  if (!doc) return std::unexpected(doc.error());

  Json tags = Json::array();
  if (const Json* names = json_member(record, "tags"); names && names->is_array()) {
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      auto tag = resolve_clip_tags(vault, name.get<std::string>());
      if (!tag) return std::unexpected(tag.error());
      if (!*tag) continue;
      // Compared by id, not by name: a tag's name and one of its synonyms in the same record lead
      // to one entry.
      if (std::find(tags.begin(), tags.end(), **tag) == tags.end()) tags.push_back(**tag);
    }
  }

  const std::string title = clip_title(record);
  const Json* saved_at = json_member(record, "savedAt");
  // A savedAt that does not give an integer is treated like a missing one, and the note gets the
  // current time.
  const std::optional<int64_t> created = saved_at ? json_int64(*saved_at) : std::nullopt;
  const std::string* note_id = string_member(record, "_noteId");
  const std::string* url = string_member(record, "url");
  const Json* application = json_member(record, "application");
  const std::string* kind = string_member(record, "kind");

  Json note = {
      {"format", "t4vlen-note"},
      {"v", 1},
      {"id", note_id ? *note_id : new_uuid_v4()},
      {"title", title},
      {"notebook", *notebook},
      {"tags", std::move(tags)},
      {"created", created ? *created : now_ms()},
      {"deletedAt", nullptr},
      {"source",
       {{"url", url && !url->empty() ? Json(*url) : Json(nullptr)},
        {"application", application ? *application : Json("ORVIK Archive Clipper")},
        {"kind", kind && *kind == "capture" ? "capture" : "clipper"}}},
      {"doc", std::move(*doc)},
      {"resources", std::move(resources)},
      {"evernote", nullptr},
  };
  // Repeated with the resolved id, since the earlier test saw the requested name. With the default
  // names the notebook found can be a different one from that requested.
  if (is_secure_notebook(vault.vault_root, *notebook)) return std::unexpected(std::string(kEncryptedNotebookClip));
  auto saved = save_note(vault, std::move(note));
  if (!saved) return std::unexpected(saved.error());
  if (const std::string* id = string_member(*saved, "id")) return *id;
  return std::unexpected(std::string("note has no id"));
}

}  // namespace orvik
