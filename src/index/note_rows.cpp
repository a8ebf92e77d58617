/*
 * Replaces a note's rows across the index tables and keeps its full-text row under the same rowid
 * as its `notes` row. Name maps are loaded first, for whole tables or just for a few notes,
 * because the full-text row stores tag and notebook names rather than ids. NoteRowsBatch::add then
 * removes the old rows, inserts the new ones and holds the search text in memory, and flush()
 * swaps the full-text rows. Failures come back as labelled text with earlier statements left in
 * place, so undoing a half-written note is up to the caller's transaction.
 */
#include "index/note_rows.hpp"

#include <algorithm>
#include <vector>

#include "index/attach_rows.hpp"
#include "index/fts_tokens.hpp"
#include "index/rebuild_registry.hpp"

namespace orvik {
namespace {

// The order of these twenty columns is matched by the bind numbers in NoteRowsBatch::add, so a
// column added here shifts them there. No rowid is given: SQLite picks it, and add() reads it
// back.
constexpr const char* kInsertNote =
    "INSERT INTO notes(id,rel_path,mtime,size,title,notebook,created,updated,deleted_at,\n"
    "           source_url,source_kind,mimes,has_todo,todo_done,todo_open,has_encrypted,snippet,thumb,pinned,locked)\n"
    "         VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The rowid is given explicitly, as that of the note's `notes` row. It is the one way
// delete_text_row later finds this row again.
constexpr const char* kInsertFts =
    "INSERT INTO notes_fts(rowid,note_id,title,body,tags,notebook,ocr,url) VALUES(?,?,?,?,?,?,?,?)";

std::unexpected<std::string> rows_error(std::string_view label, const SqlError& e) {
  return std::unexpected(sql_error_text(label, e));
}

// Runs a cached statement that takes (a, b).
std::expected<void, std::string> run_pair(SqliteConnection& conn, const char* sql, std::string_view label,
                                          std::string_view a, std::string_view b) {
  auto stmt = conn.cached(sql);
  if (!stmt) return rows_error(label, stmt.error());
  (*stmt)->bind_text(1, a).bind_text(2, b);
  if (auto r = (*stmt)->run(); !r) return rows_error(label, r.error());
  return {};
}

// As run_pair, for one parameter. The deletes below go through it, and one that matches no row
// still succeeds.
std::expected<void, std::string> run_one(SqliteConnection& conn, const char* sql, std::string_view label,
                                         std::string_view a) {
  auto stmt = conn.cached(sql);
  if (!stmt) return rows_error(label, stmt.error());
  (*stmt)->bind_text(1, a);
  if (auto r = (*stmt)->run(); !r) return rows_error(label, r.error());
  return {};
}

// The note's tags after redirects: a tag redirected to the empty target is dropped, one redirected
// elsewhere is replaced; first occurrences kept.
std::vector<std::string> resolve_tags(const std::vector<std::string>& tags, const IndexNameMaps& maps) {
  // Redirects are followed one step only: with a -> b and b -> c, a note tagged a gets b. For tags
  // a, b, c with a -> c and b -> empty, a becomes c, b is dropped, and the c that follows is
  // already there, so the result is just c.
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    // Points into the note's tags or the map, so a name is copied only when it is kept.
    const std::string* resolved = &tag;
    if (!maps.tag_redirects.empty()) {
      auto it = maps.tag_redirects.find(tag);
      if (it != maps.tag_redirects.end()) {
        if (it->second.empty()) continue;
        resolved = &it->second;
      }
    }
    if (std::find(out.begin(), out.end(), *resolved) == out.end()) out.push_back(*resolved);
  }
  return out;
}

// An id without a name is skipped and leaves no extra space: t1, t2, t3 with names "Work" for t1
// and "Home" for t3 give "Work Home".
std::string join_names(const std::vector<std::string>& ids, const std::unordered_map<std::string, std::string>& names) {
  std::string out;
  for (const auto& id : ids) {
    auto it = names.find(id);
    if (it == names.end()) continue;
    if (!out.empty()) out.push_back(' ');
    out += it->second;
  }
  return out;
}

// PDF texts come first, then image texts, one per line break. A blob that yields no text is passed
// over and does not fail the note.
std::string attachment_texts(SqliteConnection& conn, const NoteIndexFields& f) {
  std::string out;
  auto add = [&](const std::vector<std::string>& shas) {
    for (const auto& sha : shas) {
      auto text = blob_text_of(conn, sha);
      if (!text || text->empty()) continue;
      if (!out.empty()) out.push_back('\n');
      out += *text;
    }
  };
  add(f.pdf_shas);
  add(f.image_shas);
  return out;
}

// Checks first so that text without ё or Ё is not copied. Otherwise "Ёлка" is stored as "Елка".
void bind_search_text(SqliteStatement& stmt, int index, const std::string& text) {
  if (needs_search_normalization(text))
    stmt.bind_text(index, normalize_search_text(text));
  else
    stmt.bind_text(index, text);
}

}  // namespace

