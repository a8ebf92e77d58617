/*
 * Stores records as one JSON file each and decides when two names count as one. All name
 * comparisons go through normalize_record_name, and the same normalised text feeds the hash behind
 * named_record_id, so equal names lead to equal file paths. A notebook save first looks for a
 * record file at the id derived from the name, then checks the index's copy for a clash, then
 * restores the stored lock keys, writes the file and at last announces the change. Nothing here
 * holds a lock across these steps.
 */
#include "vault/meta_records.hpp"

#include <unicode/ucasemap.h>

#include <array>
#include <limits>
#include <memory>

#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// Part of the text hashed into the clip notebook's id, so another value would move that notebook
// to a different file.
constexpr std::string_view kClipCanonical = "clipped-default";

bool is_id_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }


// The full lower-case mapping without language rules.
std::string to_lower_full(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Lower-casing can lengthen UTF-8 text, so the first try has 16 bytes to spare. On overflow ICU
  // still reports the full length, which sizes the buffer for the second try. A result that fills
  // the buffer exactly is only a warning to ICU, not a failure.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len), '\0');
      continue;
    }
    // A failed mapping falls back to the text as given, so callers get a name to compare in every
    // case.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(len));
    return out;
  }
  return std::string(text);
}

// The normalised name with the clip notebook's names folded into one, for notebooks.
std::string meta_records_name_key(RecordKind kind, std::string_view name) {
  std::string norm = normalize_record_name(name);
  // Only notebooks are folded: a tag called "clipped" keeps its own key.
  if (kind == RecordKind::Notebooks && is_clip_notebook_name(norm)) return std::string(kClipCanonical);
  return norm;
}

