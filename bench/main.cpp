// orvik-bench: measures the back end on a synthetic vault, each figure beside a bare baseline run
// in the same process, and prints one line per figure:
//
//     <name> n=<notes> median_ms=<x> [p95_ms=<y>] [baseline_ms=<z> ratio=<r>]
//
// Usage: orvik-bench [--notes N] [--only NAME] [--smoke]
//   --notes N    vault size (default 10000; 1000 with --smoke)
//   --only NAME  run only the figures whose name starts with NAME (index_rebuild, catch_up,
//                search, builder, note_save, duplicates_find, blob_put_path, crypto, sync_transfer)
//   --smoke      fewer repetitions, for the test run that keeps the benchmark working
//
// sync_transfer (a 200 MiB file, 16 MiB with --smoke) prints
//     sync_transfer n=<MiB> median_ms=<up+down> baseline_ms=<bare up+down> ratio=<r> up_ms=<x>
//         down_ms=<y> bare_up_ms=<x> bare_down_ms=<y> peak_mib=<p> before_mib=<b>
//
// Progress and notes go to standard error; the vault lives in a fresh temporary folder that is
// removed afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto_bench.hpp"
#include "generator.hpp"
#include "sync_transfer.hpp"
#include "index/note_text.hpp"
#include "index/rebuild.hpp"
#include "util/sqlite.hpp"
#include "search/duplicates.hpp"
#include "search/search.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "vault/blob_put.hpp"
#include "vault/meta_records.hpp"
#include "app/vault_open.hpp"
#include "vault/session.hpp"
#include "notes/note_save.hpp"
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
                  std::optional<double> baseline, std::optional<double> compared = std::nullopt) {
  std::string line = fmt::format("{} n={} median_ms={:.2f}", name, n, median);
  if (p95) line += fmt::format(" p95_ms={:.2f}", *p95);
  if (baseline) {
    double mine = compared ? *compared : median;
    line += fmt::format(" baseline_ms={:.2f} ratio={:.2f}", *baseline, *baseline > 0 ? mine / *baseline : 0.0);
  }
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

void note(std::string_view text) { fmt::print(stderr, "# {}\n", text); }

// Resident-set figures of this process in KiB, from /proc/self/status ("VmHWM", "VmRSS").
int64_t proc_status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// Lets the peak resident set start again from the current one, so that the peak read afterwards
// belongs to what ran in between. Answers false where the kernel does not allow it.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------------------------
// The bench's own copy of what the index extracts, for the bare baselines.

struct BareNote {
  std::string id, title, body, tags, notebook, ocr, url;
  int64_t created = 0, updated = 0;
  bool trashed = false;
};

void walk_note_files(const fs::path& notes_dir, const std::function<void(const std::string&)>& visit) {
  // notes/<shard>/<id>/note.json
  DIR* top = ::opendir(notes_dir.c_str());
  if (!top) return;
  while (dirent* shard = ::readdir(top)) {
    if (shard->d_name[0] == '.') continue;
    std::string shard_path = notes_dir.string() + "/" + shard->d_name;
    DIR* mid = ::opendir(shard_path.c_str());
    if (!mid) continue;
    while (dirent* folder = ::readdir(mid)) {
      if (folder->d_name[0] == '.') continue;
      visit(shard_path + "/" + folder->d_name + "/note.json");
    }
    ::closedir(mid);
  }
  ::closedir(top);
}

std::vector<BareNote> extract_notes(const fs::path& vault, const GeneratedVault& generated) {
  std::map<std::string, std::string> tag_names, notebook_names;
  for (const auto& name : generated.tag_names) tag_names[named_record_id(RecordKind::Tags, name)] = name;
  for (const auto& name : generated.notebook_names)
    notebook_names[named_record_id(RecordKind::Notebooks, name)] = name;
  std::vector<BareNote> out;
  walk_note_files(vault / "notes", [&](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = parse_note_bytes(bytes);
    if (!json) return;
    NoteIndexFields f = doc_to_text(*json);
    BareNote n;
    n.id = f.id;
    n.title = normalize_search_text(f.title);
    n.body = normalize_search_text(f.text);
    for (const auto& t : f.tags) {
      if (!n.tags.empty()) n.tags += ' ';
      n.tags += tag_names[t];
    }
    if (f.notebook) n.notebook = notebook_names[*f.notebook];
    n.ocr = f.ocr_text;
    n.url = f.source_url.value_or("");
    n.created = f.created.value_or(0);
    n.updated = f.updated.value_or(0);
    n.trashed = f.deleted_at.has_value();
    out.push_back(std::move(n));
  });
  return out;
}

std::expected<SqliteConnection, std::string> open_bare_db(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(path.string() + suffix, ec);
  }
  auto conn = SqliteConnection::open(path.string(), 0x00000002 | 0x00000004);  // READWRITE | CREATE
  if (!conn) return std::unexpected(conn.error().message);
  if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;"); !r)
    return std::unexpected(r.error().message);
  return std::move(*conn);
}

