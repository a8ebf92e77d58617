// Times the duplicates finder over a synthetic vault: `notes` note files of one to three
// kilobytes of text, with exact copies, near copies under shared titles and unrelated notes mixed
// in, indexed by the indexer's own row writer. Prints one line:
//
//     duplicates_find n=<notes> median_ms=<milliseconds>
//
// The vault lives in a fresh temporary folder that is removed afterwards.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/note_rows.hpp"
#include "index/open.hpp"
#include "index/schema.hpp"
#include "search/duplicates.hpp"
#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr int kRuns = 5;

std::string random_words(std::mt19937_64& rng, size_t chars) {
  static const char* kWords[] = {"archive", "note",  "meeting", "budget", "travel", "garden", "recipe",
                                 "project", "ёлка",  "письмо",  "ideas",  "review", "draft",  "summary",
                                 "invoice", "plan",  "Tasks",   "Journal", "world", "quarter"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  while (out.size() < chars) {
    if (!out.empty()) out += (rng() % 17 == 0) ? "\n" : " ";
    out += kWords[pick(rng)];
  }
  return out;
}

Json synthetic_note(const std::string& id, const std::string& title, const std::string& text, int64_t updated) {
  Json paragraph = {{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  return Json{{"id", id},           {"title", title},           {"created", updated}, {"updated", updated},
              {"notebook", "nb-1"}, {"doc", {{"type", "doc"}, {"content", Json::array({paragraph})}}}};
}

// A plain write: the setup needs neither the atomic rename nor a flush per file.
std::expected<void, std::string> write_plain(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) return std::unexpected(fmt::format("writing {}: failed", path.string()));
  return {};
}

// Writes the vault's note files and their index rows; answers the session or an error text.
std::expected<std::shared_ptr<VaultSession>, std::string> build_vault(const std::filesystem::path& dir, size_t notes) {
  auto session = std::make_shared<VaultSession>();
  session->vault_root = dir / "vault";
  session->index_path = dir / "index.sqlite";
  auto conn = open_index_db(session->index_path);
  if (!conn) return std::unexpected(conn.error());
  session->read_conn = std::move(*conn);
  if (auto r = ensure_index_schema(session->read_conn); !r) return std::unexpected(r.error());
  if (auto r = session->read_conn.exec("INSERT INTO notebooks(id, name) VALUES('nb-1', 'Inbox')"); !r)
    return std::unexpected(r.error().message);
  auto maps = load_index_name_maps(session->read_conn);
  if (!maps) return std::unexpected(maps.error());

  std::mt19937_64 rng(20240315);
  auto tx = SqliteTransaction::begin(session->read_conn);
  if (!tx) return std::unexpected(tx.error().message);
  std::string previous_text;
  std::string previous_title;
  for (size_t i = 0; i < notes; ++i) {
    std::string id = fmt::format("bench-{:06}", i);
    std::string title;
    std::string text;
    switch (rng() % 20) {
      case 0:  // an exact copy of the previous note, spaced and cased differently
        title = previous_title;
        text = "  " + previous_text + "\n";
        break;
      case 1:  // a near copy: same title and opening, a little longer
        title = previous_title;
        text = previous_text + " " + random_words(rng, previous_text.size() / 20);
        break;
      default:
        title = fmt::format("{} {}", random_words(rng, 8), i % 500);  // titles repeat now and then
        text = random_words(rng, 1000 + rng() % 2000);
    }
    Json note = synthetic_note(id, title, text, static_cast<int64_t>(1'700'000'000'000 + i * 1000));
    std::string rel = fmt::format("notes/{}/{}/note.json", id.substr(0, 2), id);
    if (auto r = write_plain(session->vault_root / rel, note.dump(2)); !r) return std::unexpected(r.error());
    if (auto r = insert_note_rows(session->read_conn, doc_to_text(note), rel, 1, 1, *maps); !r)
      return std::unexpected(r.error());
    previous_text = std::move(text);
    previous_title = std::move(title);
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
  return session;
}

}  // namespace

void bench_duplicates_find(size_t notes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvik-dup-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "duplicates_find: cannot create a temporary folder\n");
    return;
  }
  std::filesystem::path dir = pattern;
  auto session = build_vault(dir, notes);
  if (!session) {
    std::fprintf(stderr, "duplicates_find: %s\n", session.error().c_str());
  } else {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto report = find_duplicates(**session, effective_min_chars(std::nullopt));
      auto end = std::chrono::steady_clock::now();
      if (!report) {
        std::fprintf(stderr, "duplicates_find: %s\n", report.error().c_str());
        break;
      }
      times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      fmt::print("duplicates_find n={} median_ms={:.1f}\n", notes, times[times.size() / 2]);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace orvik
