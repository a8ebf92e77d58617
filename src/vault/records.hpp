// The record files of a vault beside its notes: one JSON file per notebook, tag, saved search,
// favorite and vault setting, at <vault>/<kind>/<id>.json.
//
// The kind is a closed set, so no text from outside can choose the folder a record path points
// into; the id passes the record-id rule before it forms the file name.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

using Path = std::filesystem::path;

enum class RecordKind { Notebooks, Tags, Searches, Favorites, Settings };

// The folder name of a kind: "notebooks", "tags", "searches", "favorites", "settings".
std::string_view record_kind_folder(RecordKind kind);
// The kind whose folder name is exactly `folder`, or nothing.
std::optional<RecordKind> parse_record_kind(std::string_view folder);

// <vault>/<kind>/<id>.json; error "invalid id: <id>" when the id breaks the record-id rule.
std::expected<Path, std::string> meta_record_path(const Path& vault, RecordKind kind, std::string_view id);

// Removes a record file and reports its path to the changed-path journal, also when the removal
// failed (the file's state is then unknown to sync, so it should look). A file that is already
// gone counts as removed. Errors: "invalid id: <id>", "deleting <path>: <error>".
std::expected<void, std::string> remove_meta_record(const Path& vault, RecordKind kind, std::string_view id);

}  // namespace orvik