// The names of a folder's entries in listing order; an unlistable folder lists nothing.
std::vector<std::string> entry_names(const Path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error midway ends the listing, and the names gathered so far are still answered.
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The table and scope column of a kind's index copy; nothing for a kind the index does not copy.
std::optional<std::pair<std::string_view, std::string_view>> name_columns(RecordKind kind) {
  // These names are put straight into the SQL text by name_taken, so they must stay constants. The
  // second one is also the record's JSON member that holds the scope.
  switch (kind) {
    case RecordKind::Notebooks: return std::pair{std::string_view("notebooks"), std::string_view("stack")};
    case RecordKind::Tags: return std::pair{std::string_view("tags"), std::string_view("parent")};
    case RecordKind::Searches: return std::pair{std::string_view("searches"), std::string_view("parent")};
    case RecordKind::Favorites: return std::pair{std::string_view("favorites"), std::string_view("parent")};
    case RecordKind::Settings: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_record_file_name(std::string_view raw) {
  std::string name = utf8_lossy(raw);
  constexpr std::string_view kExt = ".json";
  // With five bytes for ".json", 8 to 69 bytes leave 3 to 64 for the id.
  if (name.size() < 8 || name.size() > 69 || !name.ends_with(kExt)) return false;
  for (size_t i = 0; i + kExt.size() < name.size(); ++i)
    if (!is_id_byte(name[i])) return false;
  return !is_conflict_copy_name(name);
}

std::expected<Json, std::string> create_meta_record(const Path& vault, RecordKind kind, Json record) {
  if (!record.is_object()) return std::unexpected(std::string("expected an object"));
  int64_t now = now_ms();
  std::string id;
  if (const std::string* own = json_string_member(record, "id"); own && !own->empty())
    id = *own;
  else
    id = new_uuid_v4();
  // The id becomes part of a path, so it is checked before any file is read or written.
  auto path = meta_record_path(vault, kind, id);
  if (!path) return std::unexpected(path.error());

  Json created = now;
  if (auto it = record.find("created"); it != record.end() && json_int64(*it)) {
    created = *it;
  } else if (auto stored = read_json_file(*path); stored && stored->is_object()) {
    if (auto s = stored->find("created"); s != stored->end() && json_int64(*s)) created = *s;
  }
  record["id"] = id;
  record["created"] = created;
  record["updated"] = now;
  if (auto written = write_json_file(*path, record); !written) return std::unexpected(written.error());
  return record;
}

std::vector<Json> read_meta_records(const Path& vault, RecordKind kind) {
  Path folder = vault / std::string(record_kind_folder(kind));
  std::vector<Path> files;
  for (auto& name : entry_names(folder))
    if (is_record_file_name(name)) files.push_back(folder / name);
  // Only the reading is spread over threads; the results are gone through one by one below, so the
  // list needs no lock.
  auto read = parallel_map(files, [](const Path& p) { return read_json_file(p); });
  std::vector<Json> records;
  records.reserve(read.size());
  for (auto& r : read) {
    if (r)
      records.push_back(std::move(*r));
    else
      diag("[vault]", r.error());
  }
  return records;
}

size_t count_meta_records(const Path& vault, RecordKind kind) {
  size_t n = 0;
  for (const auto& name : entry_names(vault / std::string(record_kind_folder(kind))))
    if (is_record_file_name(name)) ++n;
  return n;
}

std::string normalize_record_name(std::string_view name) {
  std::string valid = utf8_lossy(name);
  return to_lower_full(trim_unicode_space(valid));
}

bool is_clip_notebook_name(std::string_view name) {
  // Normalises by itself, so raw and already normalised names both work: " Clipped " becomes
  // "clipped" and matches.
  std::string norm = normalize_record_name(name);
  return norm == "clipped" || norm == "decupaje" || norm == "\xD0\xBA\xD0\xBB\xD0\xB8\xD0\xBF\xD1\x8B";
}

std::string named_record_id(RecordKind kind, std::string_view name) {
  // "Work" and " work " both hash the text ending in "/work" and so get one id. Any change to the
  // prefix, the folder names or the normalisation would give existing names new ids, and their
  // stored files would no longer be found by name.
  std::string text = "orvik/";
  text += record_kind_folder(kind);
  text += '/';
  text += meta_records_name_key(kind, name);
  Sha256Digest digest = sha256(text);
  std::array<uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  // The high half of byte 6 becomes the UUID version, 8: 0x3A turns into 0x8A. The top two bits of
  // byte 8 become the variant, binary 10: 0xF1 turns into 0xB1.
  bytes[6] = static_cast<uint8_t>(0x80 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<uint8_t>(0x80 | (bytes[8] & 0x3F));
  return uuid_hyphenated(bytes);
}

std::pair<std::string, std::string> canonical_name_key(RecordKind kind, std::string_view name,
                                                       std::optional<std::string_view> scope) {
  // A missing scope and an empty one give the same key, so a notebook with a null stack clashes
  // with one whose stack is "".
  return {meta_records_name_key(kind, name), scope ? std::string(*scope) : std::string()};
}

std::expected<bool, std::string> name_taken(VaultSession& session, RecordKind kind, const Json& record) {
  const std::string* id = json_string_member(record, "id");
  const std::string* name_ptr = json_string_member(record, "name");
  std::string_view name = name_ptr ? std::string_view(*name_ptr) : std::string_view();
  std::string valid = utf8_lossy(name);
  if (trim_unicode_space(valid).empty()) return false;
  auto columns = name_columns(kind);
  if (!columns) return false;
  auto [table, scope_key] = *columns;
  const std::string* scope_ptr = json_string_member(record, std::string(scope_key).c_str());
  std::optional<std::string_view> scope;
  if (scope_ptr) scope = *scope_ptr;
  auto key = canonical_name_key(kind, name, scope);

  // Every row is fetched and compared here, because the comparison needs the Unicode normalisation
  // above and not SQL's own equality.
  std::string sql = "SELECT id, name, ";
  sql.append(scope_key).append(" FROM ").append(table);
  return session.with_reader([&](SqliteConnection& reader) -> std::expected<bool, std::string> {
    auto stmt = reader.prepare(sql);
    if (!stmt) return std::unexpected(sql_error_text("name check", stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text("name check", row.error()));
      if (!*row) return false;
      auto row_id = stmt->column_text(0);
      // The record's own row is passed over, so saving it again under its old name is no clash. A
      // record without an id is compared with every row.
      if (id && row_id && *row_id == *id) continue;
      std::string row_name = stmt->column_text(1).value_or(std::string());
      auto row_scope = stmt->column_text(2);
      // Only a view into `row_scope`, which must therefore outlive the comparison.
      std::optional<std::string_view> rs;
      if (row_scope) rs = *row_scope;
      if (canonical_name_key(kind, row_name, rs) == key) return true;
    }
  });
}

std::optional<Json> find_named_record(VaultSession& session, RecordKind kind, Json& record) {
  if (!record.is_object()) return std::nullopt;
  if (const std::string* id = json_string_member(record, "id"); id && !id->empty()) return std::nullopt;
  const std::string* name_ptr = json_string_member(record, "name");
  std::string name = name_ptr ? utf8_lossy(*name_ptr) : std::string();
  if (trim_unicode_space(name).empty()) return std::nullopt;

  std::string named = named_record_id(kind, name);
  auto path = meta_record_path(session.vault_root, kind, named);
  if (!path) return std::nullopt;  // not reached: a named id always passes the id rule
  auto stored = read_json_file(*path);
  // Changes the caller's record: with this id set, a following create_meta_record writes to the
  // derived path instead of a random one.
  if (!stored) {
    record["id"] = named;
    return std::nullopt;
  }
  const std::string* stored_name = json_string_member(*stored, "name");
  // A record keeps its id when it is renamed, so the file at the id of "Work" may by now be called
  // "Home". Then nothing matches, the record stays without an id, and create_meta_record gives it
  // a random one. The scope plays no part in this match.
  if (stored_name && normalize_record_name(*stored_name) == normalize_record_name(name)) return std::move(*stored);
  // "Clipped" and "decupaje" share one derived id but differ once normalised, so they need this
  // second test.
  if (kind == RecordKind::Notebooks && stored_name && is_clip_notebook_name(*stored_name) &&
      is_clip_notebook_name(name))
    return std::move(*stored);
  return std::nullopt;
}

std::expected<Json, std::string> save_notebook_record(VaultSession& session, Json record) {
  // Must come before the name check, which would find the same stored notebook in the index and
  // refuse the save. On a match the stored record is answered unchanged and nothing is written.
  if (auto found = find_named_record(session, RecordKind::Notebooks, record)) return std::move(*found);
  auto taken = name_taken(session, RecordKind::Notebooks, record);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(std::string("a notebook with this name already exists"));

  std::optional<Json> stored;
  // The id may be the caller's own or the one find_named_record has just set; in both cases the
  // old file is read before create_meta_record replaces it.
  if (const std::string* id = json_string_member(record, "id")) {
    if (auto path = meta_record_path(session.vault_root, RecordKind::Notebooks, *id))
      if (auto read = read_json_file(*path)) stored = std::move(*read);
  }
  if (!record.is_object()) return std::unexpected(std::string("notebook must be an object"));

  // The lock keys belong to the note-lock component: whatever the caller sent, the stored ones stay.
  for (const char* key : {"lock", "lockRetired"}) {
    // Erased first, so that a lock sent by the caller is gone even when the stored notebook has
    // none.
    record.erase(key);
    if (stored && stored->is_object())
      if (auto it = stored->find(key); it != stored->end()) record[key] = *it;
  }
  for (const char* key : {"locked", "lockKind", "lockOpen"}) record.erase(key);
  if (!record.contains("stack")) record["stack"] = nullptr;
  if (!record.contains("name")) record["name"] = "";

  auto written = create_meta_record(session.vault_root, RecordKind::Notebooks, std::move(record));
  if (!written) return std::unexpected(written.error());
  // Comes after the write, since the index copy is made from the record files.
  if (auto mirrored = announce_records_changed(session); !mirrored) return std::unexpected(mirrored.error());
  return written;
}

}  // namespace orvik