std::expected<IndexNameMaps, std::string> load_index_name_maps(SqliteConnection& conn) {
  IndexNameMaps maps;
  auto load = [&](const char* sql, std::unordered_map<std::string, std::string>& into) -> std::expected<void, std::string> {
    auto stmt = conn.cached(sql);
    if (!stmt) return rows_error("meta", stmt.error());
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return rows_error("meta", row.error());
      if (!*row) return {};
      // Only a text key names anything; rows with other keys are passed over.
      if (sqlite3_column_type((*stmt)->handle(), 0) != SQLITE_TEXT) continue;
      auto key = (*stmt)->column_text(0);
      if (!key) continue;
      // A NULL second column becomes an empty string. For a name that adds no text, but for a
      // redirect it reads as the empty target, and resolve_tags drops the tag.
      into.insert_or_assign(std::move(*key), (*stmt)->column_text(1).value_or(std::string()));
    }
  };
  if (auto r = load("SELECT id, name FROM tags", maps.tag_names); !r) return std::unexpected(r.error());
  if (auto r = load("SELECT id, name FROM notebooks", maps.notebook_names); !r) return std::unexpected(r.error());
  if (auto r = load("SELECT from_id, into_id FROM tag_redirects", maps.tag_redirects); !r)
    return std::unexpected(r.error());
  return maps;
}

std::expected<IndexNameMaps, std::string> load_index_names_of(SqliteConnection& conn,
                                                              const std::vector<const NoteIndexFields*>& notes) {
  IndexNameMaps maps;
  // One key's row into `into`, as the whole table's load would have put it there.
  auto lookup = [&](const char* sql, const std::string& key,
                    std::unordered_map<std::string, std::string>& into) -> std::expected<void, std::string> {
    // Notes sharing a tag or notebook read it once. An id that was not found is not remembered, so
    // it is asked for again.
    if (into.contains(key)) return {};
    auto stmt = conn.cached(sql);
    if (!stmt) return rows_error("meta", stmt.error());
    (*stmt)->bind_text(1, key);
    auto row = (*stmt)->step();
    if (!row) return rows_error("meta", row.error());
    // A missing row adds no entry, so later lookups treat the id as unknown instead of as one with
    // an empty name.
    if (*row) into.emplace(key, (*stmt)->column_text(0).value_or(std::string()));
    return {};
  };
  for (const NoteIndexFields* f : notes) {
    // Redirects must be in the map before resolve_tags runs below. For a tag a redirected to c, it
    // is the name of c that gets loaded, not that of a.
    for (const auto& tag : f->tags) {
      if (auto r = lookup("SELECT into_id FROM tag_redirects WHERE from_id=?", tag, maps.tag_redirects); !r)
        return std::unexpected(r.error());
    }
    for (const auto& tag : resolve_tags(f->tags, maps)) {
      if (auto r = lookup("SELECT name FROM tags WHERE id=?", tag, maps.tag_names); !r) return std::unexpected(r.error());
    }
    if (f->notebook) {
      if (auto r = lookup("SELECT name FROM notebooks WHERE id=?", *f->notebook, maps.notebook_names); !r)
        return std::unexpected(r.error());
    }
  }
  return maps;
}

