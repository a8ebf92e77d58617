// The share inbox: what the user shared into the program from another application. Each item is
// one JSON file `share-incoming/<id>.json` in the application data folder, with a folder
// `share-incoming/<id>/` for its files and, for a shared link, a page file
// `share-incoming/pages/<id>.json` written once the page has loaded or failed. The phone builds
// write items and page files; this program only reads them, lists them, reports a link's page
// state, and removes them when they are saved or thrown away.
//
// Temporary share files go the other way: a text written into a fresh file under the `share`
// folder of the caches folder, for the system share sheet.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;
struct ClipperState;

inline constexpr std::string_view kShareIncoming = "share-incoming";
inline constexpr int64_t kPageLoadGiveUpMs = 60000;
inline constexpr int64_t kSharePageKeepMs = 3600000;
inline constexpr std::string_view kPageLoadStopped =
    "ORVIK Archive was closed or stopped before the page finished loading";

// "<data folder>/share-incoming".
Path share_incoming_path(const Path& data_dir);

// Item ids: 1 to 64 bytes of a-z, 0-9 and '-'.
bool is_share_item_id(std::string_view id);

struct ShareItemFile {
  Path path;
  Json item;  // any JSON value; readers take a non-object as an object without keys
};

// The item `id` read from "<data folder>/share-incoming/<id>.json". Errors: "invalid clip id: <id>",
// or those of read_json_file.
std::expected<ShareItemFile, std::string> share_item_path(const Path& data_dir, std::string_view id);

// "<folder>/pages/<id>.json"; callers pass the share-incoming folder.
Path share_pages_path(const Path& folder, std::string_view id);

// How far the page of the item's link has loaded: {state, url, reason, title, images, tables, chars}
// as the state has them; `now` in epoch milliseconds.
OrderedJson page_load_state(const Json& item, const Path& page_file, int64_t now);

// The title an item gets when the user gives none.
std::string share_summary_text(const Json& item);

// "full", "text" or "link": the capture mode of the clipper's settings, "full" without a clipper.
std::string default_share_mode(const ClipperState* clipper);

// The answer of `share_pending`: {vaultOpen, items}. Prunes the page files older than an hour by
// `now` on the way; an unreadable item is reported on standard error and left out.
OrderedJson share_pending_listing(const Path& data_dir, bool vault_open, const ClipperState* clipper,
                                  const std::function<int64_t()>& now);

// The page state of item `id` at `now`; the reading errors of share_item_path.
std::expected<OrderedJson, std::string> share_page_state(const Path& data_dir, std::string_view id, int64_t now);

// Records a load of the item's page (page file removed, `pageStartedAt` stamped with `now`, item
// written back) and then refuses it, since no page loader runs here. Errors: those of
// share_item_path, "clip has no page URL" (nothing changed), the write's error, and otherwise
// always "only Android, iPhone and iPad load the page".
std::expected<void, std::string> share_load_page(const Path& data_dir, std::string_view id, int64_t now);

// Throws the item away: its folder, page file and item file. Errors: those of share_item_path,
// "deleting clip: <error>".
std::expected<void, std::string> share_discard(const Path& data_dir, std::string_view id);

// The file name a temporary share file gets: letters, digits and " .,_-()" kept, every other
// character '_', trimmed, at most 100 characters, "note" in front when empty or starting with '.'.
std::string clean_share_file_name(std::string_view name);

// Writes `text` into "<share folder>/<nanoseconds>/<clean name>" and answers the file's path, after
// removing the entries of the share folder older than a day by `now`. Errors: "share dir: <error>",
// "writing <path>: <error>".
std::expected<std::string, std::string> write_share_temp_file(const Path& share_dir, std::string_view name,
                                                              std::string_view text,
                                                              std::chrono::system_clock::time_point now);

}  // namespace orvik