// The timed part of the rebuild baseline: the extracted texts into a bare FTS5 table with the
// index's tokenizer, in one transaction.
std::expected<void, std::string> load_bare_fts(SqliteConnection& conn, const std::vector<BareNote>& notes) {
  auto r = conn.exec(
      "CREATE VIRTUAL TABLE bare_fts USING fts5(title, body, tags, notebook, ocr, url, "
      "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3'); BEGIN;");
  if (!r) return std::unexpected(r.error().message);
  auto stmt = conn.prepare("INSERT INTO bare_fts(rowid, title, body, tags, notebook, ocr, url) VALUES(?,?,?,?,?,?,?)");
  if (!stmt) return std::unexpected(stmt.error().message);
  int64_t rowid = 0;
  for (const BareNote& n : notes) {
    stmt->reset();
    stmt->bind_int64(1, ++rowid).bind_text(2, n.title).bind_text(3, n.body).bind_text(4, n.tags);
    stmt->bind_text(5, n.notebook).bind_text(6, n.ocr).bind_text(7, n.url);
    if (auto s = stmt->run(); !s) return std::unexpected(s.error().message);
  }
  if (auto c = conn.exec("COMMIT;"); !c) return std::unexpected(c.error().message);
  return {};
}

// The untimed side table the bare date and trash conditions read.
std::expected<void, std::string> load_bare_side(SqliteConnection& conn, const std::vector<BareNote>& notes) {
  auto r = conn.exec(
      "CREATE TABLE bare_notes(rowid INTEGER PRIMARY KEY, created INTEGER, updated INTEGER, trashed INTEGER);"
      "CREATE INDEX bare_created ON bare_notes(created); BEGIN;");
  if (!r) return std::unexpected(r.error().message);
  auto stmt = conn.prepare("INSERT INTO bare_notes VALUES(?,?,?,?)");
  if (!stmt) return std::unexpected(stmt.error().message);
  int64_t rowid = 0;
  for (const BareNote& n : notes) {
    stmt->reset();
    stmt->bind_int64(1, ++rowid).bind_int64(2, n.created).bind_int64(3, n.updated).bind_int64(4, n.trashed ? 1 : 0);
    if (auto s = stmt->run(); !s) return std::unexpected(s.error().message);
  }
  if (auto c = conn.exec("COMMIT;"); !c) return std::unexpected(c.error().message);
  return {};
}

