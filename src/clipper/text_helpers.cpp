/*
 * Small helpers over text, JSON and folders for turning clipped material into notes: listing
 * record files, shortening titles, finding a link, escaping text for HTML and taking data URIs
 * apart. They share no state, and bad input comes back as an empty value, nullopt or an error
 * text. Both public escapers and the paragraph builder go through escape_into.
 */
#include "clipper/text_helpers.hpp"

#include <system_error>

#include "util/base64.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// Only the last extension counts, in lower case: "a.json" passes, while "a.json.tmp", "a.JSON" and
// a bare ".json" do not.
bool has_json_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "json";
}

// Each input character is looked at once, so the ampersand of an entity just written is not
// escaped again.
void escape_into(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (quotes && c == '"') out += "&quot;";
    else out.push_back(c);
  }
}

}  // namespace

// The order is whatever the file system yields, so callers that need one must sort. An error
// midway ends the walk and keeps the paths found so far.
std::vector<Path> json_files_in(const Path& folder) {
  std::vector<Path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_json_extension(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// The ellipsis comes on top of n: with n = 5, "hello" stays whole and "hello world" becomes six
// characters.
std::string truncate_title(std::string_view text, size_t n) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (utf8_char_count(trimmed) <= n) return std::string(trimmed);
  std::string out(utf8_prefix_chars(trimmed, n));
  out += "\u2026";
  return out;
}

std::optional<std::string> first_http_link(std::string_view text) {
  size_t start = text.find("https://");
  // An https link is preferred even when a plain http one stands earlier in the text.
  if (start == std::string_view::npos) start = text.find("http://");
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = start;
  while (end < text.size()) {
    char32_t cp;
    const size_t len = decode_utf8_at(text, end, cp);
    if (is_unicode_white_space(cp) || cp == U'"' || cp == U'<' || cp == U'>' || cp == U'\u00AB' || cp == U'\u00BB')
      break;
    end += len;
  }
  std::string_view link = text.substr(start, end - start);
  // Strips sentence punctuation from the end one character at a time, so a link followed by ")."
  // loses both.
  while (!link.empty() && std::string_view(".,;:!?)").find(link.back()) != std::string_view::npos) {
    link.remove_suffix(1);
  }
  // The bare https scheme is 8 bytes long, so 9 asks for at least one character after it, or two
  // after the http one.
  if (link.size() < 9) return std::nullopt;
  return std::string(link);
}

std::string json_string_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, false);
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, true);
  return out;
}

// Blank lines are kept as empty paragraphs: "a", an empty line and "b" give three, and empty text
// gives one.
std::string text_line_paragraph(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    out += "<p>";
    escape_into(out, text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), false);
    out += "</p>";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::expected<std::string, std::string> decode_base64_data_uri(std::string_view text) {
  constexpr std::string_view kMarker = "base64,";
  // The marker may stand anywhere and what precedes it is not checked.
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::unexpected(std::string("not a base64 data URI"));
  auto decoded = base64_decode_explained(trim_unicode_space(text.substr(at + kMarker.size())));
  if (!decoded) return std::unexpected("base64: " + decoded.error());
  return std::move(*decoded);
}

std::optional<std::string> data_uri_mime(std::string_view text) {
  constexpr std::string_view kPrefix = "data:";
  if (!text.starts_with(kPrefix) || text.size() <= kPrefix.size()) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  // "data:image/png;base64,AAAA" gives "image/png"; with neither separator the whole rest is
  // taken, and nothing before the first one gives nullopt.
  const std::string_view mime = rest.substr(0, rest.find_first_of(",;"));
  if (mime.empty()) return std::nullopt;
  return std::string(mime);
}

}  // namespace orvik
