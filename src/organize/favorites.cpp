/*
 * Keeps favorites as record files and lists them from the index's copy. A change goes to the files
 * first and ends with a metadata mirror, so the listing, which reads only the index, shows it once
 * a mirror has run. Asking for a pair of kind and ref that is already stored writes and mirrors
 * nothing. The sequence lives in a numeric `order` member: adding takes the highest plus one,
 * reordering renumbers from 0, and the listing sorts by the mirrored `ord` column.
 */
#include "organize/favorites.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "index/meta_mirror.hpp"
#include "notelock/secure_notebooks.hpp"
#include "vault/meta_records.hpp"
#include "vault/paths.hpp"
#include "vault/records.hpp"

namespace orvik {
namespace {

// The CASE has no ELSE, so an unknown kind yields NULL, just as a lookup that finds no row does;
// both end up as an entry without a title. The coalesce keeps an existing note with a NULL title
// apart from these: it gives the empty text and is not reported as missing.
constexpr std::string_view kListSql =
    "SELECT f.id, f.kind, f.ref, f.ord,\n"
    "               CASE f.kind\n"
    "                 WHEN 'notebook' THEN (SELECT name FROM notebooks WHERE id = f.ref)\n"
    "                 WHEN 'tag' THEN (SELECT name FROM tags WHERE id = f.ref)\n"
    "                 WHEN 'search' THEN (SELECT name FROM searches WHERE id = f.ref)\n"
    "                 WHEN 'note' THEN (SELECT coalesce(title, '') FROM notes WHERE id = f.ref)\n"
    "               END\n"
    "             FROM favorites f ORDER BY f.ord, f.created, f.id";

std::unexpected<std::string> list_error(const std::string& message) {
  return std::unexpected("favorites: " + message);
}

// Integers and fractions are both read as double, so 2 and 2.0 compare equal. Each caller picks
// its own fallback for a record without a number: adding ignores it, sorting takes 0, and
// reordering treats it as needing a write.
std::optional<double> numeric_order(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("order");
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

OrderedJson favorite_list_entry_json(const FavoriteListEntry& entry) {
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? OrderedJson(*t) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  out["id"] = entry.id;
  out["kind"] = text_or_null(entry.kind);
  out["ref"] = text_or_null(entry.ref);
  out["order"] = entry.order ? OrderedJson(*entry.order) : OrderedJson(nullptr);
  out["title"] = text_or_null(entry.title);
  if (!entry.title) out["missing"] = true;
  return out;
}

std::expected<std::vector<FavoriteListEntry>, std::string> list_favorites(VaultSession& session) {
  return session.with_reader([](SqliteConnection& reader) -> std::expected<std::vector<FavoriteListEntry>, std::string> {
    auto stmt = reader.prepare(kListSql);
    if (!stmt) return list_error(stmt.error().message);
    std::vector<FavoriteListEntry> entries;
    for (;;) {
      auto row = stmt->step();
      if (!row) return list_error(row.error().message);
      if (!*row) break;
      FavoriteListEntry entry;
      auto id = stmt->column_text(0);
      if (!id) return list_error("NULL id in favorites");
      entry.id = std::move(*id);
      entry.kind = stmt->column_text(1);
      entry.ref = stmt->column_text(2);
      // The type is checked before the value is read because SQLite would silently convert text or
      // NULL to a number. An infinite value leaves `order` empty and the entry stays; a NULL or
      // text value fails the whole listing instead of dropping one row.
      switch (sqlite3_column_type(stmt->handle(), 3)) {
        case SQLITE_INTEGER: entry.order = static_cast<double>(stmt->column_int64(3)); break;
        case SQLITE_FLOAT: {
          double d = stmt->column_double(3);
          if (std::isfinite(d)) entry.order = d;
          break;
        }
        default: return list_error("ord of favorite " + entry.id + " is not a number");
      }
      entry.title = stmt->column_text(4);
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

std::expected<Json, std::string> add_favorite(VaultSession& session, std::string_view kind, std::string_view ref) {
  if (kind != "notebook" && kind != "search" && kind != "tag" && kind != "note")
    return std::unexpected("favorite_add: unknown kind " + std::string(kind));
  if (!is_record_id(ref)) return std::unexpected("favorite_add: invalid id " + std::string(ref));
  // Tags and searches skip this check. It runs before the search for duplicates, so a favorite
  // already stored for such a target is refused too, not returned.
  if ((kind == "note" && secure_note_lookup(session.vault_root, ref)) ||
      (kind == "notebook" && is_secure_notebook(session.vault_root, ref)))
    return std::unexpected(std::string("favorites are not available in encrypted notebooks"));

  std::vector<Json> records = read_meta_records(session.vault_root, RecordKind::Favorites);
  for (const Json& record : records) {
    const std::string* k = json_string_member(record, "kind");
    const std::string* r = json_string_member(record, "ref");
    if (k && r && *k == kind && *r == ref) return record;
  }
  double order = 0.0;
  if (!records.empty()) {
    // Starting at -1 makes the first number 0 when no record has a numeric order or all are below
    // -1. Orders 0, 1 and 4 give 5: gaps are not filled.
    double highest = -1.0;
    for (const Json& record : records)
      if (auto o = numeric_order(record)) highest = std::max(highest, *o);
    order = highest + 1.0;
  }
  Json favorite = Json::object();
  favorite["kind"] = kind;
  favorite["ref"] = ref;
  favorite["order"] = order;
  auto written = create_meta_record(session.vault_root, RecordKind::Favorites, std::move(favorite));
  if (!written) return written;
  // By now the record file is written, so an error from the mirror does not mean that the favorite
  // was not stored.
  if (auto mirrored = request_meta_mirror(session); !mirrored) return std::unexpected(mirrored.error());
  return written;
}

std::expected<void, std::string> remove_favorite(VaultSession& session, std::string_view id) {
  if (auto r = remove_meta_record(session.vault_root, RecordKind::Favorites, id); !r) return r;
  return request_meta_mirror(session);
}

void order_by_id_list(std::vector<Json>& records, const std::vector<std::string>& ids) {
  std::unordered_map<std::string_view, size_t> first_place;
  // emplace keeps the first index for an id listed twice. The keys are views into `ids`, which
  // must stay unchanged while the map is in use.
  for (size_t i = 0; i < ids.size(); ++i) first_place.emplace(ids[i], i);
  auto position = [&](const Json& record) {
    const std::string* id = json_string_member(record, "id");
    if (!id) return std::numeric_limits<size_t>::max();
    auto it = first_place.find(*id);
    return it == first_place.end() ? std::numeric_limits<size_t>::max() : it->second;
  };
  // With ids {c, a} and unlisted records b (order 2) and d (order 1), the result is c, a, d, b.
  // The unlisted ones share the maximum position, so their order decides; full ties keep their
  // incoming sequence.
  std::stable_sort(records.begin(), records.end(), [&](const Json& a, const Json& b) {
    size_t pa = position(a), pb = position(b);
    if (pa != pb) return pa < pb;
    return std::strong_order(numeric_order(a).value_or(0.0), numeric_order(b).value_or(0.0)) < 0;
  });
}

std::expected<void, std::string> reorder_favorites(VaultSession& session, const std::vector<std::string>& ids) {
  std::vector<Json> records = read_meta_records(session.vault_root, RecordKind::Favorites);
  // A file that holds no object is no favorite (the mirror passes it over too); numbering it would
  // fail its write on every reorder.
  std::erase_if(records, [](const Json& r) { return !r.is_object(); });
  order_by_id_list(records, ids);
  for (size_t n = 0; n < records.size(); ++n) {
    Json& record = records[n];
    // With a, b, c at 0, 1, 2 and ids {b}, the sequence becomes b, a, c: b and a are written as 0
    // and 1, while c already has 2 and is skipped. A record without a numeric order never equals
    // n, so it is always written.
    if (numeric_order(record) == static_cast<double>(n)) continue;
    record["order"] = static_cast<int64_t>(n);
    if (auto written = create_meta_record(session.vault_root, RecordKind::Favorites, std::move(record)); !written)
      return std::unexpected(written.error());
  }
  return request_meta_mirror(session);
}

}  // namespace orvik
