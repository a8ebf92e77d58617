/*
 * Rebuilds the index's notebook, tag, search and favorite tables from the vault's record files,
 * then finds and reindexes the notes that a change of names or redirects affects.
 * `mirror_meta_records` empties and refills the tables and answers the tag and notebook ids
 * concerned; `meta_note_ids` turns those into note ids. Neither opens a transaction, so the caller
 * must hold one that undoes a half-done refill. `meta_mirror_tx` supplies it and adds the reindex,
 * and `request_meta_mirror` runs that on the session's writer connection.
 */
#include "index/meta_mirror.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "index/note_rows.hpp"
#include "index/reindex.hpp"
#include "vault/meta_records.hpp"

namespace orvik {
namespace {

std::unexpected<std::string> mirror_error(std::string_view label, const SqlError& e) {
  return std::unexpected(sql_error_text(label, e));
}

// A null pointer becomes SQL NULL, which keeps an absent field apart from an empty string.
void bind_text_or_null(SqliteStatement& stmt, int index, const std::string* text) {
  if (text)
    stmt.bind_text(index, *text);
  else
    stmt.bind_null(index);
}

// Keeps first-seen order and drops empty ids, which `insert_records` does let through to the
// table.
void push_unique(std::vector<std::string>& list, const std::string& id) {
  if (!id.empty() && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// True only for an id the index already held under another name; an id seen for the first time is
// not a rename.
bool renamed(const std::unordered_map<std::string, std::string>& before, const std::string& id,
             const std::string& name) {
  auto it = before.find(id);
  return it != before.end() && it->second != name;
}

// Runs the prepared insert once per record with a text `id`; `bind` fills the other parameters.
template <typename Bind>
std::expected<void, std::string> insert_records(SqliteStatement& stmt, const char* table,
                                                const std::vector<Json>& records, Bind bind) {
  for (const Json& record : records) {
    // Entries that are not objects or have no text id are skipped without an error; a failing
    // insert ends the whole mirror.
    if (!record.is_object()) continue;
    const std::string* id = json_string_member(record, "id");
    if (!id) continue;
    // SQLite rejects bindings on a statement that has been stepped and not reset, so this comes
    // before the first bind of every round.
    stmt.reset();
    stmt.bind_text(1, *id);
    bind(stmt, record, *id);
    if (auto r = stmt.run(); !r) return mirror_error(table, r.error());
  }
  return {};
}

double order_of(const Json& record) {
  auto it = record.find("order");
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A missing value, or one `json_int64` gives nothing for, is stored as 0.
int64_t created_of(const Json& record) {
  const Json* created = json_member(record, "created");
  return created ? json_int64(*created).value_or(0) : 0;
}

}  // namespace

std::expected<MirrorChanges, std::string> mirror_meta_records(SqliteConnection& conn, const Path& vault) {
  // Must run before the deletes below: these maps hold the old names and redirects, and without
  // them nothing would count as renamed.
  auto before = load_index_name_maps(conn);
  if (!before) return std::unexpected(before.error());

  // A table name cannot be a bound parameter, hence the concatenation of fixed names. Emptying the
  // tables first is what makes records gone from the vault disappear from the index.
  for (const char* table : {"notebooks", "tags", "searches", "favorites"})
    if (auto r = conn.exec(std::string("DELETE FROM ") + table); !r) return mirror_error(table, r.error());

  MirrorChanges changes;
  auto notebook_stmt = conn.prepare("INSERT OR REPLACE INTO notebooks(id,name,stack) VALUES(?,?,?)");
  if (!notebook_stmt) return mirror_error("notebooks", notebook_stmt.error());
  auto wrote_notebooks = insert_records(
      *notebook_stmt, "notebooks", read_meta_records(vault, RecordKind::Notebooks),
      [&](SqliteStatement& s, const Json& r, const std::string& id) {
        const std::string* name = json_string_member(r, "name");
        s.bind_text(2, name ? std::string_view(*name) : std::string_view());
        bind_text_or_null(s, 3, json_string_member(r, "stack"));
        // A missing name compares as an empty string, so going from "Work" to no name counts as a
        // rename.
        if (renamed(before->notebook_names, id, name ? *name : std::string())) push_unique(changes.notebooks, id);
      });
  if (!wrote_notebooks) return std::unexpected(wrote_notebooks.error());

  auto tag_stmt = conn.prepare("INSERT OR REPLACE INTO tags(id,name,parent,synonyms) VALUES(?,?,?,?)");
  if (!tag_stmt) return mirror_error("tags", tag_stmt.error());
  auto tags = read_meta_records(vault, RecordKind::Tags);
  // Order matters: the first statement needs `tag_redirect_rows` to tell which `note_tags` rows
  // came from a redirect, so that table is emptied after it.
  for (const char* sql :
       {"DELETE FROM note_tags WHERE EXISTS (SELECT 1 FROM tag_redirect_rows v WHERE v.note_id=note_tags.note_id "
        "AND v.tag_id=note_tags.tag_id)",
        "DELETE FROM tag_redirect_rows", "DELETE FROM tag_redirects"})
    if (auto r = conn.exec(sql); !r) return mirror_error("tag_redirects", r.error());
  // The notes of a removed redirect lose the tag rows it gave them, so both ends count as changed.
  for (const auto& [from, into] : before->tag_redirects) {
    push_unique(changes.tags, from);
    push_unique(changes.tags, into);
  }
  auto wrote_tags = insert_records(
      *tag_stmt, "tags", tags,
      [&](SqliteStatement& s, const Json& r, const std::string& id) {
        const std::string* name = json_string_member(r, "name");
        s.bind_text(2, name ? std::string_view(*name) : std::string_view());
        bind_text_or_null(s, 3, json_string_member(r, "parent"));
        auto syn = r.find("synonyms");
        // Without the field the column gets "[]". The `replace` handler below writes U+FFFD for
        // invalid UTF-8, where the default handler would throw out of the mirror.
        Json synonyms = syn != r.end() ? *syn : Json::array();
        s.bind_text(4, synonyms.dump(-1, ' ', false, Json::error_handler_t::replace));
        if (renamed(before->tag_names, id, name ? *name : std::string())) push_unique(changes.tags, id);
      });
  if (!wrote_tags) return std::unexpected(wrote_tags.error());

  auto search_stmt = conn.prepare("INSERT OR REPLACE INTO searches(id,name,query) VALUES(?,?,?)");
  if (!search_stmt) return mirror_error("searches", search_stmt.error());
  auto wrote_searches = insert_records(
      *search_stmt, "searches", read_meta_records(vault, RecordKind::Searches), [](SqliteStatement& s, const Json& r, const std::string&) {
        bind_text_or_null(s, 2, json_string_member(r, "name"));
        bind_text_or_null(s, 3, json_string_member(r, "query"));
      });
  if (!wrote_searches) return std::unexpected(wrote_searches.error());

  auto favorite_stmt = conn.prepare("INSERT OR REPLACE INTO favorites(id,kind,ref,ord,created) VALUES(?,?,?,?,?)");
  if (!favorite_stmt) return mirror_error("favorites", favorite_stmt.error());
  auto wrote_favorites = insert_records(
      *favorite_stmt, "favorites", read_meta_records(vault, RecordKind::Favorites), [](SqliteStatement& s, const Json& r, const std::string&) {
        bind_text_or_null(s, 2, json_string_member(r, "kind"));
        bind_text_or_null(s, 3, json_string_member(r, "ref"));
        s.bind_double(4, order_of(r));
        s.bind_int64(5, created_of(r));
      });
  if (!wrote_favorites) return std::unexpected(wrote_favorites.error());
  return changes;
}

std::expected<std::unordered_set<std::string>, std::string> meta_note_ids(SqliteConnection& conn,
                                                                          const std::vector<std::string>& tag_ids,
                                                                          const std::vector<std::string>& notebook_ids) {
  // A set, because a note with two changed tags, or with a changed tag in a changed notebook, is
  // found more than once.
  std::unordered_set<std::string> ids;
  auto collect = [&](const char* sql, const std::vector<std::string>& keys) -> std::expected<void, std::string> {
    for (const auto& key : keys) {
      auto stmt = conn.cached(sql);
      if (!stmt) return mirror_error("meta ids", stmt.error());
      (*stmt)->bind_text(1, key);
      for (;;) {
        auto row = (*stmt)->step();
        if (!row) return mirror_error("meta ids", row.error());
        if (!*row) break;
        if (auto id = (*stmt)->column_text(0)) ids.insert(std::move(*id));
      }
    }
    return {};
  };
  if (auto r = collect("SELECT note_id FROM note_tags WHERE tag_id=?", tag_ids); !r) return std::unexpected(r.error());
  if (auto r = collect("SELECT id FROM notes WHERE notebook=?", notebook_ids); !r) return std::unexpected(r.error());
  return ids;
}

std::expected<void, std::string> meta_mirror_tx(SqliteConnection& conn, const Path& vault) {
  auto tx = SqliteTransaction::begin(conn, /*immediate=*/false);
  if (!tx) return mirror_error("begin", tx.error());
  // Every early return below drops `tx`, which rolls back whatever the mirror wrote.
  auto changes = mirror_meta_records(conn, vault);
  if (!changes) return std::unexpected(changes.error());
  auto note_ids = meta_note_ids(conn, changes->tags, changes->notebooks);
  if (!note_ids) return std::unexpected(note_ids.error());

  // The set has no defined order; sorting makes the reindex order the same for the same ids.
  std::vector<std::string> sorted(note_ids->begin(), note_ids->end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<NoteFileEntry> entries;
  for (const auto& id : sorted) {
    auto dir = note_dir(vault, id);
    // Ids without a folder or a file entry are passed over, and their existing note rows are not
    // rewritten.
    if (!dir) continue;
    if (auto entry = note_file_entry(*dir / "note.json", id)) entries.push_back(std::move(*entry));
  }
  IndexBatch batch;
  auto counts = reindex_notes_parallel(conn, vault, entries, ProgressSink(), batch, /*check_new=*/false);
  if (!counts) return std::unexpected(counts.error());
  if (auto r = tx->commit(); !r) return mirror_error("commit", r.error());
  // Runs only after the commit, so a rolled-back mirror never passes on its batch.
  finish_index_batch(vault, batch, conn);
  return {};
}

std::expected<void, std::string> request_meta_mirror(VaultSession& session) {
  return session.with_writer([&session](SqliteConnection& writer) { return meta_mirror_tx(writer, session.vault_root); });
}

}  // namespace orvik