namespace {

// Removes the note's rows but its full-text row, whose rowid it answers (nothing without a row).
std::expected<std::optional<int64_t>, std::string> delete_rows_but_text(SqliteConnection& conn,
                                                                        std::string_view note_id) {
  // Comes before the lookup, so a note that has no row yet is recorded too. add() also passes
  // through here, which covers writes as well as removals.
  record_rebuild_change(conn, note_id);

  // Read before the `notes` row goes, since afterwards nothing links the note id to its full-text
  // row.
  std::optional<int64_t> rowid;
  {
    auto stmt = conn.cached("SELECT rowid FROM notes WHERE id=?");
    if (!stmt) return rows_error("select rowid", stmt.error());
    (*stmt)->bind_text(1, note_id);
    auto row = (*stmt)->step();
    if (!row) return rows_error("select rowid", row.error());
    if (*row) rowid = (*stmt)->column_int64(0);
  }

  // The side tables are cleared even when no `notes` row was found, so leftovers under this id do
  // not mix with newly written rows.
  if (auto r = run_one(conn, "DELETE FROM note_tags WHERE note_id=?", "delete note_tags", note_id); !r)
    return std::unexpected(r.error());
  if (auto r = run_one(conn, "DELETE FROM tag_redirect_rows WHERE note_id=?", "delete tag_redirect_rows", note_id); !r)
    return std::unexpected(r.error());
  if (auto r = run_one(conn, "DELETE FROM note_links WHERE src=?", "delete note_links", note_id); !r)
    return std::unexpected(r.error());
  if (auto r = run_one(conn, "DELETE FROM note_blobs WHERE note_id=?", "delete note_blobs", note_id); !r)
    return std::unexpected(r.error());
  if (!rowid) return rowid;

  auto stmt = conn.cached("DELETE FROM notes WHERE rowid=?");
  if (!stmt) return rows_error("delete note", stmt.error());
  (*stmt)->bind_int64(1, *rowid);
  if (auto r = (*stmt)->run(); !r) return rows_error("delete note", r.error());
  return rowid;
}

// By rowid: the contentless full-text table cannot be searched by note_id.
std::expected<void, std::string> delete_text_row(SqliteConnection& conn, int64_t rowid) {
  auto stmt = conn.cached("DELETE FROM notes_fts WHERE rowid=?");
  if (!stmt) return rows_error("delete fts", stmt.error());
  (*stmt)->bind_int64(1, rowid);
  if (auto r = (*stmt)->run(); !r) return rows_error("delete fts", r.error());
  return {};
}

}  // namespace

std::expected<bool, std::string> delete_note_rows(SqliteConnection& conn, std::string_view note_id) {
  // An error and an empty rowid are different answers: the first fails the call, the second means
  // there was no note. If a batch still held this note's text, the delete below would find
  // nothing, and a later flush() would write a full-text row with no note behind it.
  auto rowid = delete_rows_but_text(conn, note_id);
  if (!rowid) return std::unexpected(rowid.error());
  if (!*rowid) return false;
  if (auto r = delete_text_row(conn, **rowid); !r) return std::unexpected(r.error());
  return true;
}

std::expected<void, std::string> NoteRowsBatch::add(const NoteIndexFields& f, std::optional<std::string_view> rel_path,
                                                   int64_t mtime, int64_t size) {
  // Without this flush, one batch could hold two texts for the same note. With the first at rowid
  // 7, the second add would queue 7 for deletion, and flush(), which deletes before it inserts,
  // would remove nothing and then write the outdated text.
  if (held_ids_.contains(f.id))
    if (auto r = flush(); !r) return r;
  auto replaced = delete_rows_but_text(conn_, f.id);
  if (!replaced) return std::unexpected(replaced.error());
  // The old text stays searchable until flush() removes it by this rowid.
  if (*replaced) held_deletes_.push_back(**replaced);

  int64_t rowid = 0;
  {
    auto stmt = conn_.cached(kInsertNote);
    if (!stmt) return rows_error("insert note", stmt.error());
    SqliteStatement& s = **stmt;
    s.bind_text(1, f.id);
    if (rel_path)
      s.bind_text(2, *rel_path);
    else
      s.bind_null(2);
    s.bind_int64(3, mtime)
        .bind_int64(4, size)
        .bind_text(5, f.title)
        .bind_opt_text(6, f.notebook)
        .bind_opt_int64(7, f.created)
        .bind_opt_int64(8, f.updated)
        .bind_opt_int64(9, f.deleted_at)
        .bind_opt_text(10, f.source_url)
        .bind_opt_text(11, f.source_kind)
        .bind_text(12, f.mimes)
        .bind_int64(13, f.has_todo ? 1 : 0)
        .bind_int64(14, f.todo_done)
        .bind_int64(15, f.todo_open)
        .bind_int64(16, f.has_encrypted ? 1 : 0)
        .bind_text(17, f.snippet)
        .bind_opt_text(18, f.thumb)
        .bind_int64(19, f.pinned ? 1 : 0)
        .bind_int64(20, f.locked ? 1 : 0);
    if (auto r = s.run(); !r) return rows_error("insert note", r.error());
    // Must directly follow the insert: the inserts below can change the connection's last rowid,
    // and the text would then be stored under the wrong number.
    rowid = conn_.last_insert_rowid();
  }

  for (const auto& link : f.links) {
    // A link from a note to itself is not stored.
    if (link == f.id) continue;
    if (auto r = run_pair(conn_, "INSERT OR IGNORE INTO note_links(src, dst) VALUES(?,?)", "insert note_links", f.id, link);
        !r)
      return r;
  }

  // A locked note refers to no attachment, so their extracted text counts as unreferenced.
  if (!f.locked) {
    for (const auto* shas : {&f.image_shas, &f.pdf_shas})
      for (const auto& sha : *shas)
        if (auto r = run_pair(conn_, "INSERT OR IGNORE INTO note_blobs(note_id, sha) VALUES(?,?)", "insert note_blobs", f.id, sha);
            !r)
          return r;
  }

  std::vector<std::string> resolved = resolve_tags(f.tags, maps_);
  // Names and attachment text are copied now, not at flush(), so text extracted for a blob in
  // between does not reach this row.
  HeldText held{&f, rowid, join_names(resolved, maps_.tag_names), {}, attachment_texts(conn_, f)};
  // A notebook without a known name leaves the searchable name empty, while the `notes` row still
  // keeps its id.
  if (f.notebook)
    if (auto it = maps_.notebook_names.find(*f.notebook); it != maps_.notebook_names.end()) held.notebook = it->second;

  {
    auto stmt = conn_.cached("INSERT OR IGNORE INTO note_tags(note_id,tag_id) VALUES(?,?)");
    if (!stmt) return rows_error("tags", stmt.error());
    // Stores the ids as the note carries them, before redirects. One statement serves the whole
    // loop, hence the reset: SQLite refuses new bindings on a statement that was stepped and not
    // reset.
    for (const auto& tag : f.tags) {
      (*stmt)->reset();
      (*stmt)->bind_text(1, f.id).bind_text(2, tag);
      if (auto r = (*stmt)->run(); !r) return rows_error("insert note_tags", r.error());
    }
  }

  // Tag ids the note carries only through a redirect; the metadata mirror keeps note_tags in step
  // with the redirects through them.
  for (const auto& tag : resolved) {
    // For tags a, c, d with a -> c and d -> e, the resolved list is c, e. The note carries c
    // itself, so only e gets a row here.
    if (std::find(f.tags.begin(), f.tags.end(), tag) != f.tags.end()) continue;
    if (auto r = run_pair(conn_, "INSERT OR IGNORE INTO tag_redirect_rows(note_id, tag_id) VALUES(?,?)",
                          "insert tag_redirect_rows", f.id, tag);
        !r)
      return r;
  }

  // Reached only once the other rows are in. A failed add() may already have deleted the old rows
  // and queued their text for removal, so its transaction should not be committed.
  held_.push_back(std::move(held));
  // The set keeps a view of the id and the held entry a pointer to the fields, so the fields must
  // not move either, as they would in a vector that grows.
  held_ids_.insert(f.id);
  return {};
}

