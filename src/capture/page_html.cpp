/*
 * Reworks page markup with fixed patterns, without building a document tree. `rewrite_img_tags`
 * splits each picture tag into attributes, chooses one address through `lookup` and `best_of_set`,
 * resolves it with libcurl's URL parser and writes the tag anew, gathering addresses as it goes.
 * On the text side, `html_to_text` strips markup and `capture_preview_text` cuts an excerpt from
 * text. The compiled patterns sit in function-local statics shared by all calls; other working
 * data belongs to the call.
 */
#include "capture/page_html.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "capture/http_client.hpp"
#include "capture/pattern.hpp"
#include "util/ascii.hpp"

namespace orvik {
namespace {

constexpr std::string_view kImgTagPattern = R"((?is)<img\b([^>]*)>)";
// Group 1 is the name; the value is in group 2 (double quotes), 3 (single quotes) or 4 (bare). In
// `width=40 alt='a b' hidden`, 40 comes from group 4, `a b` from group 3, and `hidden` sets none
// of them.
constexpr std::string_view kAttributePattern = R"re((?s)([^\s"'<>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?)re";
constexpr std::string_view kHiddenPattern = R"((?is)<(script|style|head)\b.*?</(script|style|head)>)";
// Apart from `<br>`, it is the closing tag that ends a line: `<p>a</p><p>b</p>` comes out as "a",
// "b", each followed by a line feed.
constexpr std::string_view kBreakPattern = R"((?i)<br\s*/?>|</(p|div|li|tr|h[1-6]|blockquote|pre)>)";
constexpr std::string_view kTagPattern = R"((?s)<[^>]*>)";

// Attributes that carry a picture's address; the rewritten tag has only its own `src`.
constexpr std::string_view kDroppedAttributes[] = {"src",         "sizes",    "srcset",        "loading",
                                                   "data-src",    "data-srcset", "data-original", "data-lazy-src"};

const PatternSlot& pattern(PatternSlot& slot, std::string_view text) { return compile_once_pattern(slot, text); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The search goes on behind the inserted text, so "&" can become "&amp;" without its own "&" being
// found again and the loop running forever. `from` must not be empty.
void page_html_replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string decode_entities(std::string_view text) {
  std::string out(text);
  page_html_replace_all(out, "&quot;", "\"");
  page_html_replace_all(out, "&#39;", "'");
  page_html_replace_all(out, "&#x27;", "'");
  page_html_replace_all(out, "&lt;", "<");
  page_html_replace_all(out, "&gt;", ">");
  // The ampersand comes last: "&amp;lt;" has to end as the literal "&lt;", and decoding it earlier
  // would turn it into "<".
  page_html_replace_all(out, "&amp;", "&");
  return out;
}

std::string escape_value(std::string_view text) {
  std::string out(text);
  // The ampersand comes first, or the "&" of a freshly written "&quot;" would be escaped a second
  // time.
  page_html_replace_all(out, "&", "&amp;");
  page_html_replace_all(out, "\"", "&quot;");
  page_html_replace_all(out, "<", "&lt;");
  return out;
}

struct Attribute {
  std::string name;
  // Nothing for a bare name such as `hidden`, an empty string for `alt=""`; the rewritten tag
  // keeps that difference.
  std::optional<std::string> value;
};

// The first attribute of that name, its value trimmed; nothing when missing, valueless or blank.
std::optional<std::string> lookup(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const auto& attribute : attributes) {
    if (!iequals(attribute.name, name)) continue;
    // The first attribute of the name decides: when it is blank, a later duplicate is not
    // consulted.
    if (!attribute.value) return std::nullopt;
    std::string_view value = trim_ascii_white_space(*attribute.value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The candidate of a source set with the greatest descriptor (widths and densities compared as
// plain numbers, 1 when missing or unreadable); the earlier one on a tie.
std::optional<std::string> best_of_set(std::string_view set) {
  std::optional<std::string> best;
  double best_number = 0;
  size_t at = 0;
  // Each round takes one candidate. For "a.jpg 480w, b.jpg 800w" the first round reads `a.jpg`
  // with 480 and stops at the comma, the second reads `b.jpg` with 800, which wins.
  while (at < set.size()) {
    while (at < set.size() && (is_ascii_white_space(set[at]) || set[at] == ',')) ++at;
    if (at >= set.size()) break;
    // An address runs to the next white space, not to a comma, because it may hold commas itself:
    // "/w_300,h_200/a.jpg 2x" stays whole.
    size_t end = at;
    while (end < set.size() && !is_ascii_white_space(set[end])) ++end;
    std::string address(set.substr(at, end - at));
    std::string descriptor;
    // A comma that touches the address ends the candidate without a descriptor. Scanning resumes
    // right behind it; looking for the next comma instead would swallow the following candidate.
    if (address.ends_with(',')) {
      while (address.ends_with(',')) address.pop_back();
      at = end;
    } else {
      size_t comma = set.find(',', end);
      if (comma == std::string_view::npos) comma = set.size();
      descriptor = std::string(set.substr(end, comma - end));
      at = comma;
    }
    if (address.empty()) continue;
    std::string number_text(trim_ascii_white_space(descriptor));
    while (!number_text.empty() && (number_text.back() == 'w' || number_text.back() == 'W' ||
                                    number_text.back() == 'x' || number_text.back() == 'X')) {
      number_text.pop_back();
    }
    double number = 1;
    if (!number_text.empty()) {
      char* stop = nullptr;
      double parsed = std::strtod(number_text.c_str(), &stop);
      // The number counts only when it fills the whole remaining text. "480w" gives 480, while
      // "300w 200h" keeps its letters, stops the parse at "w" and leaves the 1.
      if (stop && *stop == '\0' && parsed > 0) number = parsed;
    }
    if (!best || number > best_number) {
      best = address;
      best_number = number;
    }
  }
  return best;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Nothing when there is no page address or libcurl cannot parse it, for example for want of a
// scheme; `resolve` then leaves addresses as written.
std::optional<Url> parse_base(std::optional<std::string_view> page_url) {
  if (!page_url) return std::nullopt;
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(*page_url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return url;
}

// `address` against the base; as written when it does not resolve.
std::string resolve(const std::optional<Url>& base, const std::string& address) {
  if (!base) return address;
  // Setting an address on a handle that already holds one resolves it against the old one and
  // changes the handle. The work is done on a copy so that the base serves the next picture too. A
  // base path `/a/b.html` with `c.png` gives `/a/c.png`.
  Url url(curl_url_dup(base->get()));
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return address;
  char* full = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full) return address;
  std::string out = full;
  curl_free(full);
  return out;
}

}  // namespace

RewrittenHtml rewrite_img_tags(std::string_view html, std::optional<std::string_view> page_url) {
  static PatternSlot img_slot, attribute_slot;
  const PatternSlot& img = pattern(img_slot, kImgTagPattern);
  const PatternSlot& attribute_pattern = pattern(attribute_slot, kAttributePattern);
  const std::optional<Url> base = parse_base(page_url);

  RewrittenHtml out;
  // Tags are visited from left to right, and the callback adds to `out.image_urls` on the way,
  // which gives the list its page order.
  out.html = replace_matches(img, html, [&](const PatternMatch& tag) {
    std::vector<Attribute> attributes;
    for_each_match(attribute_pattern, tag.group(1).value_or(""), [&](const PatternMatch& match) {
      Attribute attribute{std::string(*match.group(1)), std::nullopt};
      for (size_t g : {2, 3, 4}) {
        if (auto value = match.group(g)) {
          // Values are decoded here and escaped again on writing, so `a&amp;b` comes back
          // unchanged instead of as `a&amp;amp;b`.
          attribute.value = decode_entities(*value);
          break;
        }
      }
      attributes.push_back(std::move(attribute));
    });

    auto raw_src = lookup(attributes, "src");
    // An inline `data:` picture is often only a placeholder for a lazily loaded one, so it does
    // not count as a real source.
    std::optional<std::string> source = raw_src && !ascii_lower(*raw_src).starts_with("data:") ? raw_src : std::nullopt;
    std::optional<std::string> lazy = lookup(attributes, "data-lazy-src");
    if (!lazy) lazy = lookup(attributes, "data-src");
    if (!lazy) lazy = lookup(attributes, "data-original");
    std::optional<std::string> set = lookup(attributes, "data-srcset");
    if (!set) set = lookup(attributes, "srcset");
    std::optional<std::string> from_set;
    if (set) {
      from_set = best_of_set(*set);
      if (from_set && from_set->starts_with("data:")) from_set.reset();
    }
    // Starting from the raw `src` means that a `data:` picture with no other address keeps it.
    // With `data-src="/p.jpg"` beside it, `/p.jpg` is taken instead.
    std::optional<std::string> address = raw_src;
    if (from_set) {
      address = from_set;
    } else if (lazy) {
      address = lazy;
    } else if (source) {
      address = source;
    }

    std::string written = "<img";
    for (const auto& attribute : attributes) {
      bool dropped = false;
      for (std::string_view name : kDroppedAttributes) dropped = dropped || iequals(attribute.name, name);
      if (dropped) continue;
      written += " " + attribute.name;
      if (attribute.value) written += "=\"" + escape_value(*attribute.value) + "\"";
    }
    if (address) {
      std::string resolved = resolve(base, *address);
      // Only addresses that pass this check are listed for download; others, such as `data:`,
      // still go into the tag.
      if (is_http_address(resolved) &&
          std::find(out.image_urls.begin(), out.image_urls.end(), resolved) == out.image_urls.end()) {
        out.image_urls.push_back(resolved);
      }
      written += " src=\"" + escape_value(resolved) + "\"";
    }
    return written + ">";
  });
  return out;
}

size_t count_html_tag(std::string_view html, std::string_view tag) {
  std::string haystack = ascii_lower(html);
  // Closing tags do not count, as "</table" does not contain "<table". An empty `tag` would count
  // every "<".
  std::string needle = "<" + ascii_lower(tag);
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string html_to_text(std::string_view html) {
  static PatternSlot hidden_slot, break_slot, tag_slot;
  auto nothing = [](const PatternMatch&) { return std::string(); };
  // The order matters: hidden blocks are found by their tags, and line ends by closing tags, so
  // both go before the general tag removal. Entities are decoded after it, so that "&lt;b&gt;"
  // survives as the visible text "<b>".
  std::string text = replace_matches(pattern(hidden_slot, kHiddenPattern), html, nothing);
  text = replace_matches(pattern(break_slot, kBreakPattern), text, [](const PatternMatch&) { return std::string("\n"); });
  text = replace_matches(pattern(tag_slot, kTagPattern), text, nothing);
  text = decode_entities(text);
  page_html_replace_all(text, "&nbsp;", " ");
  return text;
}

std::string capture_preview_text(std::string_view text) {
  std::string out;
  size_t kept = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && is_ascii_white_space(line.back())) line.remove_suffix(1);
    if (trim_ascii_white_space(line).empty()) continue;
    // The size is tested before a line is added, so the last line is kept whole: at 1490 bytes a
    // 300-byte line still goes in, and the next non-blank one ends the loop.
    if (out.size() > 1500) break;
    out.append(line);
    out += '\n';
    if (++kept == 14) break;
  }
  while (!out.empty() && is_ascii_white_space(out.back())) out.pop_back();
  return out;
}

std::optional<std::string> charset_from_content_type(std::string_view text) {
  size_t at = text.find("charset=");
  if (at == std::string_view::npos) return std::nullopt;
  // 8 is the length of "charset=". From `text/html; charset="utf-8"; x=1` the steps leave
  // `"utf-8"`, then `utf-8`.
  std::string_view rest = text.substr(at + 8);
  rest = rest.substr(0, rest.find(';'));
  rest = trim_ascii_white_space(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  if (trim_ascii_white_space(rest).empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace orvik
