// The search history: the queries the user ran, newest first, each once with the time it was last
// run and how often, in `search-history.json` of the application data folder (shared by every
// vault, at most 300 entries, replaced whole by the atomic write rule).
//
// Adds and clears read, change and rewrite the whole file; they run one at a time under a
// process-wide lock, so two adds at the same moment both land. Readers take no lock: they see the
// old file or the new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

inline constexpr size_t kSearchHistoryMax = 300;
inline constexpr size_t kSearchHistoryQueryMaxChars = 500;

std::filesystem::path search_history_path(const std::filesystem::path& data_dir);

// The stored entries as they are, whatever their shape. A missing or unreadable file, one that is
// not a single JSON array, or one that does not parse reads as empty; nothing is reported.
std::vector<Json> load_search_history(const std::filesystem::path& data_dir);

// The newest `limit` entries; every entry when the limit is absent, below 1 or beyond the list.
Json list_search_history(const std::filesystem::path& data_dir, std::optional<int64_t> limit);

// Records a query run at `now_ms`: trimmed of white space, ignored when empty or longer than 500
// characters; an entry whose query equals it ignoring letter case moves to the front with its
// count raised. Errors: "search history: <error>" (rendering), the atomic write's texts.
std::expected<void, std::string> add_search_history(const std::filesystem::path& data_dir, std::string_view query,
                                                    int64_t now_ms);

// Forgets every entry of the query (letter case ignored), or, without a query or with a blank
// one, deletes the file. Errors: "search history: <error>", the atomic write's texts.
std::expected<void, std::string> clear_search_history(const std::filesystem::path& data_dir,
                                                      std::optional<std::string_view> query);

}  // namespace orvik