std::expected<void, std::string> NoteRowsBatch::flush() {
  // The batch is emptied before anything is written. After an error, a second flush() does not
  // retry the lost rows, so the transaction has to be rolled back.
  std::vector<HeldText> held = std::move(held_);
  std::vector<int64_t> deletes = std::move(held_deletes_);
  held_.clear();
  held_deletes_.clear();
  held_ids_.clear();
  // The replaced rows go first: a new row may have taken the rowid of one it replaced.
  for (int64_t rowid : deletes)
    if (auto r = delete_text_row(conn_, rowid); !r) return r;
  if (held.empty()) return {};
  auto stmt = conn_.cached(kInsertFts);
  if (!stmt) return rows_error("insert fts", stmt.error());
  SqliteStatement& s = **stmt;
  for (const HeldText& h : held) {
    const NoteIndexFields& f = *h.fields;
    s.reset();
    s.bind_int64(1, h.rowid).bind_text(2, f.id);
    bind_search_text(s, 3, f.title);
    // A body marked as folded is bound as it is, which spares scanning a long text again.
    if (f.text_folded)
      s.bind_text(4, f.text);
    else
      bind_search_text(s, 4, f.text);
    bind_search_text(s, 5, h.tags);
    bind_search_text(s, 6, h.notebook);
    bind_search_text(s, 7, h.ocr);
    s.bind_text(8, f.source_url ? std::string_view(*f.source_url) : std::string_view());
    // Named so that it lives through the run() below; a temporary would be gone before the row is
    // written. It gets null when the note brings no tokens.
    const HandedTokens handed(f.text, f.text_tokens ? &*f.text_tokens : nullptr);
    if (auto r = s.run(); !r) return rows_error("insert fts", r.error());
  }
  return {};
}

std::expected<void, std::string> insert_note_rows(SqliteConnection& conn, const NoteIndexFields& f,
                                                  std::optional<std::string_view> rel_path, int64_t mtime,
                                                  int64_t size, const IndexNameMaps& maps) {
  // A batch of one, flushed at once, so the fields and maps need to live only for this call. If
  // add() fails, the held text is discarded with the batch.
  NoteRowsBatch batch(conn, maps);
  if (auto r = batch.add(f, rel_path, mtime, size); !r) return r;
  return batch.flush();
}

}  // namespace orvik
