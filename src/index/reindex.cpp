#include "index/reindex.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "index/attach_rows.hpp"
#include "index/fts_tokens.hpp"
#include "index/note_rows.hpp"
#include "index/note_text.hpp"
#include "index/open.hpp"
#include "index/schema.hpp"
#include "util/diag.hpp"
#include "util/parallel.hpp"

namespace orvik {
namespace {

constexpr int kBusyTimeoutMs = 10000;
// Merges the full-text table into one segment without the entries deleted from it, their pages
// overwritten as they are freed.
constexpr const char* kMergeFtsSql =
    "PRAGMA secure_delete=ON; INSERT INTO notes_fts(notes_fts) VALUES('optimize');";
// Up to this many notes, the names their rows need are read by key rather than by whole tables.
constexpr size_t kNamesByKeyNotes = 16;
// Above this many notes, their files are looked up on the pool.
constexpr size_t kLookUpOnPoolNotes = 16;

std::unexpected<std::string> reindex_error(std::string_view label, const SqlError& e) {
  return std::unexpected(sql_error_text(label, e));
}

// One note turned into its index fields: from `record`, the record its writer just wrote to the
// entry's file, or else read from the file; the read's error text when that fails. With `tokenize`,
// the fields carry the full-text tokens of the note's text too.
std::expected<NoteIndexFields, std::string> parse_entry(const Path& vault, const NoteFileEntry& entry,
                                                        const Json* record, bool tokenize) {
  NoteIndexFields fields;
  if (record) {
    fields = doc_to_text(*record);
  } else {
    auto json = read_json_file(vault / entry.rel_path);
    if (!json) return std::unexpected(json.error());
    fields = doc_to_text(*json);
  }
  if (fields.id != entry.id) {
    // The folder names the note; a record claiming another id is indexed under its folder's.
    if (!fields.id.empty())
      diag("[index]", entry.rel_path + ": id в файле " + fields.id + " не совпадает с каталогом");
    fields.id = entry.id;
  }
  if (needs_search_normalization(fields.text)) fields.text = normalize_search_text(std::move(fields.text));
  fields.text_folded = true;
  if (tokenize) fields.text_tokens = tokenize_for_index(fields.text);
  return fields;
}

// The `locked` flag the index holds for a note; nothing when it has no row.
std::expected<std::optional<int64_t>, std::string> indexed_locked_flag(SqliteConnection& conn, const std::string& id) {
  auto stmt = conn.cached("SELECT locked FROM notes WHERE id=?");
  if (!stmt) return reindex_error("locked", stmt.error());
  (*stmt)->bind_text(1, id);
  auto row = (*stmt)->step();
  if (!row) return reindex_error("locked", row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>((*stmt)->column_int64(0));
}

std::expected<std::vector<std::string>, std::string> note_blob_names(SqliteConnection& conn, const std::string& id) {
  std::vector<std::string> names;
  auto stmt = conn.cached("SELECT sha FROM note_blobs WHERE note_id=?");
  if (!stmt) return reindex_error("note_blobs", stmt.error());
  (*stmt)->bind_text(1, id);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return reindex_error("note_blobs", row.error());
    if (!*row) break;
    if (auto sha = (*stmt)->column_text(0)) names.push_back(std::move(*sha));
  }
  return names;
}

// Whether the index has no file row for the note yet.
std::expected<bool, std::string> is_new_here(SqliteConnection& conn, const std::string& id) {
  auto stmt = conn.cached("SELECT 1 FROM notes WHERE id=? AND rel_path IS NOT NULL");
  if (!stmt) return reindex_error("new_here", stmt.error());
  (*stmt)->bind_text(1, id);
  auto row = (*stmt)->step();
  if (!row) return reindex_error("new_here", row.error());
  return !*row;
}

// A note found sealed in its file that the index still has unlocked: its attachments stop
// counting as referenced, and the prune thread is asked for a pass.
std::expected<void, std::string> note_newly_sealed(SqliteConnection& conn, const std::string& id, IndexBatch& batch,
                                                   std::vector<std::string>& orphan_candidates) {
  auto flag = indexed_locked_flag(conn, id);
  if (!flag) return std::unexpected(flag.error());
  if (!*flag || **flag != 0) return {};
  ++batch.newly_locked;
  if (auto stamp = mark_prune_pending(conn); !stamp) return std::unexpected(stamp.error());
  auto ready = attach_meta_get(conn, "note_blobs_ready");
  if (ready == "1") {
    auto names = note_blob_names(conn, id);
    if (!names) return std::unexpected(names.error());
    for (auto& name : *names) orphan_candidates.push_back(std::move(name));
  }
  return {};
}

// The notes of a reindex, read and parsed on the pool from a thread of its own, a piece at a time
// and at most one chunk ahead of the rows: a chunk's first rows are written while its later notes are
// still parsed, and no more than two chunks' fields are held. Without a thread to spare (or for a
// few notes), each chunk is parsed when its first note is asked for.
class ParseAhead {
 public:
  using Parsed = std::expected<NoteIndexFields, std::string>;

