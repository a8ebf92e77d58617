// The record files of notebooks, tags, saved searches and favorites: writing, listing and counting
// them, the names under which they count as the same, and the fixed ids of records created under a
// name.
//
// The record files are the truth; the index keeps a copy that the metadata mirror rewrites after
// every change: each writer here announces the change through the session's "records changed"
// notice (vault/session.hpp), to which the opener of the session connects the mirror. Records are never locked: each write is atomic, so a
// reader sees the old record or the new one, and of two saves of one record the later rename
// wins. Name checks read the index's copy on the session's read connection under `read_lock`.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "vault/records.hpp"
#include "vault/session.hpp"

namespace orvik {

// A record file's name: read as text (faulty UTF-8 replaced), 8 to 69 bytes ending in ".json",
// a-z, 0-9 and '-' before it, and no conflict-copy mark. Temporary files of the atomic write rule
// and conflict copies made by cloud folders are not records.
bool is_record_file_name(std::string_view name);

// Writes a record with `write_json_file`, giving it `id` (its own non-empty text id, else a new
// random UUID), `created` (its own when an integer fitting 64 signed bits, else the stored file's,
// else now) and `updated` (now). Answers the record as written. Errors: "expected an object",
// "invalid id: <id>", the errors of write_json_file.
std::expected<Json, std::string> create_meta_record(const Path& vault, RecordKind kind, Json record);

// The records of a kind, read in parallel, in the order the file system lists them. Unreadable
// files are left out with a "[vault] <error>" line on standard error. Never fails.
std::vector<Json> read_meta_records(const Path& vault, RecordKind kind);

// The number of record files of a kind; no file is opened. Never fails (an unlistable folder
// counts 0).
size_t count_meta_records(const Path& vault, RecordKind kind);

// A name as names are compared: Unicode white space trimmed at both ends, then the full Unicode
// lower-case mapping (one character may become several).
std::string normalize_record_name(std::string_view name);

// Whether the normalised name is one of the clip notebook's names ("clipped", "decupaje", "клипы").
bool is_clip_notebook_name(std::string_view name);

// The fixed id of a record created under `name`: a version-8 UUID from the SHA-256 of
// "orvik/<kind folder>/<normalised name>", the clip notebook's names counting as
// "clipped-default" under notebooks. Every device derives the same id, so two devices that create
// a notebook or tag of one name write the same file.
std::string named_record_id(RecordKind kind, std::string_view name);

// (normalised name, scope or ""), the key under which two names are the same; under notebooks the
// clip notebook's names all give "clipped-default".
std::pair<std::string, std::string> canonical_name_key(RecordKind kind, std::string_view name,
                                                       std::optional<std::string_view> scope);

// Whether another record of the kind has the record's name in the same scope (`stack` for
// notebooks, `parent` otherwise) in the index's copy. An empty name is never taken. Error "name
// check: <error>" when the index cannot be read to the end: a damaged index must not answer "free".
// Takes `read_lock`.
std::expected<bool, std::string> name_taken(VaultSession& session, RecordKind kind, const Json& record);

// For a record without an id: the stored record at the named id of its name when that record has
// the same name (or, for notebooks, both are clip notebook names). When nothing readable lies at
// the named id, the record is given that id so that it is created there; otherwise it stays
// without one. Reads only the record files.
std::optional<Json> find_named_record(VaultSession& session, RecordKind kind, Json& record);

// Saves a notebook: answers the stored notebook of the same name when there is one at the named
// id, refuses a name used in the same stack, keeps the stored `lock` and `lockRetired` whatever
// the caller sent, drops the shown-only `locked`, `lockKind` and `lockOpen`, fills `stack` and
// `name`, writes the record and mirrors the records into the index. Errors: "a notebook with this
// name already exists", "notebook must be an object", those of create_meta_record and of
// the records-changed notice (the record file is then already written).
std::expected<Json, std::string> save_notebook_record(VaultSession& session, Json record);

}  // namespace orvik
