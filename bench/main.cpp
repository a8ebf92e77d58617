// orvik-bench: measures the back end on a synthetic vault, each figure beside a bare baseline run
// in the same process, and prints one line per figure:
//
//     <name> n=<notes> median_ms=<x> [p95_ms=<y>] [baseline_ms=<z> ratio=<r>]
//
// Usage: orvik-bench [--notes N] [--only NAME] [--smoke] [--keep-vault DIR]
//        orvik-bench --write-enex FILE [--notes N]
//   --notes N          vault size (default 10000; 200 with --smoke; 300 notes of export for
//                      enex_import with --smoke)
//   --only NAME        run only the figures whose name starts with NAME (index_rebuild, catch_up,
//                      search, builder, note_save, duplicates_find, blob_put_path,
//                      attachments_index, crypto, sync_transfer, note_lock, seal_pass,
//                      secure_refresh, sync_push, sync_pull, sync_catalog, enex_import,
//                      enex_big, vault_open_100k, bulk_tag)
//   --smoke            a small vault, 12 PDFs and fewer repetitions, for the test run that keeps
//                      the benchmark working (it must finish on two loaded cores; it times nothing)
//   --write-enex FILE  write the enex_import figure's export of --notes notes to FILE and exit, so
//                      that the same bytes can be imported by hand
//   --keep-vault DIR   keep the generated vault and its index in DIR and use them again on later
//                      runs of the same size (writing 100,000 notes takes minutes); the figures
//                      that write into it (note_save, blob_put_path, note_lock, seal_pass) put
//                      back what they changed when they end. Remove DIR's data-N folder when the
//                      index's schema changed between runs.
//
// sync_transfer (a 200 MiB file, 16 MiB with --smoke) prints
//     sync_transfer n=<MiB> median_ms=<up+down> baseline_ms=<bare up+down> ratio=<r> up_ms=<x>
//         down_ms=<y> bare_up_ms=<x> bare_down_ms=<y> peak_mib=<p> before_mib=<b>
//
// sync_push (the first full push of the vault with one attachment per ten notes, 4 to 64 KiB
// each, to the reference server) prints
//     sync_push n=<notes> median_ms=<push> baseline_ms=<bare copy of the same files> ratio=<r>
//         stream_ms=<the same bytes down one loopback connection> stream_ratio=<push / stream>
//         put_ms=<bare parallel PUT of the same files to a second server> put_ratio=<push / PUT>
//         files=<f> mib=<m> peak_mib=<p> before_mib=<b>
//
// sync_pull (the generated vault and one attachment per ten notes) prints
//     sync_pull n=<notes> median_ms=<pull> baseline_ms=<bare copy> ratio=<r> get_ms=<bare loopback
//         GET of the same files> get_ratio=<pull / GET> stream_ms=<the same bytes down one loopback
//         connection> stream_ratio=<pull / stream> settled_ms=<after the pull, until the device's
//         prune thread, which merges its index last, ended> files=<f> mib=<m> peak_mib=<p>
//         before_mib=<b>
//
// sync_catalog (a new device on a plain server: one catalog feed page of 20000 rows into its sync
// database and its index as remote notes) prints
//     sync_catalog n=<rows> median_ms=<pull and index> baseline_ms=<bare insert of the rows> ratio=<r>
//
// vault_open_100k opens the vault as the window does, up to the first page of the library
// (`search` with no query), beside SQLite opening the same index file and running that page's
// count and first 100 rows:
//     vault_open_100k n=<notes> median_ms=<open+page> p95_ms=<y> baseline_ms=<bare> ratio=<r>
// bulk_tag adds one tag to up to 10,000 notes through the bulk update, beside the same note files
// rewritten with bare atomic writes and their bare index rows updated in one transaction:
//     bulk_tag n=<notes tagged> median_ms=<bulk update> baseline_ms=<bare> ratio=<r>
//
// enex_import (a generated Evernote export of --notes notes, about 300 MB at 10,000: ENML bodies,
// tags, an attachment on every third note and ten of 8 MiB) reads it through the dispatcher in
// batches of 25 as the page does, shapes each batch into records and commits them into a fresh
// vault, beside libxml2's streaming reader storing the same texts and attachments bare:
//     enex_import n=<notes> median_ms=<read+commit> baseline_ms=<bare> ratio=<r> notes_per_s=<n>
//         read_ms=<x> commit_ms=<y> bare_read_ms=<x> bare_write_ms=<y> mib=<file MiB>
//         peak_mib=<p> before_mib=<b>
// enex_big (on demand with --only, never in the smoke run; writes about 560 MB) imports two notes
// whose attachments are 209,715,200 and 209,715,201 bytes; the second batch's error goes to
// standard error:
//     enex_big n=2 median_ms=<x> peak_mib=<p> before_mib=<b>
//
// The first line names the machine's core count and load average, since every figure moves with
// them. Progress and notes go to standard error; the vault and index live in a fresh temporary
// folder that is removed afterwards, unless the vault is kept. `orvik-bench --pdf-text <file>` is
// the PDF-text child, as the program is, so the attachment-text figure runs the real child.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/vault_open.hpp"
#include "attach_text/bulk.hpp"
#include "crypto_bench.hpp"
#include "enex_import.hpp"
#include "secure_bench.hpp"
#include "generator.hpp"
#include "index/note_text.hpp"
#include "index/meta_mirror.hpp"
#include "index/rebuild.hpp"
#include "notelock/blob_put.hpp"
#include "crypto/key_file.hpp"
#include "crypto/note_key.hpp"
#include "index/reindex.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/notebook_seal.hpp"
#include "util/base64.hpp"
#include "vault/atomic_write.hpp"
#include "notes/bulk.hpp"
#include "notes/note_save.hpp"
#include "process_memory.hpp"
#include "pdf_text.hpp"
#include "query/scan.hpp"
#include "search/duplicates.hpp"
#include "search/search.hpp"
#include "support/pdf_writer.hpp"
#include "sync_catalog.hpp"
#include "sync_push.hpp"
#include "sync_transfer.hpp"
#include "sync_pull.hpp"
#include "util/child.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/parallel.hpp"
#include "util/secure_buffer.hpp"
#include "util/sqlite.hpp"
#include "vault/blobs.hpp"
#include "vault/records.hpp"
#include "vault/meta_records.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

extern char** environ;

namespace orvik::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Args {
  size_t notes = 10000;
  bool notes_given = false;
  std::string only;
  bool smoke = false;
  std::string keep_vault;
  std::string write_enex;
};