  // A save's one note does not ask the pool's width (a look at the system's cores each time).
  ParseAhead(size_t total, std::function<Parsed(size_t)> parse)
      : total_(total),
        piece_(total <= kMinPiece ? kMinPiece : std::max(kMinPiece, parallel_width() * 4)),
        parse_(std::move(parse)) {
    if (total_ <= piece_) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // Stops after the piece under way; nothing it reads may go before.
  ~ParseAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Entry k's fields, once parsed. Entries are asked for in order, and k's chunk is not released.
  Parsed& at(size_t k) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
      if (parsed_ <= k) {
        lock.unlock();
        fill(k / kReindexChunk);
        lock.lock();
      }
    } else {
      wake_.wait(lock, [&] { return parsed_ > k; });
    }
    return buffers_[(k / kReindexChunk) % 2][k % kReindexChunk];
  }

  // The rows of every entry before `end` (a chunk's end) are written: their fields may go.
  void release(size_t end) {
    {
      std::lock_guard lock(mutex_);
      released_ = end;
    }
    wake_.notify_all();
  }

 private:
  void fill(size_t chunk) {
    const size_t start = chunk * kReindexChunk;
    const size_t count = std::min(kReindexChunk, total_ - start);
    std::vector<Parsed>& out = buffers_[chunk % 2];
    out.clear();
    out.resize(count);
    for (size_t from = 0; from < count; from += piece_) {
      const size_t n = std::min(piece_, count - from);
      if (n == 1) {
        // One note (a writer's save) is not worth handing to the pool.
        out[from] = parse_(start + from);
      } else {
        parallel_for(n, [&](size_t i) { out[from + i] = parse_(start + from + i); });
      }
      {
        std::lock_guard lock(mutex_);
        parsed_ = start + from + n;
        if (stop_) return;
      }
      wake_.notify_all();
    }
  }

  void run() {
    for (size_t chunk = 0; chunk * kReindexChunk < total_; ++chunk) {
      {
        // The chunk's buffer held the one two chunks back, whose rows must be written first.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || released_ + kReindexChunk >= chunk * kReindexChunk; });
        if (stop_) return;
      }
      fill(chunk);
    }
  }

