/*
 * Looks after an inbox of shared items, one JSON file per item with its loaded page in a "pages"
 * folder beside it, and writes outgoing texts to temporary files. Functions given an id go through
 * share_item_path, which checks the id before it becomes part of a path and reads the item. The
 * listing and the single page query both get the page's progress from page_load_state, which
 * derives it from the files and the time on each call. The listing skips items it cannot read,
 * while the functions for a single item answer the error.
 */
#include "share/share_items.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "capture/page_html.hpp"
#include "clipper/clipper_state.hpp"
#include "clipper/text_helpers.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/unicode_text.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr size_t kShareItemsTitleChars = 200;
constexpr size_t kListedTextChars = 2000;
constexpr size_t kTempNameChars = 100;
// One day: 86,400 seconds times 1,000,000,000 nanoseconds. The product does not fit 32 bits, hence
// the int64_t on the first factor.
constexpr int64_t kTempKeepNs = int64_t{86400} * 1000000000;

bool share_items_is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// The result refers either to the item, which must outlive it, or to a static empty object that
// stays valid after the return.
const Json& as_object(const Json& item) {
  static const Json empty = Json::object();
  return item.is_object() ? item : empty;
}

// A stored value is passed on whatever its type; the fallback stands in only when json_member
// finds nothing.
OrderedJson stored_or(const Json& item, const char* key, OrderedJson fallback) {
  if (const Json* value = json_member(item, key)) return OrderedJson(*value);
  return fallback;
}

bool share_items_has_text(const Json& item, const char* key) {
  const std::string* text = json_string_member(item, key);
  return text && !share_items_is_blank(*text);
}