struct Stats {
  double median = 0;
  double p95 = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Stats stats_of(std::vector<double> times) {
  Stats s;
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  s.median = times[times.size() / 2];
  size_t k = static_cast<size_t>(0.95 * static_cast<double>(times.size() - 1) + 0.5);
  s.p95 = times[std::min(k, times.size() - 1)];
  return s;
}

void print_figure(std::string_view name, size_t n, double median, std::optional<double> p95,
                  std::optional<double> baseline, std::optional<double> compared = std::nullopt,
                  std::string_view extra = {}) {
  std::string line = fmt::format("{} n={} median_ms={:.2f}", name, n, median);
  if (p95) line += fmt::format(" p95_ms={:.2f}", *p95);
  if (baseline) {
    double mine = compared ? *compared : median;
    line += fmt::format(" baseline_ms={:.2f} ratio={:.2f}", *baseline, *baseline > 0 ? mine / *baseline : 0.0);
  }
  line += extra;
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

void note(std::string_view text) { fmt::print(stderr, "# {}\n", text); }


// The peak resident set in KiB since `reset_peak_rss` when it succeeded (`was_reset`), else the
// whole run's peak.
int64_t peak_rss_kib(bool was_reset) {
  const int64_t peak = was_reset ? proc_status_kib("VmHWM") : -1;
  if (peak >= 0) return peak;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---------------------------------------------------------------------------------------------
// The bench's own copy of what the index extracts, for the bare baselines.

struct BareNote {
  std::string id, title, body, tags, notebook, ocr, url;
  int64_t created = 0, updated = 0;
  bool trashed = false;
  bool pinned = false;
};

// Every note file's path, found the way the index finds them: the shard folders, then each note
// folder listed, spread over the same shared pool of threads the index uses.
std::vector<std::string> list_note_files(const fs::path& notes_dir) {
  std::vector<std::string> shards;
  if (DIR* top = ::opendir(notes_dir.c_str())) {
    while (dirent* shard = ::readdir(top))
      if (shard->d_name[0] != '.') shards.push_back(notes_dir.string() + "/" + shard->d_name);
    ::closedir(top);
  }
  std::vector<std::vector<std::string>> per_shard = parallel_map(shards, [](const std::string& shard_path) {
    std::vector<std::string> files;
    DIR* mid = ::opendir(shard_path.c_str());
    if (!mid) return files;
    while (dirent* folder = ::readdir(mid)) {
      if (folder->d_name[0] == '.') continue;
      std::string note_folder = shard_path + "/" + folder->d_name;
      DIR* inner = ::opendir(note_folder.c_str());
      if (!inner) continue;
      while (dirent* file = ::readdir(inner)) {
        if (std::strcmp(file->d_name, "note.json") != 0) continue;
        std::string path = note_folder + "/note.json";
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(std::move(path));
      }
      ::closedir(inner);
    }
    ::closedir(mid);
    return files;
  });
  std::vector<std::string> out;
  for (auto& files : per_shard)
    for (auto& f : files) out.push_back(std::move(f));
  return out;
}

// Reads and parses every note file (in parallel, as the index does) into what the index extracts.
std::vector<BareNote> extract_notes(const fs::path& vault, const GeneratedVault& generated) {
  std::unordered_map<std::string, std::string> tag_names, notebook_names;
  for (const auto& name : generated.tag_names) tag_names[named_record_id(RecordKind::Tags, name)] = name;
  for (const auto& name : generated.notebook_names)
    notebook_names[named_record_id(RecordKind::Notebooks, name)] = name;
  std::vector<std::string> paths = list_note_files(vault / "notes");
  std::vector<std::optional<BareNote>> slots(paths.size());
  parallel_for(paths.size(), [&](size_t i) {
    std::ifstream in(paths[i], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = parse_note_bytes(bytes);
    if (!json) return;
    NoteIndexFields f = doc_to_text(*json);
    BareNote n;
    n.id = std::move(f.id);
    n.title = normalize_search_text(std::move(f.title));
    n.body = normalize_search_text(std::move(f.text));
    for (const auto& t : f.tags) {
      auto it = tag_names.find(t);
      if (it == tag_names.end()) continue;
      if (!n.tags.empty()) n.tags += ' ';
      n.tags += it->second;
    }
    if (f.notebook)
      if (auto it = notebook_names.find(*f.notebook); it != notebook_names.end()) n.notebook = it->second;
    n.ocr = std::move(f.ocr_text);
    n.url = f.source_url.value_or("");
    n.created = f.created.value_or(0);
    n.updated = f.updated.value_or(0);
    n.trashed = f.deleted_at.has_value();
    n.pinned = f.pinned;
    slots[i] = std::move(n);
  });
  std::vector<BareNote> out;
  out.reserve(slots.size());
  for (auto& n : slots)
    if (n) out.push_back(std::move(*n));
  return out;
}

std::expected<SqliteConnection, std::string> open_bare_db(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(path.string() + suffix, ec);
  }
  auto conn = SqliteConnection::open(path.string(), 0x00000002 | 0x00000004);  // READWRITE | CREATE
  if (!conn) return std::unexpected(conn.error().message);
  // The index's own page cache (32 MB), so a query of a large vault compares like with like.
  if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
                          "PRAGMA cache_size=-32000;");
      !r)
    return std::unexpected(r.error().message);
  return std::move(*conn);
}

// What the index stores, bare: a contentless FTS5 table with the index's tokenizer (no copy of the
// texts) and a narrow row of the list's columns per note, in one transaction. A fresh file each
// time, so the rebuild baseline measures building it.
std::expected<void, std::string> load_bare(SqliteConnection& conn, const std::vector<BareNote>& notes) {
  auto r = conn.exec(
      "CREATE VIRTUAL TABLE bare_fts USING fts5(title, body, tags, notebook, ocr, url, content = '', "
      "contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');"
      "CREATE TABLE bare_notes(rowid INTEGER PRIMARY KEY, id TEXT, created INTEGER, updated INTEGER, "
      "pinned INTEGER, trashed INTEGER);"
      "CREATE INDEX bare_created ON bare_notes(created); BEGIN;");
  if (!r) return std::unexpected(r.error().message);
  auto fts = conn.prepare("INSERT INTO bare_fts(rowid, title, body, tags, notebook, ocr, url) VALUES(?,?,?,?,?,?,?)");
  if (!fts) return std::unexpected(fts.error().message);
  auto side = conn.prepare("INSERT INTO bare_notes VALUES(?,?,?,?,?,?)");
  if (!side) return std::unexpected(side.error().message);
  int64_t rowid = 0;
  for (const BareNote& n : notes) {
    ++rowid;
    fts->reset();
    fts->bind_int64(1, rowid).bind_text(2, n.title).bind_text(3, n.body).bind_text(4, n.tags);
    fts->bind_text(5, n.notebook).bind_text(6, n.ocr).bind_text(7, n.url);
    if (auto s = fts->run(); !s) return std::unexpected(s.error().message);
    side->reset();
    side->bind_int64(1, rowid).bind_text(2, n.id).bind_int64(3, n.created).bind_int64(4, n.updated);
    side->bind_int64(5, n.pinned ? 1 : 0).bind_int64(6, n.trashed ? 1 : 0);
    if (auto s = side->run(); !s) return std::unexpected(s.error().message);
  }
  if (auto c = conn.exec("COMMIT;"); !c) return std::unexpected(c.error().message);
  return {};
}

// A bare query: the count of matches and the first page of 100 note ids, as a search list needs;
// `sorted` orders the page as the list does (pinned first, then the latest update, the id breaking
// ties), otherwise the page is whatever rows come first.
std::expected<int64_t, std::string> run_bare(SqliteConnection& conn, const std::string& where,
                                            const std::string& match, bool sorted) {
  int64_t total = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::string sql = pass == 0 ? "SELECT count(*) FROM " + where
                                : fmt::format("SELECT bare_notes.id FROM {}{} LIMIT 100", where,
                                              sorted ? " ORDER BY bare_notes.pinned DESC, bare_notes.updated DESC, "
                                                       "bare_notes.id"
                                                     : "");
    auto stmt = conn.cached(sql);
    if (!stmt) return std::unexpected(stmt.error().message);
    (*stmt)->reset();
    if (!match.empty()) (*stmt)->bind_text(1, match);
    std::vector<std::string> ids;
    while (true) {
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(row.error().message);
      if (!*row) break;
      if (pass == 0)
        total = (*stmt)->column_int64(0);
      else
        ids.push_back((*stmt)->column_text(0).value_or(""));
    }
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// Child processes without a polling loop, so that a fast child is timed to the microsecond.

std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs argv with standard output into `out_file`; answers the exit status or -1.
int run_to_file(const std::vector<std::string>& argv, const std::string& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t count_lines(const std::string& file) {
  std::ifstream in(file);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// A bare atomic write: temporary file, flush, rename, folder flush.
bool bare_atomic_write(const fs::path& path, const std::string& bytes) {
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return false;
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  ::fsync(dir);
  ::close(dir);
  return true;
}

// The machine the figures come from: its cores and how busy it is (the three load averages).
void print_machine() {
  std::string load = "?";
  if (std::ifstream in("/proc/loadavg"); in) {
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    load = fmt::format("load1={} load5={} load15={}", one, five, fifteen);
  }
  fmt::print("machine cores={} online={} {}\n", std::thread::hardware_concurrency(), ::sysconf(_SC_NPROCESSORS_ONLN),
             load);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------

struct Bench {
  Args args;
  fs::path root, vault, data;
  GeneratedVault generated;
  std::shared_ptr<VaultSession> session;
  std::vector<BareNote> bare_notes;
  std::optional<SqliteConnection> bare;
  int failures = 0;

  size_t n() const { return args.notes; }
  static EnexBenchTools enex_tools() { return EnexBenchTools{.bare_atomic_write = bare_atomic_write}; }
  int runs(int smoke, int full) const { return args.smoke ? smoke : full; }
  bool wanted(std::string_view group) const {
    return args.only.empty() || group.starts_with(args.only) || std::string_view(args.only).starts_with(group);
  }
  void fail(std::string_view figure, std::string_view error) {
    fmt::print(stderr, "{}: {}\n", figure, error);
    ++failures;
  }

  // The bare baseline built from the vault's files: listed, read and parsed on the shared pool,
  // then stored in a fresh database file. Answers the milliseconds it took; the extracted notes are
  // kept for the search terms.
  std::expected<double, std::string> build_bare() {
    bare.reset();
    auto start = Clock::now();
    std::vector<BareNote> notes = extract_notes(vault, generated);
    auto conn = open_bare_db(root / "bare.sqlite");
    if (!conn) return std::unexpected(conn.error());
    if (auto r = load_bare(*conn, notes); !r) return std::unexpected(r.error());
    double ms = ms_since(start);
    // Queried from the database file, not through a write-ahead log as long as the whole load:
    // the product's index is checkpointed too (not timed, as the rebuild's swap is its own).
    if (auto r = conn->exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r) return std::unexpected(r.error().message);
    bare_notes = std::move(notes);
    bare = std::move(*conn);
    return ms;
  }

  std::expected<void, std::string> ensure_bare() {
    if (bare) return {};
    auto ms = build_bare();
    if (!ms) return std::unexpected(ms.error());
    return {};
  }

  // What a figure that writes into the vault changes, put back when it ends, so that no figure
  // measures another's leftovers (locked notes, a locked notebook, 64 MiB blobs) in this run or,
  // with --keep-vault, in a later one: the named notes' folders are copied aside and copied back,
  // attachments and notebook records that were not there before go, and the index follows.
  struct VaultChanges {
    std::vector<std::string> ids;
    std::set<fs::path> blobs, notebooks;
    fs::path aside;
  };

  std::set<fs::path> files_below(const fs::path& folder) {
    std::set<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) out.insert(it->path());
    }
    return out;
  }

  // Copies the folders of `ids` aside before the figure changes them.
  std::expected<void, std::string> copy_aside(VaultChanges& changes, const std::vector<std::string>& ids) {
    std::error_code ec;
    for (const auto& id : ids) {
      auto folder = note_dir(vault, id);
      if (!folder) return std::unexpected(folder.error());
      fs::create_directories(changes.aside / id, ec);
      fs::copy(*folder, changes.aside / id, fs::copy_options::recursive, ec);
      if (ec) return std::unexpected("setting " + id + " aside: " + ec.message());
      changes.ids.push_back(id);
    }
    return {};
  }

  std::expected<VaultChanges, std::string> set_aside(std::string_view figure, const std::vector<std::string>& ids) {
    VaultChanges changes;
    changes.aside = root / "set-aside" / std::string(figure);
    std::error_code ec;
    fs::remove_all(changes.aside, ec);
    changes.blobs = files_below(vault / "blobs");
    changes.notebooks = files_below(vault / "notebooks");
    if (auto copied = copy_aside(changes, ids); !copied) return std::unexpected(copied.error());
    return changes;
  }

  // Puts a figure's changes back when it ends, whichever way it ends.
  struct PutBack {
    Bench* run;
    std::string figure;
    VaultChanges changes;
    ~PutBack() { run->put_back(figure, changes); }
  };

  void put_back(std::string_view figure, const VaultChanges& changes) {
    std::error_code ec;
    for (const auto& id : changes.ids) {
      auto folder = note_dir(vault, id);
      if (!folder) continue;
      fs::remove_all(*folder, ec);
      fs::create_directories(*folder, ec);
      fs::copy(changes.aside / id, *folder, fs::copy_options::recursive, ec);
      if (ec) fail(figure, "putting " + id + " back: " + ec.message());
    }
    for (const auto& file : files_below(vault / "blobs"))
      if (!changes.blobs.contains(file)) fs::remove(file, ec);
    bool notebooks_changed = false;
    for (const auto& file : files_below(vault / "notebooks")) {
      if (!changes.notebooks.contains(file)) {
        fs::remove(file, ec);
        notebooks_changed = true;
      }
    }
    if (notebooks_changed) {
      if (auto r = request_meta_mirror(*session); !r) fail(figure, "mirroring the notebooks: " + r.error());
    }
    if (!changes.ids.empty()) {
      if (auto r = on_notes_changed(*session, changes.ids); !r) fail(figure, "reindexing what was put back: " + r.error());
    }
    fs::remove_all(changes.aside, ec);
  }

  void index_rebuild() {
    std::vector<double> times;
    bool peak_reset = reset_peak_rss();
    int64_t rss_before = proc_status_kib("VmRSS");
    for (int run = 0; run < runs(1, 3); ++run) {
      auto start = Clock::now();
      auto r = rebuild_index(*session, true, {});
      if (!r) return fail("index_rebuild", r.error());
      times.push_back(ms_since(start));
      if (run == 0) {
        const int64_t peak = peak_rss_kib(peak_reset);
        fmt::print("index_rebuild_peak_rss n={} peak_mib={:.1f} before_mib={:.1f}\n", n(),
                   static_cast<double>(peak) / 1024.0, static_cast<double>(rss_before) / 1024.0);
      }
    }
    // The baseline: the same files read, parsed and stored bare, as many times.
    std::vector<double> base;
    for (int run = 0; run < runs(1, 3); ++run) {
      auto ms = build_bare();
      if (!ms) return fail("index_rebuild", ms.error());
      base.push_back(*ms);
    }
    auto s = stats_of(times);
    print_figure("index_rebuild", n(), s.median, std::nullopt, stats_of(base).median);
  }

  void catch_up() {
    std::vector<double> times;
    for (int run = 0; run < runs(3, 9); ++run) {
      auto start = Clock::now();
      auto r = rebuild_index(*session, false, {});
      if (!r) return fail("catch_up", r.error());
      times.push_back(ms_since(start));
      if (r->updated != 0) note(fmt::format("catch_up: {} notes updated in an unchanged vault", r->updated));
    }
    // The baseline lists every note folder and checks its file, on the same threads.
    std::vector<double> base;
    for (int run = 0; run < runs(3, 9); ++run) {
      auto start = Clock::now();
      size_t seen = list_note_files(vault / "notes").size();
      base.push_back(ms_since(start));
      if (seen == 0) return fail("catch_up", "the listing found no note files");
    }
    auto s = stats_of(times);
    print_figure("catch_up", n(), s.median, s.p95, stats_of(base).median);
  }

  // A run of words from a live note's body, for phrases and exact texts that surely occur.
  std::string words_from_note(size_t which, size_t count) {
    for (size_t k = which; k < bare_notes.size(); ++k) {
      const BareNote& b = bare_notes[k];
      if (b.trashed || b.body.size() < 400) continue;
      std::vector<std::string> words;
      size_t pos = b.body.find(' ', 100);
      while (words.size() < count && pos != std::string::npos) {
        size_t next = b.body.find_first_of(" .\n", pos + 1);
        std::string w = b.body.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        if (w.empty() || b.body[next] != ' ') {
          words.clear();
        } else {
          words.push_back(w);
        }
        pos = next;
      }
      if (words.size() == count) {
        std::string out;
        for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
        return out;
      }
    }
    return "budget project";
  }

  struct Query {
    std::string kind;
    std::string text;        // the query language
    std::string bare_where;  // the bare table expression after FROM
    std::string bare_match;  // bound to its one parameter, when it has one
  };

  std::vector<Query> queries() {
    const std::string live = "bare_fts JOIN bare_notes ON bare_notes.rowid = bare_fts.rowid WHERE bare_fts MATCH ?1 AND trashed = 0";
    const std::string phrase = words_from_note(bare_notes.size() / 3, 2);
    const std::string& tag0 = generated.tag_names.front();
    const std::string& tag_rare = generated.tag_names[generated.tag_names.size() * 4 / 5];
    const std::string& notebook0 = generated.notebook_names.front();
    const std::string& notebook7 = generated.notebook_names[7 % generated.notebook_names.size()];
    // 2024-01-01 and 2023-06-01, local midnight taken as UTC for the bare side.
    const std::string since_2024 = "bare_notes WHERE created >= 1704067200000 AND trashed = 0";
    return {
        {"word", "budget", live, "budget"},
        {"word", "погода", live, "погода"},
        {"word", "grădină", live, "grădină"},
        {"word", "xylophone", live, "xylophone"},
        {"phrase", "\"" + phrase + "\"", live, "\"" + phrase + "\""},
        {"prefix", "bibli*", live, "bibli*"},
        {"prefix", "рецеп*", live, "рецеп*"},
        {"tag", "tag:" + tag0, live, "tags : \"" + tag0 + "\""},
        {"tag", "tag:" + tag_rare, live, "tags : \"" + tag_rare + "\""},
        {"notebook", "notebook:\"" + notebook0 + "\"", live, "notebook : \"" + notebook0 + "\""},
        {"date", "created:20240101", since_2024, ""},
        {"combined", "budget tag:" + tag0 + " created:20230601",
         "bare_fts JOIN bare_notes ON bare_notes.rowid = bare_fts.rowid WHERE bare_fts MATCH ?1 AND trashed = 0 AND created >= 1685577600000",
         "budget AND tags : \"" + tag0 + "\""},
        {"combined", "notebook:\"" + notebook7 + "\" погода -xylophone", live,
         "notebook : \"" + notebook7 + "\" AND погода NOT xylophone"},
    };
  }

  void search() {
    if (auto b = ensure_bare(); !b) return fail("search", b.error());
    auto qs = queries();
    // Two baselines: the bare query with the list's order (the one the ratio is on) and without.
    std::map<std::string, std::vector<double>> mine_by_kind, sorted_by_kind, unsorted_by_kind;
    std::vector<double> mine_all, sorted_all, unsorted_all;
    for (const Query& q : qs) {
      int64_t total = -1, bare_total = -1;
      for (int rep = 0; rep < runs(3, 15); ++rep) {
        auto start = Clock::now();
        auto r = run_search(*session, SearchSpec{.query = q.text}, SearchPage{});
        double ms = ms_since(start);
        if (!r) return fail("search", fmt::format("{}: {}", q.text, r.error()));
        total = r->total;
        mine_all.push_back(ms);
        mine_by_kind[q.kind].push_back(ms);

        for (bool sorted : {true, false}) {
          start = Clock::now();
          auto b = run_bare(*bare, q.bare_where, q.bare_match, sorted);
          ms = ms_since(start);
          if (!b) return fail("search", fmt::format("bare {}: {}", q.bare_match, b.error()));
          bare_total = *b;
          (sorted ? sorted_all : unsorted_all).push_back(ms);
          (sorted ? sorted_by_kind : unsorted_by_kind)[q.kind].push_back(ms);
        }
      }
      note(fmt::format("search \"{}\": {} notes (bare: {})", q.text, total, bare_total));
    }
    // The ratio compares 95th percentiles, the figure the target is set on.
    auto unsorted_part = [](double mine_p95, double unsorted_p95) {
      return fmt::format(" unsorted_ms={:.2f} unsorted_ratio={:.2f}", unsorted_p95,
                         unsorted_p95 > 0 ? mine_p95 / unsorted_p95 : 0.0);
    };
    for (const auto& [kind, times] : mine_by_kind) {
      auto s = stats_of(times);
      auto b = stats_of(sorted_by_kind[kind]);
      auto u = stats_of(unsorted_by_kind[kind]);
      print_figure("search_" + kind, n(), s.median, s.p95, b.p95, s.p95, unsorted_part(s.p95, u.p95));
    }
    auto s = stats_of(mine_all);
    print_figure("search", n(), s.median, s.p95, stats_of(sorted_all).p95, s.p95,
                 unsorted_part(s.p95, stats_of(unsorted_all).p95));
  }

  void builder() {
    if (auto b = ensure_bare(); !b) return fail("builder", b.error());
    auto rg = find_on_path("rg");
    if (!rg) note("rg (ripgrep) is not installed: the builder figures have no baseline");
    struct Case {
      std::string name;
      Mode mode;
      std::string value;
      std::vector<std::string> rg_args;
      std::optional<std::string> notebook;  // the notebook filter narrowing the notes read
    };
    const std::string exact = words_from_note(bare_notes.size() / 2, 3);
    const std::string budget = "бюдж[её]т\\w*|budget\\w*|buget\\w*";
    const std::string& narrow_notebook = generated.notebook_names[7 % generated.notebook_names.size()];
    std::vector<Case> cases = {
        {"builder_regex", Mode::Regex, budget, {"-e", budget}, std::nullopt},
        {"builder_regex", Mode::Regex, "tele(scope|scop|skop)", {"-e", "tele(scope|scop|skop)"}, std::nullopt},
        {"builder_regex_narrowed", Mode::Regex, budget, {"-e", budget}, narrow_notebook},
        {"builder_exact", Mode::Exact, exact, {"-F", "-i", "-e", exact}, std::nullopt},
    };
    std::map<std::string, std::vector<double>> mine, base;
    const std::string out_file = (root / "rg.out").string();
    for (const Case& c : cases) {
      SearchSpec spec;
      spec.advanced = true;
      spec.rows = {Row{.field = Field::Everything, .mode = c.mode, .value = c.value}};
      spec.filters.notebook = c.notebook;
      // rg reads the whole notes folder, or exactly the live notes of the narrowing notebook.
      std::vector<std::string> rg_targets;
      if (c.notebook) {
        for (const BareNote& b : bare_notes)
          if (!b.trashed && b.notebook == *c.notebook)
            rg_targets.push_back((vault / "notes" / b.id.substr(0, 2) / b.id / "note.json").string());
      } else {
        rg_targets.push_back((vault / "notes").string());
      }
      int64_t total = -1;
      size_t rg_files = 0;
      bool refused = false;
      for (int rep = 0; rep < runs(2, 7) && !refused; ++rep) {
        auto start = Clock::now();
        auto r = run_search(*session, spec, SearchPage{});
        double ms = ms_since(start);
        if (!r && r.error().find("Narrow the query") != std::string::npos) {
          // Too many candidates for the scan: the refusal is the answer, recorded on its own line.
          fmt::print("{}_refused n={} limit={} pattern=\"{}\"\n", c.name, n(), kScanCandidateLimit, c.value);
          std::fflush(stdout);
          refused = true;
          break;
        }
        if (!r) return fail(c.name, r.error());
        total = r->total;
        mine[c.name].push_back(ms);
        if (rg) {
          std::vector<std::string> argv = {*rg, "-l", "--no-messages", "-g", "note.json"};
          argv.insert(argv.end(), c.rg_args.begin(), c.rg_args.end());
          argv.insert(argv.end(), rg_targets.begin(), rg_targets.end());
          start = Clock::now();
          int rc = run_to_file(argv, out_file);
          ms = ms_since(start);
          if (rc != 0 && rc != 1) return fail(c.name, fmt::format("rg exited with {}", rc));
          base[c.name].push_back(ms);
          rg_files = count_lines(out_file);
        }
      }
      if (!refused) note(fmt::format("{} \"{}\": {} notes (rg: {} files)", c.name, c.value, total, rg_files));
    }
    for (const auto& [name, times] : mine) {
      auto s = stats_of(times);
      std::optional<double> b;
      if (rg) b = stats_of(base[name]).median;
      print_figure(name, n(), s.median, s.p95, b);
    }
  }

  void note_save() {
    // A live note made about 20 KB long, saved again and again with one word changed.
    std::string id;
    for (size_t k = 0; k < generated.note_ids.size() && id.empty(); ++k) {
      auto stored = read_stored_note(vault, generated.note_ids[k]);
      // A kept vault may hold notes an earlier run's note_lock figure locked: saving one asks for
      // its password.
      if (stored && *stored && !(**stored).contains("deletedAt") && !(**stored).contains("locked"))
        id = generated.note_ids[k];
    }
    if (id.empty()) return fail("note_save", "no live plain note");
    auto changes = set_aside("note_save", {id});
    if (!changes) return fail("note_save", changes.error());
    PutBack put_back_at_end{this, "note_save", std::move(*changes)};
    Prng rng(7);
    std::string body = generate_prose(rng, 0, 20 * 1024);
    auto make = [&](int run) {
      Json para{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", fmt::format("{} {}", body, run)}}})}};
      Json note{{"id", id}, {"title", "A twenty kilobyte note"}, {"notebook", named_record_id(RecordKind::Notebooks, generated.notebook_names[0])},
                {"doc", {{"type", "doc"}, {"content", Json::array({para})}}}};
      return note;
    };
    std::vector<double> times, base;
    std::string last_bytes;
    for (int run = 0; run < runs(5, 25); ++run) {
      auto start = Clock::now();
      auto r = save_note(*session, make(run));
      times.push_back(ms_since(start));
      if (!r) return fail("note_save", r.error());
      last_bytes = r->dump(2);
    }
    fs::path bare_dir = root / "bare-save";
    std::error_code ec;
    fs::create_directories(bare_dir, ec);
    for (int run = 0; run < runs(5, 25); ++run) {
      std::string bytes = last_bytes + std::to_string(run);
      auto start = Clock::now();
      if (!bare_atomic_write(bare_dir / "note.json", bytes)) return fail("note_save", "bare atomic write failed");
      base.push_back(ms_since(start));
    }
    auto s = stats_of(times);
    print_figure("note_save", n(), s.median, s.p95, stats_of(base).median);
  }

  void duplicates_find() {
    std::vector<double> times;
    size_t groups = 0;
    for (int run = 0; run < runs(1, 3); ++run) {
      auto start = Clock::now();
      auto report = find_duplicates(*session, effective_min_chars(std::nullopt));
      times.push_back(ms_since(start));
      if (!report) return fail("duplicates_find", report.error());
      groups = report->exact.size() + report->similar.size();
    }
    note(fmt::format("duplicates_find: {} groups", groups));
    auto s = stats_of(times);
    print_figure("duplicates_find", n(), s.median, std::nullopt, std::nullopt);
  }

  // Storing a large file as an attachment (read once through both digests, copied while hashed,
  // flushed, renamed) beside a bare flushed copy of the same file.
  void blob_put_path() {
    const size_t size = (args.smoke ? 4 : 64) * 1048576;
    fs::path sources = root / "blob-sources";
    std::error_code ec;
    fs::create_directories(sources, ec);
    auto changes = set_aside("blob_put_path", {});
    if (!changes) return fail("blob_put_path", changes.error());
    PutBack put_back_at_end{this, "blob_put_path", std::move(*changes)};
    Prng rng(11);
    std::string bytes = generate_prose(rng, 0, size);
    std::vector<double> times, base;
    for (int run = 0; run < runs(2, 7); ++run) {
      fs::path source = sources / fmt::format("file-{}.txt", run);
      std::string variant = bytes + std::to_string(run);  // a new name each run, so every run copies
      if (!bare_atomic_write(source, variant)) return fail("blob_put_path", "writing the source failed");
      BlobFileRequest request;
      request.path = source;
      auto start = Clock::now();
      auto r = put_blob_file(vault, root / "caches", request);
      times.push_back(ms_since(start));
      if (!r) return fail("blob_put_path", r.error());
      CopyFileOptions options;
      options.flush = true;
      start = Clock::now();
      auto copied = copy_file_data(source, sources / "bare-copy", options);
      base.push_back(ms_since(start));
      if (!copied) return fail("blob_put_path", copied.error());
    }
    fs::remove_all(sources, ec);
    note(fmt::format("blob_put_path: files of {} MiB", size / 1048576));
    auto s = stats_of(times);
    print_figure("blob_put_path", n(), s.median, s.p95, stats_of(base).median);
  }

  // Locking one live note with three attachments in place, a different note each run: sealing,
  // the write, and the scrub's scan of every note folder for other mentions of its attachments.
  // Beside it the bare walk that reads every note file once.
  void note_lock() {
    std::vector<std::string> ids;
    for (size_t k = 0; k < generated.note_ids.size() && ids.size() < static_cast<size_t>(runs(2, 7)); ++k) {
      auto stored = read_stored_note(vault, generated.note_ids[k]);
      if (stored && *stored && !(**stored).contains("deletedAt") && !(**stored).contains("locked"))
        ids.push_back(generated.note_ids[k]);
    }
    if (ids.empty()) return fail("note_lock", "no plain note");
    auto changes = set_aside("note_lock", ids);
    if (!changes) return fail("note_lock", changes.error());
    PutBack put_back_at_end{this, "note_lock", std::move(*changes)};
    const SecureBytes key(std::string(32, '\x5a'));
    const NoteLockKeyEntry entry{NoteLockKind::Own, Json{{"bench", true}}};
    auto reindex = [](VaultSession& v, const std::vector<std::string>& changed) { return on_notes_changed(v, changed); };
    Prng rng(13);
    std::vector<double> times, base;
    for (const auto& id : ids) {
      Json note = **read_stored_note(vault, id);
      Json resources = Json::array();
      for (int i = 0; i < 3; ++i) {
        auto stored = put_blob(vault, generate_prose(rng, 0, 256 * 1024) + id + std::to_string(i));
        if (!stored) return fail("note_lock", stored.error());
        resources.push_back(Json{{"sha256", stored->name}, {"mime", "text/plain"}});
      }
      note["resources"] = resources;
      if (auto w = write_note_locked(vault, note); !w) return fail("note_lock", w.error());
      auto start = Clock::now();
      auto locked = lock_note(*session, key, entry, note, &note, true, {}, {}, reindex);
      times.push_back(ms_since(start));
      if (!locked) return fail("note_lock", locked.error());

      start = Clock::now();
      size_t bytes = 0;
      for (const auto& shard : fs::directory_iterator(vault / "notes")) {
        for (const auto& folder : fs::directory_iterator(shard.path())) {
          for (const auto& file : fs::directory_iterator(folder.path())) {
            if (file.is_regular_file()) {
              if (auto b = read_file_bytes(file.path())) bytes += b->size();
            }
          }
        }
      }
      base.push_back(ms_since(start));
      if (bytes == 0) return fail("note_lock", "the bare walk read nothing");
    }
    auto s = stats_of(times);
    print_figure("note_lock", n(), s.median, s.p95, stats_of(base).median);
  }

  // The sealing pass of locked notebooks over a batch of written notes while the vault holds a
  // locked notebook: up to 2000 plain notes of other notebooks and 20 notes already locked for the
  // notebook's current key, each of which should cost one read of its note.json. Beside it the bare
  // read and parse of the same note files.
  void seal_pass() {
    // The notes it seals are set aside once chosen; before them it writes only the notebook record.
    auto changes = set_aside("seal_pass", {});
    if (!changes) return fail("seal_pass", changes.error());
    PutBack put_back_at_end{this, "seal_pass", std::move(*changes)};
    const std::string notebook_id = "bench-locked";
    const SecureBytes secret(std::string(32, '\x33'));
    auto key_file = crypto::create_vault_key_file("bench notebook password", secret);
    if (!key_file) return fail("seal_pass", key_file.error());
    const Json record{{"id", notebook_id},
                      {"name", "Bench locked"},
                      {"lock", Json{{"kind", "own"},
                                    {"public", base64_encode(crypto::x25519_public_key(secret))},
                                    {"secret", std::move(*key_file)}}}};
    if (auto w = write_json_file(vault / "notebooks" / (notebook_id + ".json"), record); !w) {
      return fail("seal_pass", w.error());
    }
    std::vector<std::string> sealed, ids;
    for (const auto& id : generated.note_ids) {
      if (sealed.size() >= 20 && ids.size() >= 2000) break;
      auto stored = read_stored_note(vault, id);
      if (!stored || !*stored || (**stored).contains("locked")) continue;
      (sealed.size() < 20 ? sealed : ids).push_back(id);
    }
    if (auto copied = copy_aside(put_back_at_end.changes, sealed); !copied) return fail("seal_pass", copied.error());
    for (const auto& id : sealed) {
      Json note = **read_stored_note(vault, id);
      note["notebook"] = notebook_id;
      if (auto w = write_note_locked(vault, note); !w) return fail("seal_pass", w.error());
    }
    auto reindex = [](VaultSession& v, const std::vector<std::string>& changed) {
      return reindex_session_notes(v, changed, {});
    };
    seal_locked_notebook_notes(*session, sealed, reindex);
    for (const auto& id : sealed) {
      auto stored = read_stored_note(vault, id);
      if (!stored || !*stored || !(**stored).contains("locked")) return fail("seal_pass", id + " was not sealed");
    }
    ids.insert(ids.end(), sealed.begin(), sealed.end());
    std::vector<double> times, base;
    for (int run = 0; run < runs(2, 7); ++run) {
      auto start = Clock::now();
      seal_locked_notebook_notes(*session, ids, reindex);
      times.push_back(ms_since(start));
      start = Clock::now();
      size_t read = 0;
      for (const auto& id : ids) {
        if (read_note_json(vault, id)) ++read;
      }
      base.push_back(ms_since(start));
      if (read != ids.size()) return fail("seal_pass", "a note did not read");
    }
    note(fmt::format("seal_pass: {} notes per pass, {} of them locked", ids.size(), sealed.size()));
    auto s = stats_of(times);
    print_figure("seal_pass", n(), s.median, s.p95, stats_of(base).median);
  }

  // Bulk extraction of attachment text: the body of `attachments_index` on a vault of its own whose
  // notes hold one small PDF each, every PDF read by the real PDF-text child (this executable) on
  // the configured pool; beside it the same children on the same files with the same parallelism
  // and no database.
  void attachments_index() {
    // The smoke run still has more PDFs than the pool has threads.
    const size_t count = args.smoke ? 12 : 200;
    const fs::path pdf_vault = root / "pdf-vault";
    // Opening a missing folder makes the vault; the notes written next reach the index at the
    // catch-up.
    auto opened = open_vault_session(data, pdf_vault.string());
    if (!opened) return fail("attachments_index", opened.error());
    std::shared_ptr<VaultSession> pdf_session = std::move(*opened);
    std::vector<fs::path> files;
    for (size_t i = 0; i < count; ++i) {
      std::string bytes = testing::make_text_pdf(
          {{fmt::format("Report {} on the harbour", i), fmt::format("{} boats and {} lighthouses", i * 7, i % 13)}});
      std::string name = sha256_hex(bytes);
      fs::path file = pdf_vault / "blobs" / name.substr(0, 2) / name;
      std::string id = fmt::format("pdf-note-{:04}", i);
      Json note{{"id", id}, {"title", "PDF " + id}, {"resources", {{{"sha256", name}, {"mime", "application/pdf"}}}}};
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      fs::create_directories(pdf_vault / "notes" / id.substr(0, 2) / id, ec);
      if (!bare_atomic_write(file, bytes) ||
          !bare_atomic_write(pdf_vault / "notes" / id.substr(0, 2) / id / "note.json", note.dump()))
        return fail("attachments_index", "writing the vault failed");
      files.push_back(file);
    }
    if (auto r = rebuild_index(*pdf_session, false, {}); !r) return fail("attachments_index", r.error());

    const size_t threads = attach_thread_count_from_env();
    std::vector<double> times, base;
    for (int run = 0; run < runs(1, 3); ++run) {
      if (auto r = pdf_session->with_writer([](SqliteConnection& writer) { return writer.exec("DELETE FROM blob_text"); });
          !r)
        return fail("attachments_index", r.error().message);
      auto start = Clock::now();
      auto r = index_attachments(*pdf_session, count, {});
      times.push_back(ms_since(start));
      if (!r) return fail("attachments_index", r.error());
      if (r->done != count || r->notes_reindexed != count)
        return fail("attachments_index", fmt::format("{} extracted, {} notes reindexed", r->done, r->notes_reindexed));
    }
    std::error_code ec;
    const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    for (int run = 0; run < runs(1, 3); ++run) {
      std::atomic<size_t> with_text{0};
      auto start = Clock::now();
      auto pool = run_on_own_threads(threads, files.size(), [&](size_t i) {
        ChildOptions options;
        options.discard_stderr = true;
        auto child = run_child_with_timeout({exe, "--pdf-text", files[i].string()}, options);
        if (child && child->exit_code == 0) ++with_text;
      });
      base.push_back(ms_since(start));
      if (!pool) return fail("attachments_index", pool.error());
      if (with_text != count) return fail("attachments_index", fmt::format("bare: {} PDFs gave text", with_text.load()));
    }
    note(fmt::format("attachments_index: {} PDFs on {} threads", count, threads));
    print_figure("attachments_index", count, stats_of(times).median, std::nullopt, stats_of(base).median);
  }

  void sync_transfer() {
    const size_t mib = args.smoke ? 16 : 200;
    auto rig = SyncTransferRig::start(root, mib);
    if (!rig) return fail("sync_transfer", rig.error());
    std::vector<double> up, down, bare_up, bare_down;
    bool peak_reset = reset_peak_rss();
    int64_t rss_before = proc_status_kib("VmRSS");
    auto timed = [](std::vector<double>& into, auto&& step) {
      auto start = Clock::now();
      auto r = step();
      into.push_back(ms_since(start));
      return r;
    };
    for (int run = 0; run < runs(1, 3); ++run) {
      if (auto r = timed(up, [&] { return (*rig)->upload(); }); !r) return fail("sync_transfer", r.error());
      if (auto r = timed(down, [&] { return (*rig)->download(); }); !r) return fail("sync_transfer", r.error());
    }
    // The client's peak, read before the bare transfer holds the file in memory.
    const int64_t peak = peak_rss_kib(peak_reset);
    for (int run = 0; run < runs(1, 3); ++run) {
      if (auto r = timed(bare_up, [&] { return (*rig)->bare_up(); }); !r) return fail("sync_transfer", r.error());
      if (auto r = timed(bare_down, [&] { return (*rig)->bare_down(); }); !r) return fail("sync_transfer", r.error());
    }
    const double u = stats_of(up).median, d = stats_of(down).median;
    const double bu = stats_of(bare_up).median, bd = stats_of(bare_down).median;
    fmt::print("sync_transfer n={} median_ms={:.2f} baseline_ms={:.2f} ratio={:.2f} up_ms={:.2f} down_ms={:.2f} "
               "bare_up_ms={:.2f} bare_down_ms={:.2f} peak_mib={:.1f} before_mib={:.1f}\n",
               mib, u + d, bu + bd, bu + bd > 0 ? (u + d) / (bu + bd) : 0.0, u, d, bu, bd,
               static_cast<double>(peak) / 1024.0, static_cast<double>(rss_before) / 1024.0);
    std::fflush(stdout);
  }

  // Opening the vault as the window does, up to the first page of the library (`search` with no
  // query), beside opening the same index file with SQLite alone and running that page's count and
  // first 100 rows in the list's order. The figure's sessions are the only ones open meanwhile.
  void vault_open() {
    const fs::path index_file = session->index_path;
    session.reset();
    auto reopen = [&] {
      auto opened = open_vault_session(data, vault.string());
      if (!opened) return fail("vault_open_100k", "opening the vault again: " + opened.error());
      session = std::move(*opened);
    };
    std::vector<double> times, base;
    for (int run = 0; run < runs(2, 7); ++run) {
      auto start = Clock::now();
      auto opened = open_vault_session(data, vault.string());
      if (!opened) {
        reopen();
        return fail("vault_open_100k", opened.error());
      }
      auto page = run_search(**opened, SearchSpec{}, SearchPage{});
      times.push_back(ms_since(start));
      if (!page || page->total <= 0) {
        reopen();
        return fail("vault_open_100k", page ? "the first page is empty" : page.error());
      }
    }
    for (int run = 0; run < runs(2, 7); ++run) {
      auto start = Clock::now();
      auto conn = SqliteConnection::open(index_file.string(), 0x00000001);  // READONLY
      if (!conn) {
        reopen();
        return fail("vault_open_100k", "bare open: " + conn.error().message);
      }
      int64_t total = 0;
      size_t rows = 0;
      for (const char* sql : {"SELECT count(*) FROM notes WHERE deleted_at IS NULL",
                              "SELECT id, title, snippet FROM notes WHERE deleted_at IS NULL "
                              "ORDER BY pinned DESC, updated DESC, id LIMIT 100"}) {
        (void)conn->exec("PRAGMA cache_size=-32000;");
        auto stmt = conn->prepare(sql);
        if (!stmt) {
          reopen();
          return fail("vault_open_100k", "bare query: " + stmt.error().message);
        }
        for (;;) {
          auto row = stmt->step();
          if (!row || !*row) break;
          if (total == 0) total = stmt->column_int64(0);
          ++rows;
        }
      }
      base.push_back(ms_since(start));
      if (total <= 0 || rows <= 1) {
        reopen();
        return fail("vault_open_100k", "the bare page is empty");
      }
    }
    reopen();
    auto s = stats_of(times);
    print_figure("vault_open_100k", n(), s.median, s.p95, stats_of(base).median);
  }

  // One tag added to up to 10,000 notes through the bulk update the window uses, beside the same
  // note files read, given the tag and rewritten with bare atomic writes (into a folder of their
  // own) and their rows updated in the bare index in one transaction. The notes are put back after.
  void bulk_tag() {
    if (auto b = ensure_bare(); !b) return fail("bulk_tag", b.error());
    const size_t count = std::min<size_t>(generated.note_ids.size(), 10000);
    const std::vector<std::string> ids(generated.note_ids.begin(), generated.note_ids.begin() + count);
    const std::string& tag_name = generated.tag_names.back();
    const std::string tag_id = named_record_id(RecordKind::Tags, tag_name);
    auto changes = set_aside("bulk_tag", ids);
    if (!changes) return fail("bulk_tag", changes.error());
    PutBack put_back_at_end{this, "bulk_tag", std::move(*changes)};

    auto start = Clock::now();
    auto result = bulk_update(*session, ids, BulkSet{.add_tags = std::vector<std::string>{tag_id}},
                              [](const Progress&) {}, MonotonicClock::instance());
    const double product_ms = ms_since(start);
    if (!result) return fail("bulk_tag", result.error());
    note(fmt::format("bulk_tag: {} updated, {} unchanged, {} errors", result->updated, result->unchanged,
                     result->errors));

    std::unordered_map<std::string, size_t> bare_row;
    for (size_t k = 0; k < bare_notes.size(); ++k) bare_row[bare_notes[k].id] = k;
    const fs::path bare_dir = root / "bare-bulk";
    std::error_code ec;
    fs::remove_all(bare_dir, ec);
    fs::create_directories(bare_dir, ec);
    start = Clock::now();
    for (const auto& id : ids) {
      auto folder = note_dir(vault, id);
      if (!folder) return fail("bulk_tag", folder.error());
      auto bytes = read_file_bytes(*folder / "note.json");
      if (!bytes) return fail("bulk_tag", "bare read: " + bytes.error());
      auto note = parse_json_text(*bytes);
      if (!note || !note->is_object()) return fail("bulk_tag", "bare parse of " + id);
      Json& tags = (*note)["tags"];
      if (!tags.is_array()) tags = Json::array();
      tags.push_back(tag_id);
      (*note)["updated"] = static_cast<int64_t>(std::time(nullptr)) * 1000;
      if (!bare_atomic_write(bare_dir / (id + ".json"), note->dump(2))) return fail("bulk_tag", "bare write of " + id);
    }
    if (auto r = bare->exec("BEGIN;"); !r) return fail("bulk_tag", r.error().message);
    auto fts = bare->prepare(
        "INSERT OR REPLACE INTO bare_fts(rowid, title, body, tags, notebook, ocr, url) VALUES(?,?,?,?,?,?,?)");
    auto side = bare->prepare("UPDATE bare_notes SET updated = ? WHERE rowid = ?");
    if (!fts || !side) return fail("bulk_tag", "bare statements");
    for (const auto& id : ids) {
      auto found = bare_row.find(id);
      if (found == bare_row.end()) continue;
      const BareNote& b = bare_notes[found->second];
      const int64_t rowid = static_cast<int64_t>(found->second) + 1;
      fts->reset();
      fts->bind_int64(1, rowid).bind_text(2, b.title).bind_text(3, b.body).bind_text(4, b.tags + " " + tag_name);
      fts->bind_text(5, b.notebook).bind_text(6, b.ocr).bind_text(7, b.url);
      if (auto r = fts->run(); !r) return fail("bulk_tag", r.error().message);
      side->reset();
      side->bind_int64(1, static_cast<int64_t>(std::time(nullptr)) * 1000).bind_int64(2, rowid);
      if (auto r = side->run(); !r) return fail("bulk_tag", r.error().message);
    }
    if (auto r = bare->exec("COMMIT;"); !r) return fail("bulk_tag", r.error().message);
    const double bare_ms = ms_since(start);
    fs::remove_all(bare_dir, ec);
    // The bare index holds the tag now: built again before a later figure reads it.
    bare.reset();
    print_figure("bulk_tag", count, product_ms, std::nullopt, bare_ms);
  }

  // Runs last: the attachments it adds to the vault are removed again afterwards.
  void sync_push() {
    auto rig = SyncPushRig::start(session, root, std::max<size_t>(1, n() / 10));
    if (!rig) return fail("sync_push", rig.error());
    bool peak_reset = reset_peak_rss();
    int64_t rss_before = proc_status_kib("VmRSS");
    auto start = Clock::now();
    if (auto r = (*rig)->push(); !r) return fail("sync_push", r.error());
    const double push_ms = ms_since(start);
    const int64_t peak = peak_rss_kib(peak_reset);
    start = Clock::now();
    if (auto r = (*rig)->bare_copy(); !r) return fail("sync_push", r.error());
    const double copy_ms = ms_since(start);
    start = Clock::now();
    if (auto r = (*rig)->bare_stream(); !r) return fail("sync_push", r.error());
    const double stream_ms = ms_since(start);
    start = Clock::now();
    if (auto r = (*rig)->bare_put(); !r) return fail("sync_push", r.error());
    const double put_ms = ms_since(start);
    auto ratio = [&](double base) { return base > 0 ? push_ms / base : 0.0; };
    print_figure("sync_push", n(), push_ms, std::nullopt, copy_ms, std::nullopt,
                 fmt::format(" stream_ms={:.2f} stream_ratio={:.2f} put_ms={:.2f} put_ratio={:.2f} files={} mib={:.1f} "
                             "peak_mib={:.1f} before_mib={:.1f}",
                             stream_ms, ratio(stream_ms), put_ms, ratio(put_ms), (*rig)->files(),
                             static_cast<double>((*rig)->bytes()) / (1024.0 * 1024.0),
                             static_cast<double>(peak) / 1024.0, static_cast<double>(rss_before) / 1024.0));
  }

  // A second device pulls the generated vault from the reference server: the whole pull, index
  // included, beside copying the same files; the peak is this process's during the pulls.
  void sync_pull() {
    auto rig = SyncPullRig::start(root, vault, n() / 10);
    if (!rig) return fail("sync_pull", rig.error());
    std::vector<double> times, settled, base;
    bool peak_reset = reset_peak_rss();
    int64_t rss_before = proc_status_kib("VmRSS");
    for (int run = 0; run < runs(1, 3); ++run) {
      auto pulled = (*rig)->pull(run);
      if (!pulled) return fail("sync_pull", pulled.error());
      times.push_back(pulled->pull_ms);
      settled.push_back(pulled->settled_ms);
    }
    const int64_t peak = peak_rss_kib(peak_reset);
    for (int run = 0; run < runs(1, 3); ++run) {
      auto start = Clock::now();
      if (auto r = (*rig)->bare_copy(run); !r) return fail("sync_pull", r.error());
      base.push_back(ms_since(start));
    }
    std::vector<double> gets;
    for (int run = 0; run < runs(1, 3); ++run) {
      auto start = Clock::now();
      if (auto r = (*rig)->bare_get(run); !r) return fail("sync_pull", r.error());
      gets.push_back(ms_since(start));
    }
    std::vector<double> streams;
    for (int run = 0; run < runs(1, 3); ++run) {
      auto start = Clock::now();
      if (auto r = (*rig)->bare_stream(); !r) return fail("sync_pull", r.error());
      streams.push_back(ms_since(start));
    }
    const double get_ms = stats_of(gets).median;
    const double stream_ms = stats_of(streams).median;
    print_figure("sync_pull", n(), stats_of(times).median, std::nullopt, stats_of(base).median, std::nullopt,
                 fmt::format(" get_ms={:.2f} get_ratio={:.2f} stream_ms={:.2f} stream_ratio={:.2f} settled_ms={:.2f} "
                             "files={} mib={:.1f} peak_mib={:.1f} before_mib={:.1f}",
                             get_ms, get_ms > 0 ? stats_of(times).median / get_ms : 0.0, stream_ms,
                             stream_ms > 0 ? stats_of(times).median / stream_ms : 0.0, stats_of(settled).median,
                             (*rig)->files(),
                             static_cast<double>((*rig)->bytes()) / (1024.0 * 1024.0),
                             static_cast<double>(peak) / 1024.0, static_cast<double>(rss_before) / 1024.0));
  }

  // A new device takes a whole catalog feed page from a plain server into its sync database and
  // its index, beside inserting the same rows into an empty table. Needs no vault.
  void sync_catalog() {
    constexpr size_t kRows = 20000;
    auto rig = SyncCatalogRig::start(root, kRows);
    if (!rig) return fail("sync_catalog", rig.error());
    std::vector<double> times, base;
    for (int run = 0; run < runs(1, 3); ++run) {
      auto start = Clock::now();
      if (auto r = (*rig)->pull(run); !r) return fail("sync_catalog", r.error());
      times.push_back(ms_since(start));
      start = Clock::now();
      if (auto r = (*rig)->bare_insert(run); !r) return fail("sync_catalog", r.error());
      base.push_back(ms_since(start));
    }
    print_figure("sync_catalog", kRows, stats_of(times).median, std::nullopt, stats_of(base).median);
  }

  // The generated vault, written afresh or, with --keep-vault, taken from an earlier run of the
  // same size (its description is written last, so a half-written vault is never taken).
  std::expected<void, std::string> prepare_vault() {
    auto start = Clock::now();
    fs::path description;
    if (!args.keep_vault.empty()) {
      fs::path keep = fs::absolute(args.keep_vault);
      vault = keep / fmt::format("vault-{}", n());
      data = keep / fmt::format("data-{}", n());
      description = keep / fmt::format("generated-{}.json", n());
      if (auto text = read_file_bytes(description)) {
        auto j = parse_json_text(*text);
        if (j && j->is_object()) {
          generated.note_ids = j->value("note_ids", std::vector<std::string>{});
          generated.notebook_names = j->value("notebook_names", std::vector<std::string>{});
          generated.tag_names = j->value("tag_names", std::vector<std::string>{});
          generated.text_bytes = j->value("text_bytes", size_t{0});
          generated.pinned = j->value("pinned", size_t{0});
          generated.trashed = j->value("trashed", size_t{0});
          generated.links = j->value("links", size_t{0});
          generated.attachments = j->value("attachments", size_t{0});
          generated.history_slots = j->value("history_slots", size_t{0});
          if (!generated.note_ids.empty() && !generated.tag_names.empty() && !generated.notebook_names.empty()) {
            note(fmt::format("using the kept vault {} ({} notes)", vault.string(), n()));
            return {};
          }
        }
      }
      std::error_code ec;
      fs::remove_all(vault, ec);
      fs::remove_all(data, ec);
      fs::create_directories(data, ec);
    }
    auto g = generate_vault(vault, GeneratorOptions{.notes = n()});
    if (!g) return std::unexpected("generating the vault: " + g.error());
    generated = std::move(*g);
    note(fmt::format("generated {} notes ({:.1f} MB of text, {} pinned, {} trashed, {} links, {} attachments, "
                     "{} history slots) in {:.0f} ms",
                     n(), static_cast<double>(generated.text_bytes) / 1e6, generated.pinned, generated.trashed,
                     generated.links, generated.attachments, generated.history_slots, ms_since(start)));
    if (!description.empty()) {
      Json j{{"note_ids", generated.note_ids},         {"notebook_names", generated.notebook_names},
             {"tag_names", generated.tag_names},       {"text_bytes", generated.text_bytes},
             {"pinned", generated.pinned},             {"trashed", generated.trashed},
             {"links", generated.links},               {"attachments", generated.attachments},
             {"history_slots", generated.history_slots}};
      std::ofstream out(description, std::ios::binary | std::ios::trunc);
      out << j.dump();
      if (!out) return std::unexpected("writing " + description.string());
    }
    return {};
  }

  int run() {
    print_machine();
    // The crypto and transfer figures need no vault: measured first, while the process is small.
    if (wanted("crypto") && !run_crypto_figures(args.smoke)) ++failures;
    if (wanted("sync_transfer")) sync_transfer();
    if (wanted("secure_refresh") && !run_secure_figures(args.smoke)) ++failures;
    // The catalog figure makes its own server and device; it runs on demand, not in the smoke run.
    if (wanted("sync_catalog") && !args.smoke) sync_catalog();
    if (args.only.starts_with("crypto") || args.only == "sync_transfer" || args.only.starts_with("secure") ||
        args.only == "sync_catalog") {
      return failures == 0 ? 0 : 1;
    }
    // Nor do the import figures, which import into vaults of their own.
    if (wanted("enex_import")) {
      const size_t notes = args.notes_given ? args.notes : (args.smoke ? 300 : 10000);
      if (!run_enex_import(root, notes, enex_tools())) fail("enex_import", "not every note was imported");
    }
    if (!args.smoke && !args.only.empty() && wanted("enex_big")) {
      if (!run_enex_big(root, enex_tools())) fail("enex_big", "the first note was not imported or the second was");
    }
    if (args.only.starts_with("enex")) return failures == 0 ? 0 : 1;
    // Neither does the attachment-text figure, which makes a vault of PDFs of its own.
    if (wanted("attachments_index")) attachments_index();
    if (args.only.starts_with("attachments_index")) return failures == 0 ? 0 : 1;
    if (auto r = prepare_vault(); !r) {
      fmt::print(stderr, "{}\n", r.error());
      return 1;
    }
    std::error_code ec;
    fs::create_directories(data, ec);
    auto opened = open_vault_session(data, vault.string());
    if (!opened) {
      fmt::print(stderr, "opening the vault: {}\n", opened.error());
      return 1;
    }
    session = std::move(*opened);
    auto start = Clock::now();
    if (auto r = rebuild_index(*session, false, {}); !r) {
      fmt::print(stderr, "first index fill: {}\n", r.error());
      return 1;
    }
    note(fmt::format("first index fill in {:.0f} ms", ms_since(start)));

    // Before the lock figures seal files of the vault, which a device without a vault key refuses.
    if (wanted("sync_pull")) sync_pull();
    if (wanted("index_rebuild")) index_rebuild();
    if (wanted("catch_up")) catch_up();
    if (wanted("search")) search();
    if (wanted("vault_open_100k")) vault_open();
    if (wanted("builder")) builder();
    if (wanted("duplicates_find")) duplicates_find();
    if (wanted("note_save")) note_save();
    if (wanted("blob_put_path")) blob_put_path();
    if (wanted("note_lock")) note_lock();
    if (wanted("seal_pass")) seal_pass();
    if (wanted("bulk_tag")) bulk_tag();
    if (wanted("sync_push")) sync_push();
    return failures == 0 ? 0 : 1;
  }
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--smoke") {
      args.smoke = true;
    } else if (a == "--notes" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (!end || *end || v == 0) return std::nullopt;
      args.notes = v;
      args.notes_given = true;
    } else if (a == "--only" && i + 1 < argc) {
      args.only = argv[++i];
    } else if (a == "--write-enex" && i + 1 < argc) {
      args.write_enex = argv[++i];
    } else if (a == "--keep-vault" && i + 1 < argc) {
      args.keep_vault = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (args.smoke && !args.notes_given) args.notes = 200;
  return args;
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
  if (auto status = orvik::pdf_text_child_main(argc, argv)) return *status;
  using namespace orvik::bench;
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: orvik-bench [--notes N] [--only NAME] [--smoke] [--keep-vault DIR]\n"
                 "       orvik-bench --write-enex FILE [--notes N]\n");
    return 2;
  }
  if (!args->write_enex.empty()) {
    auto bytes = write_enex_export(args->write_enex, args->notes_given ? args->notes : 10000);
    if (!bytes) {
      std::fprintf(stderr, "orvik-bench: %s\n", bytes.error().c_str());
      return 1;
    }
    std::printf("%s %llu bytes\n", args->write_enex.c_str(), static_cast<unsigned long long>(*bytes));
    return 0;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "orvik-bench: cannot create a temporary folder\n");
    return 1;
  }
  int rc = 0;
  {
    Bench bench;
    bench.args = *args;
    bench.root = tmpl;
    bench.vault = bench.root / "vault";
    bench.data = bench.root / "data";
    std::error_code ec;
    std::filesystem::create_directories(bench.data, ec);
    rc = bench.run();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  // Background threads of the program the import figures ran (the attachment queue's) may still
  // wait for their next turn: end without tearing down what they use, as the program does.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