  static constexpr size_t kMinPiece = 8;
  const size_t total_;
  const size_t piece_;
  const std::function<Parsed(size_t)> parse_;
  std::vector<Parsed> buffers_[2];
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t parsed_ = 0;    // entries parsed, from the first
  size_t released_ = 0;  // entries whose rows are written, from the first
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<ReindexCounts, std::string> reindex_notes_parallel(SqliteConnection& conn, const Path& vault,
                                                                 const std::vector<NoteFileEntry>& entries,
                                                                 const ProgressSink& progress, IndexBatch& batch,
                                                                 bool check_new, const std::vector<const Json*>& records) {
  std::optional<int64_t> watermark;
  auto sink = find_attach_sink(vault);
  if (sink) watermark = sink->watermark();

  const uint64_t total = entries.size();
  auto report = [&](uint64_t done) {
    if (progress) progress(done, total);
  };
  report(0);

  ReindexCounts counts;
  std::vector<std::string> orphan_candidates;
  auto record_of = [&](size_t k) { return k < records.size() ? records[k] : nullptr; };
  // Many notes are parsed on the pool, their text's tokens with them, off the writer's thread.
  const bool tokenize = entries.size() > kNamesByKeyNotes;
  ParseAhead parses(entries.size(),
                    [&](size_t k) { return parse_entry(vault, entries[k], record_of(k), tokenize); });
  // A few notes (a save) need only their own tags' and notebook's names; many, the whole tables.
  std::expected<IndexNameMaps, std::string> maps;
  if (entries.size() <= kNamesByKeyNotes) {
    std::vector<const NoteIndexFields*> fields;
    for (size_t k = 0; k < entries.size(); ++k)
      if (auto& parsed = parses.at(k)) fields.push_back(&*parsed);
    maps = load_index_names_of(conn, fields);
  } else {
    maps = load_index_name_maps(conn);
  }
  if (!maps) return std::unexpected(maps.error());
  for (size_t start = 0; start < entries.size(); start += kReindexChunk) {
    const size_t count = std::min(kReindexChunk, entries.size() - start);
    NoteRowsBatch rows(conn, *maps);
    for (size_t i = 0; i < count; ++i) {
      const NoteFileEntry& entry = entries[start + i];
      const auto& parsed = parses.at(start + i);
      if (!parsed) {
        diag("[index]", parsed.error());
        ++counts.failed;
        continue;
      }
      const NoteIndexFields& fields = *parsed;
      if (fields.locked)
        if (auto r = note_newly_sealed(conn, fields.id, batch, orphan_candidates); !r) return std::unexpected(r.error());
      bool is_new = false;
      if (check_new && watermark) {
        auto fresh = is_new_here(conn, fields.id);
        if (!fresh) return std::unexpected(fresh.error());
        is_new = *fresh;
      }
      if (auto r = rows.add(fields, entry.rel_path, entry.mtime, static_cast<int64_t>(entry.size)); !r)
        return std::unexpected(r.error());
      if (watermark) sink->collect_items(conn, fields, *watermark, is_new, batch.pending);
      ++counts.indexed;
    }
    if (auto r = rows.flush(); !r) return std::unexpected(r.error());
    report(start + count);
    parses.release(start + count);
  }

  if (!orphan_candidates.empty()) {
    std::sort(orphan_candidates.begin(), orphan_candidates.end());
    orphan_candidates.erase(std::unique(orphan_candidates.begin(), orphan_candidates.end()), orphan_candidates.end());
    batch.orphan_text_deleted += delete_orphan_blob_text(conn, orphan_candidates);
  }
  return counts;
}

std::expected<uint64_t, std::string> index_notes_tx(SqliteConnection& conn, const Path& vault,
                                                    const std::vector<std::string>& ids, IndexBatch& batch,
                                                    const std::vector<const Json*>& records) {
  auto tx = SqliteTransaction::begin(conn, /*immediate=*/false);
  if (!tx) return reindex_error("begin", tx.error());
  // Every early return drops `tx`, which rolls the batch back.
  // Each note's file is looked up with a few system calls (its folders checked on the way): a batch
  // of many is looked up on the pool, and the writer does not wait for them one after the other.
  std::vector<std::optional<NoteFileEntry>> found(ids.size());
  auto look_up = [&](size_t i) {
    if (auto dir = note_dir(vault, ids[i])) found[i] = note_file_entry(*dir / "note.json", ids[i]);
  };
  if (ids.size() > kLookUpOnPoolNotes) {
    parallel_for(ids.size(), look_up);
  } else {
    for (size_t i = 0; i < ids.size(); ++i) look_up(i);
  }
  std::vector<NoteFileEntry> entries;
  std::vector<const Json*> entry_records;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    std::optional<NoteFileEntry>& entry = found[i];
    if (!entry) {
      // Gone, not a regular file, or an id no file could have: whatever rows it has go.
      if (auto r = delete_note_rows(conn, id); !r) return std::unexpected(r.error());
      continue;
    }
    entries.push_back(std::move(*entry));
    entry_records.push_back(i < records.size() ? records[i] : nullptr);
  }
  auto counts =
      reindex_notes_parallel(conn, vault, entries, ProgressSink(), batch, /*check_new=*/true, entry_records);
  if (!counts) return std::unexpected(counts.error());
  if (auto r = tx->commit(); !r) return reindex_error("commit", r.error());
  return counts->failed;
}

std::expected<void, std::string> reindex_notes(SqliteConnection& conn, const Path& vault,
                                               const std::vector<std::string>& ids,
                                               const std::vector<const Json*>& records) {
  IndexBatch batch;
  auto failed = index_notes_tx(conn, vault, ids, batch, records);
  if (!failed) return std::unexpected(failed.error());
  finish_index_batch(vault, batch, conn);
  if (*failed > 0) return std::unexpected("failed to index " + std::to_string(*failed) + " notes");
  return {};
}

std::expected<void, std::string> reindex_session_notes(VaultSession& session, const std::vector<std::string>& ids,
                                                       const std::vector<const Json*>& records) {
  return session.with_writer(
      [&](SqliteConnection& conn) { return reindex_notes(conn, session.vault_root, ids, records); });
}

void finish_index_batch(const Path& vault, IndexBatch& batch, SqliteConnection& conn) {
  auto sink = find_attach_sink(vault);
  if (!batch.pending.empty() && sink) sink->take_items(std::move(batch.pending));
  batch.pending.clear();
  if (sink) sink->save_pending(conn);

  if (batch.orphan_text_deleted > 0) {
    // The deleted text must leave the write-ahead log too; never wait for readers to do it.
    (void)sqlite3_busy_timeout(conn.handle(), 0);
    bool done = false;
    if (auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)")) {
      auto row = stmt->step();
      done = row && *row && stmt->column_int64(0) == 0;
    }
    (void)sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);
    if (!done) diag_line("[attach] контрольная точка WAL отложена: фоновый проход довершит");
  }

  if (batch.newly_locked > 0 && sink) sink->request_prune();
}