// Modification time of the entry itself (a link is not followed), in nanoseconds since the epoch.
std::optional<int64_t> modified_ns(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The seconds are widened before multiplying. For example, 2 seconds and 5 nanoseconds give
  // 2,000,000,005.
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether an entry modified at `modified` is strictly older than `keep` at `now` (a time in the
// future never is).
bool older_than(int64_t modified, int64_t now, int64_t keep) { return modified <= now && now - modified > keep; }

// Best effort: a missing folder or a failed listing ends the pruning without a word, so the
// listing of the items goes on.
void prune_page_files(const Path& pages, int64_t now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(pages, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // File times are in nanoseconds, while now and kSharePageKeepMs are in milliseconds, so both
    // are multiplied by 1,000,000 below. An entry whose time cannot be read is kept.
    auto modified = modified_ns(it->path());
    // Removed as a file: a folder among the page files stays.
    if (modified && older_than(*modified, now * 1000000, kSharePageKeepMs * 1000000)) (void)::unlink(it->path().c_str());
  }
}

// Only these four members reach the listing, each null when the file entry lacks it; anything else
// stored there stays out.
OrderedJson listed_file(const Json& file) {
  OrderedJson out = OrderedJson::object();
  for (const char* key : {"name", "mime", "size", "path"}) out[key] = stored_or(file, key, nullptr);
  return out;
}

OrderedJson pending_share(const Path& incoming, const Json& item, const ClipperState* clipper, int64_t now) {
  OrderedJson out = OrderedJson::object();
  out["id"] = stored_or(item, "id", nullptr);
  out["title"] = share_summary_text(item);
  const std::string text = json_string_field(item, "text");
  // Searched in the full text, so a link beyond the first 2000 characters is still found although
  // the listed text is cut.
  const auto url = first_http_link(text);
  out["url"] = url ? OrderedJson(*url) : OrderedJson(nullptr);
  out["text"] = truncate_title(text, kListedTextChars);
  out["hasHtml"] = share_items_has_text(item, "html");
  OrderedJson files = OrderedJson::array();
  if (const Json* listed = json_member(item, "files"); listed && listed->is_array()) {
    for (const Json& file : *listed) files.push_back(listed_file(file));
  }
  out["files"] = std::move(files);
  out["application"] = stored_or(item, "referrer", nullptr);
  out["received"] = stored_or(item, "received", nullptr);
  // Falls back to an empty array rather than null, so an item without errors still lists an array.
  out["errors"] = stored_or(item, "errors", OrderedJson::array());
  out["hasSubject"] = share_items_has_text(item, "subject");
  out["mode"] = default_share_mode(clipper);
  // The page file is named by the item's id; an id that is no item id names no file.
  const std::string id = json_string_field(item, "id");
  out["page"] = page_load_state(item, is_share_item_id(id) ? share_pages_path(incoming, id) : Path(), now);
  return out;
}

// What follows "://" in a link, without its trailing slashes.
std::string link_without_scheme(std::string_view link) {
  const size_t scheme = link.find("://");
  std::string_view rest = scheme == std::string_view::npos ? link : link.substr(scheme + 3);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

bool keeps_in_file_name(char32_t c) {
  if (c == ' ' || c == '.' || c == ',' || c == '_' || c == '-' || c == '(' || c == ')') return true;
  const auto code = static_cast<UChar32>(c);
  // Letters of every script stay, not just ASCII ones. The number categories below add digits,
  // Roman numeral signs and fractions such as ½. Slashes, colons and control characters match none
  // of these and are refused.
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(code);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

Path share_incoming_path(const Path& data_dir) { return data_dir / kShareIncoming; }

// Without dots and slashes an id cannot name a parent folder or reach outside the inbox: "../x" is
// refused, as are capital letters. The functions that build paths from ids depend on this rule.
bool is_share_item_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Answers the path along with the content, so that share_load_page and share_discard act on the
// very file that was read.
std::expected<ShareItemFile, std::string> share_item_path(const Path& data_dir, std::string_view id) {
  if (!is_share_item_id(id)) return std::unexpected(fmt::format("invalid clip id: {}", id));
  Path path = share_incoming_path(data_dir) / fmt::format("{}.json", id);
  auto item = read_json_file(path);
  if (!item) return std::unexpected(item.error());
  return ShareItemFile{std::move(path), std::move(*item)};
}

// Joins the id unchecked; callers pass only ids that is_share_item_id has accepted.
Path share_pages_path(const Path& folder, std::string_view id) { return folder / "pages" / fmt::format("{}.json", id); }

// Answers one of the states none, loading, failed and done. A readable page file decides; the
// start time stored in the item matters only while there is none.
OrderedJson page_load_state(const Json& item, const Path& page_file, int64_t now) {
  OrderedJson out = OrderedJson::object();
  const std::string* url = json_string_member(item, "pageUrl");
  if (!url || url->empty()) {
    out["state"] = "none";
    return out;
  }
  // Any failure to read counts as no page yet, a damaged file as much as a missing one.
  auto page = read_json_file(page_file);
  if (!page) {
    // A start time that is not an integer is treated as if loading had never begun: the state is
    // none, but the url is still given.
    const Json* started_value = json_member(item, "pageStartedAt");
    const auto started = started_value && started_value->is_number_integer() ? json_int64(*started_value)
                                                                              : std::nullopt;
    if (!started) {
      out["state"] = "none";
      out["url"] = *url;
    } else if (now - *started >= kPageLoadGiveUpMs) {
      // A wait of exactly kPageLoadGiveUpMs already lands here. A start time in the future gives a
      // negative difference and therefore stays loading.
      out["state"] = "failed";
      out["url"] = *url;
      out["reason"] = kPageLoadStopped;
    } else {
      out["state"] = "loading";
      out["url"] = *url;
    }
    return out;
  }
  // A page file that holds an array or a number is read as an empty object, which ends in the done
  // state with a null title and 0 characters.
  const Json& loaded = as_object(*page);
  // A non-blank error wins over any page content in the same file. A blank one is ignored and the
  // page counts as loaded.
  if (const std::string* error = json_string_member(loaded, "error"); error && !share_items_is_blank(*error)) {
    out["state"] = "failed";
    out["url"] = *url;
    out["reason"] = std::string(trim_unicode_space(*error));
    out["title"] = stored_or(loaded, "title", nullptr);
    return out;
  }
  const std::string* final_url = json_string_member(loaded, "finalUrl");
  // The page's own finalUrl is preferred as the base for the image links; the url reported below
  // remains the one stored in the item.
  const std::string base = final_url ? *final_url : *url;
  const RewrittenHtml rewritten = rewrite_img_tags(json_string_field(loaded, "html"), base);
  const std::string* text = json_string_member(loaded, "text");
  out["state"] = "done";
  out["url"] = *url;
  out["title"] = stored_or(loaded, "title", nullptr);
  out["images"] = rewritten.image_urls.size();
  // Tables are counted in the rewritten HTML, the same result the image count is taken from.
  out["tables"] = count_html_tag(rewritten.html, "table");
  out["chars"] = text ? utf8_char_count(*text) : 0;
  return out;
}

// Takes the first that yields something: the subject, a text that is nothing but a link, the first
// non-blank line, the file names, and last the word "Shared".
std::string share_summary_text(const Json& item) {
  if (const std::string* subject = json_string_member(item, "subject"); subject && !share_items_is_blank(*subject)) {
    return truncate_title(*subject, kShareItemsTitleChars);
  }
  const std::string text = json_string_field(item, "text");
  const std::string_view trimmed = trim_unicode_space(text);
  // The link must make up the whole trimmed text. With words around it the text goes on to the
  // line search, which keeps both the words and the scheme.
  if (auto link = first_http_link(trimmed); link && *link == trimmed) {
    return truncate_title(link_without_scheme(*link), kShareItemsTitleChars);
  }
  // Start may equal the size, which handles text ending in a newline: the last line is then empty
  // and the loop breaks. In "\n  \nHi" the lines starting at 0 and 1 are blank and the one at 4
  // gives "Hi".
  for (size_t start = 0; start <= text.size();) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!share_items_is_blank(line)) return truncate_title(line, kShareItemsTitleChars);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> names;
  if (const Json* files = json_member(item, "files"); files && files->is_array()) {
    for (const Json& file : *files) {
      if (const std::string* name = json_string_member(file, "name"); name && !name->empty()) names.push_back(*name);
    }
  }
  // Up to three names are joined in full. Five names a to e take the next line and give "a, b and
  // 3 more".
  if (!names.empty() && names.size() <= 3) return fmt::format("{}", fmt::join(names, ", "));
  if (names.size() > 3) return fmt::format("{}, {} and {} more", names[0], names[1], names.size() - 2);
  return "Shared";
}

std::string default_share_mode(const ClipperState* clipper) {
  if (!clipper) return "full";
  const Json settings = read_clipper_settings(clipper->data_dir);
  const Json* capture = json_member(settings, "capture");
  const std::string* mode = capture ? json_string_member(*capture, "captureMode") : nullptr;
  // Only "text" and "link" are accepted from the settings; a missing or different value ends as
  // "full". The pointer refers into settings, so the mode is copied out on return.
  if (mode && (*mode == "text" || *mode == "link")) return *mode;
  return "full";
}

OrderedJson share_pending_listing(const Path& data_dir, bool vault_open, const ClipperState* clipper,
                                  const std::function<int64_t()>& now) {
  const Path incoming = share_incoming_path(data_dir);
  std::vector<Path> paths = json_files_in(incoming);
  // Puts the items in path order, whatever order the folder was listed in.
  std::stable_sort(paths.begin(), paths.end());
  // Old page files go before the items are read, so no item reports a page that this call then
  // deletes.
  prune_page_files(incoming / "pages", now());
  OrderedJson items = OrderedJson::array();
  for (const Path& path : paths) {
    auto item = read_json_file(path);
    // One broken item file is logged and left out, so the remaining items are still listed.
    if (!item) {
      diag("[share]", fmt::format("{}: {}", path.string(), item.error()));
      continue;
    }
    // The clock is read anew for each item, so its page state is judged at the time of its own
    // turn.
    items.push_back(pending_share(incoming, *item, clipper, now()));
  }
  OrderedJson out = OrderedJson::object();
  out["vaultOpen"] = vault_open;
  out["items"] = std::move(items);
  return out;
}

std::expected<OrderedJson, std::string> share_page_state(const Path& data_dir, std::string_view id, int64_t now) {
  auto item = share_item_path(data_dir, id);
  if (!item) return std::unexpected(item.error());
  return page_load_state(item->item, share_pages_path(share_incoming_path(data_dir), id), now);
}

// Every way out of this function is an error. When the last one is reached, the new start time has
// been stored in the item all the same.
std::expected<void, std::string> share_load_page(const Path& data_dir, std::string_view id, int64_t now) {
  auto item = share_item_path(data_dir, id);
  if (!item) return std::unexpected(item.error());
  const std::string* url = json_string_member(item->item, "pageUrl");
  if (!url || url->empty()) return std::unexpected(std::string("clip has no page URL"));
  std::error_code ec;
  // The earlier page file has to go, since page_load_state prefers a page file to the start time
  // and would report the old result for the new attempt. The outcome of the removal is not looked
  // at.
  std::filesystem::remove(share_pages_path(share_incoming_path(data_dir), id), ec);
  item->item["pageStartedAt"] = now;
  if (auto written = write_json_file(item->path, item->item); !written) return std::unexpected(written.error());
  return std::unexpected(std::string("only Android, iPhone and iPad load the page"));
}

// The item's own file is deleted last: while it exists the share is still found by its id and can
// be discarded again. Failures with the folder or the page file are not reported.
std::expected<void, std::string> share_discard(const Path& data_dir, std::string_view id) {
  auto item = share_item_path(data_dir, id);
  if (!item) return std::unexpected(item.error());
  const Path incoming = share_incoming_path(data_dir);
  std::error_code ec;
  // The id passed the id rule, so this is a folder of the share inbox itself.
  std::filesystem::remove_all(incoming / std::string(id), ec);
  std::filesystem::remove(share_pages_path(incoming, id), ec);
  // Removing a file that is already gone returns false without an error and counts as success, so
  // both conditions are needed.
  if (!std::filesystem::remove(item->path, ec) && ec) {
    return std::unexpected(fmt::format("deleting clip: {}", io_error_text(ec)));
  }
  return {};
}

std::string clean_share_file_name(std::string_view name) {
  std::string cleaned;
  char32_t cp;
  for (size_t pos = 0; pos < name.size();) {
    const size_t len = decode_utf8_at(name, pos, cp);
    // In UTF-8 a single byte stands only for values below 0x80, so length 1 with a higher value
    // means a byte that did not decode. It becomes "_" like any refused character: "a/b:c.txt"
    // gives "a_b_c.txt".
    if (keeps_in_file_name(cp) && !(len == 1 && cp >= 0x80)) {
      cleaned.append(name.substr(pos, len));
    } else {
      cleaned.push_back('_');
    }
    pos += len;
  }
  std::string out(utf8_prefix_chars(trim_unicode_space(cleaned), kTempNameChars));
  // Keeps the name from being empty, hidden or a bare "..": ".txt" becomes "note.txt" and an empty
  // name becomes "note".
  if (out.empty() || out.front() == '.') out = "note" + out;
  return out;
}

// Each call writes into a folder named after its time, so the file can keep a readable name
// without a counter. Older folders are cleared on the way.
std::expected<std::string, std::string> write_share_temp_file(const Path& share_dir, std::string_view name,
                                                              std::string_view text,
                                                              std::chrono::system_clock::time_point now) {
  const std::string file_name = clean_share_file_name(name);
  std::error_code ec;
  std::filesystem::create_directories(share_dir, ec);
  if (ec) return std::unexpected(fmt::format("share dir: {}", io_error_text(ec)));

  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::filesystem::directory_iterator it(share_dir, ec);
  // Clearing is best effort: if the folder cannot be listed, the new file is written anyway.
  if (!ec) {
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      auto modified = modified_ns(it->path());
      // Judged by the entry's own modification time, and removed with everything in it. A failed
      // removal is dropped and the next entry is tried.
      if (modified && older_than(*modified, now_ns, kTempKeepNs)) {
        std::error_code removed;
        std::filesystem::remove_all(it->path(), removed);
      }
    }
  }

  // A clock before 1970 would give a negative number, so the folder is then named "0".
  const Path folder = share_dir / std::to_string(std::max<int64_t>(now_ns, 0));
  // Drops an error left by the listing above, so that only the creation of the folder is judged
  // next.
  ec.clear();
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("share dir: {}", io_error_text(ec)));
  const Path file = folder / file_name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // errno is read right after the failed open, before another call can change it. Otherwise
  // write_flush_close takes over the descriptor, and 0 from it means success.
  const int err = fd < 0 ? errno : write_flush_close(fd, text);
  if (err != 0) return std::unexpected(fmt::format("writing {}: {}", file.string(), io_error_text(err)));
  return file.string();
}

}  // namespace orvik
