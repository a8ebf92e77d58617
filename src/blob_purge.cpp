/*
 * Removes attachment files that no note file refers to any longer, and clears what the index still
 * holds of removed notes and attachments. A pass of run_blob_purge loads the journal, scans the
 * note files for the candidate names, deletes the unreferenced ones while note writers are kept
 * out, tidies the index and writes back to the journal what is still to do. The journal lies
 * beside the index and carries unfinished work to the next pass, started by resume_blob_purge or,
 * for held names, by request_blob_purge. A scan that fails removes nothing.
 */
#include "blob_purge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "index/attach_rows.hpp"
#include "index/reindex.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_lock.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/secure_buffer.hpp"
#include "vault/atomic_write.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClosedNoteText =
    "an encrypted note is closed: its attachments are unknown, nothing was removed";
// Files changed this shortly before the first walk began are read again by the second, since a
// file system's time stamps may be too coarse to tell a write in that moment from an older one.
constexpr int64_t kRecentWindowNs = 2'000'000'000;

// Held for a whole pass, so passes in this process run one after another. It is taken before the
// note write lock and the journal lock.
std::mutex& purge_pass_lock() {
  static std::mutex m;
  return m;
}

// Index paths for which a retry worker waits or runs. Never destroyed: a retry worker may still
// run while the process runs its exit-time destructors.
std::mutex g_retry_list_mutex;
std::vector<Path>& g_retry_list = *new std::vector<Path>;  // under g_retry_list_mutex
// Held by a retry worker for its whole run, so retries for several vaults queue up instead of
// running together.
std::mutex g_retry_worker_lock;

uint64_t blob_purge_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The strings of a journal member; an error for anything but an array of strings.
std::expected<std::vector<std::string>, std::string> journal_list(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  // A missing member reads as an empty list, not as an error.
  if (it == object.end()) return out;
  if (!it->is_array()) return std::unexpected(fmt::format("`{}` is not an array", key));
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(fmt::format("`{}` holds a value that is not a text", key));
    out.push_back(item.get<std::string>());
  }
  sort_unique(out);
  return out;
}

// Parses the journal text, refusing a repeated key (which the JSON reader would silently fold).
std::expected<Pending, std::string> parse_journal_text(std::string_view text) {
  // One set of keys for each object still open, the innermost last, so a key counts as repeated
  // only within the same object: {"a":{"x":1},"x":2} passes, {"x":1,"x":2} is refused.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> repeated;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == Json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
      if (!keys.back().insert(parsed.get<std::string>()).second && !repeated) repeated = parsed.get<std::string>();
    }
    // Returning true keeps the value: the callback watches the parse and drops nothing.
    return true;
  };
  auto parsed = parse_json_text(text, check);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& value = *parsed;
  if (repeated) return std::unexpected("duplicate key `" + *repeated + "`");
  if (!value.is_object()) return std::unexpected(std::string("not an object"));
  Pending out;
  for (auto [key, list] : {std::pair{"notes", &out.notes}, {"blobs", &out.blobs}, {"held", &out.held}}) {
    auto read = journal_list(value, key);
    if (!read) return std::unexpected(read.error());
    *list = std::move(*read);
  }
  // Without an "index" member the default of Pending stays; a value of another type makes the
  // whole journal unreadable.
  if (auto it = value.find("index"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("`index` is not a boolean"));
    out.index = it->get<bool>();
  }
  return out;
}

std::string render_journal(const Pending& p) {
  OrderedJson out;
  out["notes"] = p.notes;
  out["blobs"] = p.blobs;
  out["index"] = p.index;
  out["held"] = p.held;
  return out.dump();
}