bool index_optimize(VaultSession& session) {
  return session.with_writer([](SqliteConnection& conn) {
    (void)conn.exec(kMergeFtsSql);
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return false;
    auto row = stmt->step();
    return row && *row && stmt->column_int64(0) == 0;
  });
}

namespace {
// SQLite's own default, which every connection of the index keeps outside a hold.
constexpr int kAutoCheckpointPages = 1000;
// During a hold, where the hold's own checkpoint thread could not start or falls behind: the log
// grows to about 128 MiB of 4 KiB pages before the writer checkpoints, and the pages a pull rewrites
// page after page reach the index file once per checkpoint, not once per commit.
constexpr int kHeldAutoCheckpointPages = 32768;
// The writer's cache during a hold. A pull's page of 500 notes touches a page of each index the
// notes' ids and times land in, thousands of pages in a large index: in the writer's usual cache
// the transaction spills them into the log before its commit and reads them back from there. The
// commits of a hold are few and large, so walking a larger cache at each costs little.
constexpr int kHeldWriterCacheKiB = 65536;

// A connection of its own on the index file `file` for copying its log, the log opened by a first
// read; nothing for an index in memory or when the file cannot be opened.
std::optional<SqliteConnection> open_log_copier(const std::string& file) {
  if (file.empty()) return std::nullopt;
  auto conn = SqliteConnection::open(file, kIndexOpenFlags);
  if (!conn || !conn->query_int64("PRAGMA schema_version")) return std::nullopt;
  return std::move(*conn);
}

// During a hold, copies the log into the index file on a connection and a thread of its own
// after each of the writer's commits that leaves a log of at least kAutoCheckpointPages: the pages
// a pull's commit wrote reach the device while the next page is fetched and indexed, not all at the
// hold's end, when the whole long log would first be flushed and then copied while the pull waits.
// Each copy is SQLite's passive checkpoint, flushed as any; when it has copied the whole log and no
// reader still needs it, the writer starts the log over, and the log stays short. The writer's
// commit only wakes this thread.
class HeldCheckpoints {
 public:
  static std::unique_ptr<HeldCheckpoints> start(const std::string& file) {
    auto conn = open_log_copier(file);
    if (!conn) return nullptr;
    auto held = std::unique_ptr<HeldCheckpoints>(new HeldCheckpoints());
    held->file_ = file;
    held->thread_ = std::thread([self = held.get(), conn = std::move(*conn)]() mutable { self->run(conn); });
    return held;
  }
  ~HeldCheckpoints() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  HeldCheckpoints(const HeldCheckpoints&) = delete;
  HeldCheckpoints& operator=(const HeldCheckpoints&) = delete;