// A bare query: the count of matches and the first page of 100 row ids, as a search list needs.
std::expected<int64_t, std::string> run_bare(SqliteConnection& conn, const std::string& where,
                                            const std::string& match) {
  int64_t total = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::string sql = pass == 0 ? "SELECT count(*) FROM " + where
                                : fmt::format("SELECT {}.rowid FROM {} LIMIT 100",
                                              where.starts_with("bare_fts") ? "bare_fts" : "bare_notes", where);
    auto stmt = conn.cached(sql);
    if (!stmt) return std::unexpected(stmt.error().message);
    (*stmt)->reset();
    if (!match.empty()) (*stmt)->bind_text(1, match);
    while (true) {
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(row.error().message);
      if (!*row) break;
      if (pass == 0) total = (*stmt)->column_int64(0);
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
  int runs(int smoke, int full) const { return args.smoke ? smoke : full; }
  bool wanted(std::string_view group) const {
    return args.only.empty() || group.starts_with(args.only) || std::string_view(args.only).starts_with(group);
  }
  void fail(std::string_view figure, std::string_view error) {
    fmt::print(stderr, "{}: {}\n", figure, error);
    ++failures;
  }

  // The extracted texts and the bare FTS5 table, built once (timed only by the rebuild figure).
  std::expected<double, std::string> ensure_bare() {
    if (bare) return 0.0;
    bare_notes = extract_notes(vault, generated);
    auto conn = open_bare_db(root / "bare.sqlite");
    if (!conn) return std::unexpected(conn.error());
    auto start = Clock::now();
    if (auto r = load_bare_fts(*conn, bare_notes); !r) return std::unexpected(r.error());
    double ms = ms_since(start);
    if (auto r = load_bare_side(*conn, bare_notes); !r) return std::unexpected(r.error());
    bare = std::move(*conn);
    return ms;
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
        int64_t peak = peak_reset ? proc_status_kib("VmHWM") : -1;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        if (peak < 0) peak = usage.ru_maxrss;  // the whole run's peak where no reset is possible
        fmt::print("index_rebuild_peak_rss n={} peak_mib={:.1f} before_mib={:.1f}\n", n(),
                   static_cast<double>(peak) / 1024.0, static_cast<double>(rss_before) / 1024.0);
      }
    }
    // The baseline: the same texts into a bare FTS5 table, as many times.
    std::vector<double> base;
    for (int run = 0; run < runs(1, 3); ++run) {
      bare.reset();
      auto ms = ensure_bare();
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
    std::vector<double> base;
    for (int run = 0; run < runs(3, 9); ++run) {
      auto start = Clock::now();
      size_t seen = 0;
      walk_note_files(vault / "notes", [&](const std::string& path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) ++seen;
      });
      base.push_back(ms_since(start));
      if (seen == 0) return fail("catch_up", "the walk found no note files");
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
    std::map<std::string, std::vector<double>> mine_by_kind, bare_by_kind;
    std::vector<double> mine_all, bare_all;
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

        start = Clock::now();
        auto b = run_bare(*bare, q.bare_where, q.bare_match);
        ms = ms_since(start);
        if (!b) return fail("search", fmt::format("bare {}: {}", q.bare_match, b.error()));
        bare_total = *b;
        bare_all.push_back(ms);
        bare_by_kind[q.kind].push_back(ms);
      }
      note(fmt::format("search \"{}\": {} notes (bare: {})", q.text, total, bare_total));
    }
    // The ratio compares 95th percentiles, the figure the target is set on.
    for (const auto& [kind, times] : mine_by_kind) {
      auto s = stats_of(times);
      auto b = stats_of(bare_by_kind[kind]);
      print_figure("search_" + kind, n(), s.median, s.p95, b.p95, s.p95);
    }
    auto s = stats_of(mine_all);
    print_figure("search", n(), s.median, s.p95, stats_of(bare_all).p95, s.p95);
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
    };
    const std::string exact = words_from_note(bare_notes.size() / 2, 3);
    std::vector<Case> cases = {
        {"builder_regex", Mode::Regex, "бюдж[её]т\\w*|budget\\w*|buget\\w*", {"-e", "бюдж[её]т\\w*|budget\\w*|buget\\w*"}},
        {"builder_regex", Mode::Regex, "tele(scope|scop|skop)", {"-e", "tele(scope|scop|skop)"}},
        {"builder_exact", Mode::Exact, exact, {"-F", "-i", "-e", exact}},
    };
    std::map<std::string, std::vector<double>> mine, base;
    const std::string out_file = (root / "rg.out").string();
    for (const Case& c : cases) {
      SearchSpec spec;
      spec.advanced = true;
      spec.rows = {Row{.field = Field::Everything, .mode = c.mode, .value = c.value}};
      int64_t total = -1;
      size_t rg_files = 0;
      for (int rep = 0; rep < runs(2, 7); ++rep) {
        auto start = Clock::now();
        auto r = run_search(*session, spec, SearchPage{});
        double ms = ms_since(start);
        if (!r) return fail(c.name, r.error());
        total = r->total;
        mine[c.name].push_back(ms);
        if (rg) {
          std::vector<std::string> argv = {*rg, "-l", "--no-messages", "-g", "note.json"};
          argv.insert(argv.end(), c.rg_args.begin(), c.rg_args.end());
          argv.push_back((vault / "notes").string());
          start = Clock::now();
          int rc = run_to_file(argv, out_file);
          ms = ms_since(start);
          if (rc != 0 && rc != 1) return fail(c.name, fmt::format("rg exited with {}", rc));
          base[c.name].push_back(ms);
          rg_files = count_lines(out_file);
        }
      }
      note(fmt::format("{} \"{}\": {} notes (rg: {} files)", c.name, c.value, total, rg_files));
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
      if (stored && *stored && !(**stored).contains("deletedAt")) id = generated.note_ids[k];
    }
    if (id.empty()) return fail("note_save", "no live note");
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
    note(fmt::format("blob_put_path: files of {} MiB", size / 1048576));
    auto s = stats_of(times);
    print_figure("blob_put_path", n(), s.median, s.p95, stats_of(base).median);
  }

  void sync_transfer() {
    const size_t mib = args.smoke ? 16 : 200;
    auto rig = SyncTransferRig::start(root, ORVIK_SYNC_SERVER_EXE, mib);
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
    int64_t peak = peak_reset ? proc_status_kib("VmHWM") : -1;
    if (peak < 0) {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      peak = usage.ru_maxrss;
    }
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

  int run() {
    // The crypto and transfer figures need no vault: measured first, while the process is small.
    if (wanted("crypto") && !run_crypto_figures(args.smoke)) ++failures;
    if (wanted("sync_transfer")) sync_transfer();
    if (args.only.starts_with("crypto") || args.only == "sync_transfer") return failures == 0 ? 0 : 1;
    auto start = Clock::now();
    auto g = generate_vault(vault, GeneratorOptions{.notes = n()});
    if (!g) {
      fmt::print(stderr, "generating the vault: {}\n", g.error());
      return 1;
    }
    generated = std::move(*g);
    note(fmt::format("generated {} notes ({:.1f} MB of text, {} pinned, {} trashed, {} links, {} attachments, "
                     "{} history slots) in {:.0f} ms",
                     n(), static_cast<double>(generated.text_bytes) / 1e6, generated.pinned, generated.trashed,
                     generated.links, generated.attachments, generated.history_slots, ms_since(start)));
    auto opened = open_vault_session(data, vault.string());
    if (!opened) {
      fmt::print(stderr, "opening the vault: {}\n", opened.error());
      return 1;
    }
    session = std::move(*opened);
    start = Clock::now();
    if (auto r = rebuild_index(*session, false, {}); !r) {
      fmt::print(stderr, "first index fill: {}\n", r.error());
      return 1;
    }
    note(fmt::format("first index fill in {:.0f} ms", ms_since(start)));

    if (wanted("index_rebuild")) index_rebuild();
    if (wanted("catch_up")) catch_up();
    if (wanted("search")) search();
    if (wanted("builder")) builder();
    if (wanted("duplicates_find")) duplicates_find();
    if (wanted("note_save")) note_save();
    if (wanted("blob_put_path")) blob_put_path();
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
    } else {
      return std::nullopt;
    }
  }
  if (args.smoke && !args.notes_given) args.notes = 1000;
  return args;
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
  using namespace orvik::bench;
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: orvik-bench [--notes N] [--only NAME] [--smoke]\n");
    return 2;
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
  return rc;
}
