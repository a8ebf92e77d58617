// The text and HTML tools that make captured and shared pages fit for a note: every picture tag
// with one absolute address (and the list of addresses to download), the number of tables, plain
// text and the capture window's preview, and the character set a content type names. All pure and
// thread-safe; none fails (malformed input gives best-effort text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

struct RewrittenHtml {
  std::string html;
  std::vector<std::string> image_urls;  // absolute http(s) addresses, page order, each once

  bool operator==(const RewrittenHtml&) const = default;
};

// Rewrites each picture tag: the best of its set, lazy and source addresses, resolved against
// `page_url` (when it parses), becomes its one `src`; the address attributes it came from are
// dropped, every other attribute stays in its order.
RewrittenHtml rewrite_img_tags(std::string_view html, std::optional<std::string_view> page_url);

// Occurrences of "<" + `tag` (ASCII case ignored; "<tablex" counts for "table").
size_t count_html_tag(std::string_view html, std::string_view tag);

// Plain text: no script, style or head; a line feed for each line break and block end; no tags;
// the few entities decoded, then "&nbsp;" as a space.
std::string html_to_text(std::string_view html);

// At most 14 non-blank lines, stopping once over 1500 bytes; trailing white space removed.
std::string capture_preview_text(std::string_view text);

// The label after "charset=" in a (lower-cased) content type or meta tag text; nothing when blank.
std::optional<std::string> charset_from_content_type(std::string_view text);

}  // namespace orvik