  const std::string& file() const { return file_; }

  // The writer's commit hook while the hold lasts. Should the thread fall behind, the writer still
  // checkpoints at the hold's longer limit, as without this thread.
  static int on_commit(void* self, sqlite3* db, const char* name, int log_pages) {
    if (log_pages >= kHeldAutoCheckpointPages) (void)sqlite3_wal_checkpoint(db, name);
    else if (log_pages >= kAutoCheckpointPages) static_cast<HeldCheckpoints*>(self)->ask();
    return SQLITE_OK;
  }

 private:
  HeldCheckpoints() = default;

  void ask() {
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
  }

  void run(SqliteConnection& conn) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return asked_ || stopping_; });
        if (stopping_) return;
        asked_ = false;
      }
      // A copy that cannot run now (another checkpoint under way) is left to the next commit's.
      (void)sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stopping_ = false;
  std::string file_;
  std::thread thread_;
};

// The rows a hold's writer deletes or overwrites, as SQLite's update hook reports them on the
// writer's connection. Not counted: the full-text table's segment store, whose entries leave only
// by a merge (a merge drops what a delete counted here marked, or nothing), the table's settings,
// and the attachment queue's flags; none holds a note's words. The hook never sees a row that a
// REPLACE overwrites: the index's REPLACEs write a note's list row after its deleted row, the
// metadata records, and an attachment's text extracted again.
struct HeldDrops {
  uint64_t rows = 0;

  static void on_change(void* self, int op, const char*, const char* table, sqlite3_int64) {
    if (op != SQLITE_DELETE && op != SQLITE_UPDATE) return;
    for (const char* kept : {"notes_fts_data", "notes_fts_config", "attach_meta"})
      if (std::strcmp(table, kept) == 0) return;
    ++static_cast<HeldDrops*>(self)->rows;
  }
};

// The checkpoint threads of the sessions whose hold has one, and the drops of every hold.
struct HeldCheckpointRegistry {
  std::mutex mutex;
  std::map<const VaultSession*, std::unique_ptr<HeldCheckpoints>> sessions;
  std::map<const VaultSession*, std::unique_ptr<HeldDrops>> drops;
};

HeldCheckpointRegistry& held_checkpoints() {
  static HeldCheckpointRegistry registry;
  return registry;
}

// Copies into the index file, on a connection and a thread of its own, the log's pages written
// before it started, while the writer merges the full-text index: the merge is work for the
// processor, the copy of a long log (a pull's) work for the disk. A copy that cannot run (an index
// in memory, a failed open, a checkpoint under way) leaves the pages to the next checkpoint.
class CheckpointBeside {
 public:
  explicit CheckpointBeside(std::string file) {
    if (file.empty()) return;
    thread_ = std::thread([file = std::move(file)] {
      // A passive copy never waits for anyone.
      if (auto conn = open_log_copier(file))
        (void)sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    });
  }
  ~CheckpointBeside() {
    if (thread_.joinable()) thread_.join();
  }
  CheckpointBeside(const CheckpointBeside&) = delete;
  CheckpointBeside& operator=(const CheckpointBeside&) = delete;

 private:
  std::thread thread_;
};

// The full-text table's settings a hold changes: the value each takes during the hold, and SQLite's
// own, set back at its end before the stored rows are removed. Besides the merges held: the entries
// of a pull's pages are written in segments of up to 8 MiB (a loopback page of 500 notes in one)
// rather than of 1 MiB, and segments pile up to 64 on a level before they are merged; the merge at the
// hold's end rewrites them all once, and a merge on the way would only be redone by it.
struct HeldFtsSetting {
  const char* key;
  int held;
  int released;
};
constexpr HeldFtsSetting kHeldFtsSettings[] = {
    {"deletemerge", 0, -1},
    {"automerge", 0, 4},
    {"crisismerge", 64, 16},
    {"hashsize", 8 << 20, kFtsDefaultHashBytes},
};

std::string fts_settings_sql(bool held) {
  std::string sql;
  for (const HeldFtsSetting& setting : kHeldFtsSettings)
    sql += fmt::format("INSERT INTO notes_fts(notes_fts, rank) VALUES('{}', {});", setting.key,
                       held ? setting.held : setting.released);
  return sql;
}