// What the two walks compare to tell whether a file may have changed between them. The ctime is
// included because a program can set a file's mtime back, while doing so moves the ctime forward.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Follows links, so the stamp is that of the file that would be read. Seconds and nanoseconds are
// joined into one number: 5 s and 7 ns give 5000000007.
std::optional<FileStamp> file_stamp(const Path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The system clock, since the result is compared with the times of files; the steady clock used
// for durations has no relation to those.
int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool blob_file_exists(const Path& vault, std::string_view name) {
  auto path = blob_file_path(vault, name);
  if (!path) return false;
  std::error_code ec;
  return fs::is_regular_file(*path, ec);
}

// Reads a file met by a walk. Only regular files (a link is followed to one) are read: a link to a
// device or a pipe under notes/ must not hang the pass. Answers nothing for a file to skip.
std::expected<std::optional<std::string>, int> read_walked_file(const Path& path) {
  // Errors are errno values, so that a caller can tell a file that has vanished (ENOENT) from one
  // that cannot be read.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto bytes = read_file_raw(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// The reference scan of steps "two walks and the sweep": answers the referenced names among the
// candidates, or the text that stopped it. The caller holds the note write lock when this returns
// successfully (passed back in `write_lock`) so that nothing is written before the removals.
struct ScanOutcome {
  std::set<std::string> referenced;
  // Files the second walk had to read; those it passed over by their stamp are not counted.
  uint64_t reread = 0;
  uint64_t walk_ms = 0;
};

std::expected<ScanOutcome, std::string> scan_references(VaultSession& session, const std::set<std::string>& candidates,
                                                        uint64_t sweep, std::unique_lock<std::mutex>& write_lock) {
  const Path notes_dir = session.vault_root / "notes";
  ScanOutcome out;
  const auto walk_start = std::chrono::steady_clock::now();
  // With a walk that begins at second 100 the cutoff is second 98: an unchanged file last written
  // at 97 is skipped by the second walk, one written at 98 or later is read again.
  const int64_t cutoff = wall_clock_ns() - kRecentWindowNs;

  std::map<Path, FileStamp> seen;
  auto first = walk_note_files(notes_dir, [&](const Path& file) -> std::expected<void, std::string> {
    // The stamp must be taken before the bytes are read. A write that falls between the two then
    // differs from the remembered stamp and the second walk reads the file again; in the opposite
    // order that change would go unnoticed.
    auto stamp = file_stamp(file);
    auto bytes = read_walked_file(file);
    if (!bytes) {
      if (bytes.error() == ENOENT) return {};
      return std::unexpected(file.string() + ": " + io_error_text(bytes.error()));
    }
    if (!*bytes) return {};
    auto found = collect_blob_refs(session, file, **bytes, candidates);
    if (!found) return std::unexpected(found.error());
    out.referenced.merge(*found);
    // A file without a stamp is not remembered, so the second walk reads it.
    if (stamp) seen.emplace(file, *stamp);
    return {};
  });
  if (!first) return std::unexpected(first.error());

  // Catches what changed during the first walk, still without keeping writers out. Most of its
  // work is comparing stamps, so the time under the write lock further down stays short.
  auto second = walk_note_files(notes_dir, [&](const Path& file) -> std::expected<void, std::string> {
    auto stamp = file_stamp(file);
    if (auto it = seen.find(file); it != seen.end() && stamp && *stamp == it->second && stamp->mtime_ns < cutoff &&
                                   stamp->ctime_ns < cutoff) {
      return {};
    }
    ++out.reread;
    auto bytes = read_walked_file(file);
    // Unlike the first walk, this one makes no exception for ENOENT: a file that vanishes between
    // the listing and the read stops the scan, and the pass removes no attachment.
    if (!bytes) return std::unexpected(file.string() + ": " + io_error_text(bytes.error()));
    if (!*bytes) return {};
    auto found = collect_blob_refs(session, file, **bytes, candidates);
    if (!found) return std::unexpected(found.error());
    out.referenced.merge(*found);
    return {};
  });
  if (!second) return std::unexpected(second.error());
  out.walk_ms = blob_purge_ms_since(walk_start);

  // Writers are kept out from here to the end of the removals; what they wrote since the sweep
  // began is read once more.
  write_lock.lock();
  // An error return from this loop leaves the write lock held; run_blob_purge asks owns_lock() and
  // releases it.
  for (const Path& written : take_sweep_writes(sweep)) {
    if (!path_is_within(written, notes_dir)) continue;
    auto bytes = read_walked_file(written);
    if (!bytes) {
      if (bytes.error() == ENOENT) continue;
      return std::unexpected(written.string() + ": " + io_error_text(bytes.error()));
    }
    if (!*bytes) continue;
    auto found = collect_blob_refs(session, written, **bytes, candidates);
    if (!found) return std::unexpected(found.error());
    out.referenced.merge(*found);
  }
  return out;
}

// Two separate results: `text_complete` says that no recognized-text row of a vanished attachment
// was found left over, `finished` that the search index cleanup and the checkpoint went through.
// The first can hold while the second does not, for example when the checkpoint is busy.
struct IndexCleanup {
  bool text_complete = true;
  bool finished = false;
};

IndexCleanup tidy_index(VaultSession& session, const std::vector<std::string>& candidates, bool optimize) {
  IndexCleanup out;
  std::vector<std::string> gone;
  // Judged by the files on disk, not by the removals of this pass, so an attachment that was
  // already gone has its text cleared too, and one that was kept is left alone.
  for (const auto& name : candidates) {
    if (!blob_file_exists(session.vault_root, name)) gone.push_back(name);
  }

  return session.with_writer([&](SqliteConnection& conn) -> IndexCleanup {
    if (!gone.empty()) {
      delete_orphan_blob_text(conn, gone);
      // Counts what the delete left behind instead of relying on it. Text that a row of note_blobs
      // still uses is not counted, since it has to stay.
      int64_t left = 0;
      for (const auto& name : gone) {
        auto stmt = conn.cached(
            "SELECT count(*) FROM blob_text WHERE sha = ?1 AND NOT EXISTS (SELECT 1 FROM note_blobs WHERE sha = ?1)");
        if (!stmt) {
          diag_line("[purge] " + sql_error_text("blob_text check", stmt.error()));
          out.text_complete = false;
          break;
        }
        (*stmt)->bind_text(1, name);
        auto row = (*stmt)->step();
        if (!row) {
          diag_line("[purge] " + sql_error_text("blob_text check", row.error()));
          out.text_complete = false;
          break;
        }
        if (*row) left += (*stmt)->column_int64(0);
      }
      if (out.text_complete && left > 0) {
        diag_line(fmt::format("[purge] {} recognized-text rows of removed attachments are still in the index", left));
        out.text_complete = false;
      }
    }

    if (optimize) {
      // The 'optimize' command of the full-text index merges its segments into one, which drops
      // the entries of deleted rows that older segments still carry.
      if (auto r = conn.exec("INSERT INTO notes_fts(notes_fts) VALUES('optimize');"); !r) {
        diag_line("[purge] search index cleanup not finished: " + sql_error_text("fts optimize", r.error()));
        return out;
      }
    }
    // Copies the write-ahead log into the database and cuts the log file to zero length, so the
    // old pages do not stay behind in it.
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
    if (!stmt) {
      diag_line("[purge] search index cleanup not finished: " + sql_error_text("wal checkpoint", stmt.error()));
      return out;
    }
    auto row = stmt->step();
    if (!row) {
      diag_line("[purge] search index cleanup not finished: " + sql_error_text("wal checkpoint", row.error()));
      return out;
    }
    // A checkpoint blocked by another connection is no SQL error: it shows as a non-zero first
    // column, so the row has to be examined. The other two columns are the frames in the log and
    // those checkpointed.
    if (*row && stmt->column_int64(0) != 0) {
      diag_line(fmt::format("[purge] search index cleanup not finished: wal checkpoint busy: {} frames, {} checkpointed",
                            stmt->column_int64(1), stmt->column_int64(2)));
      return out;
    }
    out.finished = true;
    return out;
  });
}

void erase_all(std::vector<std::string>& list, const std::vector<std::string>& remove) {
  std::set<std::string> drop(remove.begin(), remove.end());
  std::erase_if(list, [&](const std::string& s) { return drop.contains(s); });
}

}  // namespace

// Guards reading and rewriting the journal as one step. run_blob_purge takes it inside the note
// write lock; code that needs both must keep that order, or two threads can block each other.
std::mutex& purge_journal_lock() {
  static std::mutex m;
  return m;
}

// Appends to the full file name and does not replace the extension: "index.db" gives
// "index.db.purge.json".
Path purge_journal_path(const Path& index_path) {
  Path out = index_path;
  out += ".purge.json";
  return out;
}

// A file that cannot be read means nothing is pending. One that can be read but not parsed gives
// empty lists with `index` set, so the next pass still optimizes the search index. The callers
// here hold purge_journal_lock().
Pending parse_purge_journal(const Path& journal_path) {
  auto bytes = read_file_raw(journal_path);
  if (!bytes) return {};
  auto parsed = parse_journal_text(*bytes);
  if (parsed) return std::move(*parsed);
  diag_line(fmt::format("[purge] journal {} unreadable: {}", journal_path.string(), parsed.error()));
  Pending out;
  out.index = true;
  return out;
}

// An empty Pending is stored as the absence of the file, so a journal that is already missing
// counts as success.
std::expected<void, std::string> save_purge_journal(const Path& journal_path, const Pending& pending) {
  if (!pending.empty()) return write_file_atomic(journal_path, render_journal(pending));
  if (::unlink(journal_path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("removing " + journal_path.string() + ": " + io_error_text(errno));
  }
  Path folder = journal_path.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder. The folder is
  // synced so that the removal survives a crash.
  if (folder.empty()) folder = ".";
  if (auto r = fsync_dir(folder); !r) return std::unexpected("syncing " + journal_path.string() + ": " + r.error());
  return {};
}

// Takes the journal lock itself, so the caller must not hold it: a std::mutex cannot be locked
// twice by one thread.
Pending load_purge_journal(const Path& index_path) {
  std::lock_guard lock(purge_journal_lock());
  return parse_purge_journal(purge_journal_path(index_path));
}

std::expected<void, std::string> walk_note_files(const Path& folder, const NoteFileVisitor& visitor) {
  struct stat st{};
  // lstat does not follow links: a linked folder is not entered, and a link met inside goes to the
  // visitor like a file. A folder that does not exist counts as empty.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(folder.string() + ": " + io_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return {};

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + io_error_text(ec));
  std::vector<Path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  // A failed increment also ends the loop, so the error is looked at here; otherwise a partial
  // listing would pass for a complete one and references would be missed.
  if (ec) return std::unexpected(folder.string() + ": " + io_error_text(ec));
  std::sort(entries.begin(), entries.end());

  for (const Path& entry : entries) {
    struct stat est{};
    if (::lstat(entry.c_str(), &est) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return std::unexpected(entry.string() + ": " + io_error_text(errno));
    }
    if (S_ISDIR(est.st_mode)) {
      // The first error from any depth ends the whole walk.
      if (auto r = walk_note_files(entry, visitor); !r) return r;
    } else if (auto r = visitor(entry); !r) {
      return r;
    }
  }
  return {};
}

std::expected<std::set<std::string>, std::string> collect_blob_refs(VaultSession& session, const Path& path,
                                                                    std::string_view bytes,
                                                                    const std::set<std::string>& candidates) {
  std::set<std::string> names;
  scan_sha256_refs(bytes, names);
  // A cheap test that spares most notes the parse. A match elsewhere, such as a nested key, is
  // harmless to the result, because the parsed top-level member decides.
  if (bytes.find("\"locked\"") != std::string_view::npos) {
    auto parsed = parse_json_text(bytes);
    if (!parsed) return std::unexpected(path.string() + ": " + parsed.error());
    auto locked = parsed->is_object() ? parsed->find("locked") : parsed->end();
    if (parsed->is_object() && locked != parsed->end() && locked->is_object()) {
      // The sealed content may name attachments the clear text does not. It is read through the
      // note's key when the session holds it; until then the note keeps every candidate: removing
      // one it needs would lose data.
      auto key = unlock_note_key(session.vault_root, *parsed);
      std::expected<Json, std::string> content = std::unexpected(std::string());
      if (key) content = open_locked_data(*key, *parsed);
      // No key and content that fails to open end alike. The error stops the scan, so a single
      // closed note holds back all candidates of the pass, which then wait under `held` in the
      // journal.
      if (!content) return std::unexpected(path.string() + ": " + std::string(kClosedNoteText));
      // The replace handler keeps invalid UTF-8 from throwing, so the scan and the wipe below are
      // reached.
      std::string plain = content->dump(-1, ' ', false, Json::error_handler_t::replace);
      *content = nullptr;
      scan_sha256_refs(plain, names);
      secure_wipe(plain.data(), plain.size());
    }
  }
  std::set<std::string> out;
  // Both sets are sorted, as the intersection requires. Names that are no candidates drop out
  // here.
  std::set_intersection(names.begin(), names.end(), candidates.begin(), candidates.end(),
                        std::inserter(out, out.end()));
  return out;
}

// Problems do not end the pass early: they show in `error`, `unchecked` and `index_pending`, and
// the work concerned stays in the journal.
PurgeResult run_blob_purge(VaultSession& session, const PurgeBatch& batch) {
  std::lock_guard pass_lock(purge_pass_lock());
  const Path& vault = session.vault_root;
  const Path journal_path = purge_journal_path(session.index_path);
  PurgeResult result;

  Pending loaded;
  {
    // Both locks are released again before the walks, which can take long.
    std::lock_guard write_lock(note_write_lock());
    std::lock_guard journal_lock(purge_journal_lock());
    loaded = parse_purge_journal(journal_path);
  }

  std::vector<std::string> notes = loaded.notes;
  notes.insert(notes.end(), batch.ids.begin(), batch.ids.end());
  sort_unique(notes);
  std::vector<std::string> present, gone;
  for (const auto& id : notes) {
    auto dir = note_dir(vault, id);
    std::error_code ec;
    // The file decides, not the journal: an id whose note.json still exists keeps its index rows
    // and merely leaves the journal, while an id that gives no folder counts as gone.
    if (dir && fs::is_regular_file(*dir / "note.json", ec)) {
      present.push_back(id);
    } else {
      gone.push_back(id);
    }
  }

  // Names held back by earlier passes are tried again with the new ones. `batch.held` is not among
  // them: it goes to `unchecked` further down without a scan.
  std::set<std::string> candidate_set(loaded.blobs.begin(), loaded.blobs.end());
  candidate_set.insert(loaded.held.begin(), loaded.held.end());
  candidate_set.insert(batch.blobs.begin(), batch.blobs.end());
  const std::vector<std::string> candidates(candidate_set.begin(), candidate_set.end());

  if (!candidates.empty()) {
    // Begun before the first walk, so that notes written while the walks run are noted for the
    // final reading under the lock.
    const uint64_t sweep = begin_folder_sweep(vault);
    // Left unlocked here: scan_references locks it at its end, and it stays locked through the
    // removals, so no note can gain a reference in between.
    std::unique_lock write_lock(note_write_lock(), std::defer_lock);
    auto scan = scan_references(session, candidate_set, sweep, write_lock);
    const auto lock_start = std::chrono::steady_clock::now();
    if (!scan) {
      result.error = scan.error();
      result.unchecked = candidates;
    } else {
      result.walk_ms = scan->walk_ms;
      result.reread = scan->reread;
      for (const auto& name : candidates) {
        if (scan->referenced.contains(name)) {
          ++result.kept;
          continue;
        }
        auto removal = remove_blob_unless_held(vault, name);
        if (!removal) {
          result.unchecked.push_back(name);
          // One attachment that cannot be removed does not stop the others; the first error text
          // is the one kept.
          if (!result.error) result.error = name + ": " + removal.error();
        } else if (*removal == BlobRemoval::Removed) {
          result.removed.push_back(name);
        } else if (*removal == BlobRemoval::Held) {
          ++result.kept;
        }
      }
    }
    // A scan that failed during the walks never took the lock, hence the question.
    if (write_lock.owns_lock()) {
      result.lock_ms = blob_purge_ms_since(lock_start);
      write_lock.unlock();
    }
    end_folder_sweep(sweep);
  }

  result.unchecked.insert(result.unchecked.end(), batch.held.begin(), batch.held.end());
  if (!result.error && batch.scan_error) result.error = batch.scan_error;
  if (result.error) diag_line(fmt::format("[purge] {} notes: attachments kept: {}", gone.size(), *result.error));

  bool rows_done = true;
  if (!gone.empty()) {
    // The notes are gone, so nothing is left to seal: only their index rows go.
    if (auto r = reindex_session_notes(session, gone); !r) {
      rows_done = false;
      diag_line(fmt::format("[purge] {} notes: index rows stay until the next run: {}", gone.size(), r.error()));
    }
  }
  // Starts as unfinished, so a skipped cleanup keeps its work in the journal. It is skipped when
  // the rows of the gone notes remain, because these rows would still count as users of the texts.
  IndexCleanup cleanup{.text_complete = false, .finished = false};
  if (rows_done) cleanup = tidy_index(session, candidates, !gone.empty() || loaded.index);

  bool saved = true;
  {
    std::lock_guard journal_lock(purge_journal_lock());
    // Read again because entries may have been added while the pass ran. What this pass has dealt
    // with is taken out of the fresh copy; writing back `loaded` would lose the additions.
    const Pending reloaded = parse_purge_journal(journal_path);
    Pending next = reloaded;
    erase_all(next.notes, present);
    if (rows_done) {
      erase_all(next.notes, gone);
      // The names stay listed until the text rows are known to be gone, even if the files
      // themselves have been removed.
      if (cleanup.text_complete && !candidates.empty()) {
        erase_all(next.blobs, candidates);
        erase_all(next.held, candidates);
      }
    }
    // Puts back what could not be settled. If A was removed and B failed, both were erased above
    // and B returns under `held`; a name without a file needs no retry.
    for (const auto& name : result.unchecked) {
      if (blob_file_exists(vault, name)) next.held.push_back(name);
    }
    sort_unique(next.held);
    next.index = !(rows_done && cleanup.finished);

    std::error_code ec;
    const bool file_exists = fs::exists(journal_path, ec);
    // A pass that changes nothing leaves the file untouched.
    if (next != reloaded || (!file_exists && !next.empty())) {
      if (auto r = save_purge_journal(journal_path, next); !r) {
        saved = false;
        diag_line("[purge] journal not updated: " + r.error());
      }
    }
  }

  // A journal that could not be saved still lists finished work, so this also counts as pending.
  result.index_pending = !(rows_done && cleanup.text_complete && cleanup.finished) || !saved;
  return result;
}

OrderedJson purge_counters_json(const PurgeResult& result) {
  OrderedJson out;
  out["blobsRemoved"] = result.removed.size();
  out["blobsKept"] = result.kept;
  out["blobsUnchecked"] = result.unchecked.size();
  out["indexPending"] = result.index_pending;
  return out;
}

void resume_blob_purge(VaultSession& session) {
  if (!load_purge_journal(session.index_path).has_work()) return;
  const auto start = std::chrono::steady_clock::now();
  // With an empty batch the pass works from the journal alone.
  PurgeResult result = run_blob_purge(session, PurgeBatch{});
  diag_line(fmt::format("[purge] resumed: {} attachments removed, {} kept, pending {} ({} ms)", result.removed.size(),
                        result.kept, result.index_pending, blob_purge_ms_since(start)));
}

// True only when a worker was started; false without a session, with nothing held, or when a
// worker for the same index is already waiting.
bool request_blob_purge(std::shared_ptr<VaultSession> session) {
  if (!session || load_purge_journal(session->index_path).held.empty()) return false;
  {
    std::lock_guard lock(g_retry_list_mutex);
    if (std::find(g_retry_list.begin(), g_retry_list.end(), session->index_path) != g_retry_list.end()) return false;
    g_retry_list.push_back(session->index_path);
  }
  // The thread is detached and owns a share of the session, which keeps it alive until the pass
  // ends.
  std::thread([session = std::move(session)] {
    std::lock_guard worker(g_retry_worker_lock);
    {
      std::lock_guard lock(g_retry_list_mutex);
      // Taken off the list before the pass starts, so a request that arrives during the pass
      // starts another worker instead of being swallowed.
      std::erase(g_retry_list, session->index_path);
    }
    // Asked again, since another pass may have settled the names while this worker waited for its
    // turn.
    if (load_purge_journal(session->index_path).held.empty()) return;
    PurgeResult result = run_blob_purge(*session, PurgeBatch{});
    diag_line("[purge] retry after unlock: " + purge_counters_json(result).dump());
  }).detach();
  return true;
}

}  // namespace orvik