std::string fts_settings_removal_sql() {
  std::string keys;
  for (const HeldFtsSetting& setting : kHeldFtsSettings)
    keys += fmt::format("{}'{}'", keys.empty() ? "" : ", ", setting.key);
  return "DELETE FROM notes_fts_config WHERE k IN (" + keys + ");";
}
}  // namespace

bool index_hold_merges(VaultSession& session, bool held) {
  if (!held) return index_release_merges(session, false).released;
  return session.with_writer([&session](SqliteConnection& conn) {
    HeldCheckpointRegistry& registry = held_checkpoints();
    // The log is also checkpointed less often meanwhile: a pull's pages rewrite the same pages of
    // the index again and again, and each automatic checkpoint would write and flush them anew.
    // Where a thread of the hold's own copies the log instead, the writer's commits only wake it.
    const bool set =
        conn.exec(fts_settings_sql(true) + fmt::format("PRAGMA wal_autocheckpoint={}; PRAGMA cache_size=-{};",
                                                       kHeldAutoCheckpointPages, kHeldWriterCacheKiB))
            .has_value();
    std::lock_guard lock(registry.mutex);
    auto& checkpoints = registry.sessions[&session];
    // One left by a hold that never ended, on another index file, is of no use to this one.
    if (!checkpoints || checkpoints->file() != conn.main_file_name())
      checkpoints = HeldCheckpoints::start(conn.main_file_name());
    if (checkpoints) (void)sqlite3_wal_hook(conn.handle(), &HeldCheckpoints::on_commit, checkpoints.get());
    else registry.sessions.erase(&session);
    // A hold taken again keeps counting from its start. What a connection before this one saw (the
    // index opened again meanwhile) is not known: taken as a drop.
    auto& drops = registry.drops[&session];
    const bool counting = drops != nullptr;
    if (!drops) drops = std::make_unique<HeldDrops>();
    if (sqlite3_update_hook(conn.handle(), &HeldDrops::on_change, drops.get()) != drops.get() && counting)
      ++drops->rows;
    return set;
  });
}

HoldRelease index_release_merges(VaultSession& session, bool merge_later) {
  return session.with_writer([merge_later, &session](SqliteConnection& conn) {
    HeldCheckpointRegistry& registry = held_checkpoints();
    // No checkpoint during the merge below (the copy beside it does that work), and none on the
    // hold's thread any more.
    (void)sqlite3_wal_hook(conn.handle(), nullptr, nullptr);
    std::unique_ptr<HeldCheckpoints> ended;
    std::unique_ptr<HeldDrops> drops;
    {
      std::lock_guard lock(registry.mutex);
      if (auto found = registry.sessions.find(&session); found != registry.sessions.end()) {
        ended = std::move(found->second);
        registry.sessions.erase(found);
      }
      if (auto found = registry.drops.find(&session); found != registry.drops.end()) {
        drops = std::move(found->second);
        registry.drops.erase(found);
      }
    }
    // Counted on another connection (the index opened again meanwhile), the drops say nothing of
    // this one's.
    const bool dropped_nothing =
        drops && sqlite3_update_hook(conn.handle(), nullptr, nullptr) == drops.get() && drops->rows == 0;
    ended.reset();  // waits for a copy under way
    // Set through the table, so that every connection reads its settings again, then the stored rows
    // removed: the index holds no setting of its own, as before the hold.
    HoldRelease release;
    if (auto tx = SqliteTransaction::begin(conn, /*immediate=*/true))
      release.released =
          conn.exec(fts_settings_sql(false) + fts_settings_removal_sql()).has_value() && tx->commit().has_value();
    // The merges the hold put off, while the log the hold let grow is copied beside them; the log's
    // usual limit only after both, or the merge's commit would copy it alone first.
    if (!merge_later || !dropped_nothing) {
      CheckpointBeside copied(conn.main_file_name());
      (void)conn.exec(kMergeFtsSql);
      release.merged = true;
    }
    (void)conn.exec(fmt::format("PRAGMA wal_autocheckpoint={}; PRAGMA cache_size=-{};", kAutoCheckpointPages,
                                kWriterCacheKiB));
    return release;
  });
}

}  // namespace orvik
