// rebuild_index on an open session: the three ways it runs, the side-file rebuild of a large vault
// while notes are saved, the swap and its failures, and the one-time link fill.
#include "index/rebuild.hpp"
#include "index/rebuild_side.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "index/open.hpp"
#include "index_fixture.hpp"
#include "support/vault_session.hpp"
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik::testing::exec_ok;
using orvik::testing::has_object;
using orvik::testing::int_of;
using orvik::testing::texts_of;
using orvik::testing::write_bytes;
using Strings = std::vector<std::string>;
using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

// Several chunks of the fill, so that notes are saved while it is half done. (The 20000-note run is
// the benchmark's: removing that many note folders afterwards alone takes longer than the suite
// should on a slow disk.)
constexpr size_t kLargeVault = 2500;

class IndexRebuild : public ::testing::Test {
 protected:
  ~IndexRebuild() override { set_rebuild_swap_hook(nullptr); }

  void write(const std::string& id, const std::string& title, const Json& doc = nullptr) {
    Json note{{"id", id}, {"title", title}};
    if (!doc.is_null()) note["doc"] = doc;
    f.write_note(id, note);
  }

  // The live index caught up with the vault, as after an earlier session.
  void index_vault() {
    auto lock = f.session->lock_writer_for_testing();
    auto r = catch_up_in_place(f.session->writer_for_testing(), *f.session, false, {});
    ASSERT_TRUE(r) << r.error();
  }

  std::expected<CatchUpSummary, std::string> rebuild(bool full, Reports* reports = nullptr,
                                                     std::function<void(uint64_t, uint64_t)> also = {}) {
    return rebuild_index(*f.session, full, [&](uint64_t d, uint64_t t) {
      if (reports) reports->emplace_back(d, t);
      if (also) also(d, t);
    });
  }

  // Readers see the index through the session's read connection.
  Strings read(const std::string& sql) {
    auto lock = f.session->lock_reader_for_testing();
    return texts_of(f.session->reader_for_testing(), sql);
  }
  int64_t read_int(const std::string& sql) {
    auto lock = f.session->lock_reader_for_testing();
    return int_of(f.session->reader_for_testing(), sql);
  }

  // The side file or any of its companions.
  Strings side_files() {
    Strings out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path p = rebuild_db_path(f.session->index_path).string() + suffix;
      if (fs::exists(fs::symlink_status(p))) out.push_back(p.filename().string());
    }
    return out;
  }

  Strings timing_lines(orvik::testing::DiagCapture& diag) {
    Strings out;
    for (const auto& line : diag.lines())
      if (line.starts_with("[time] index rebuild")) out.push_back(line);
    return out;
  }

  orvik::testing::VaultFixture f;
};

TEST_F(IndexRebuild, PlainCatchUpRunsInPlaceAndFillsTheLinksOnce) {
  const Json link_doc = {{"type", "doc"},
                         {"content",
                          {{{"type", "paragraph"},
                            {"content",
                             {{{"type", "text"},
                               {"text", "see"},
                               {"marks", {{{"type", "link"}, {"attrs", {{"href", "t4vlen://note/note-b"}}}}}}}}}}}}};
  write("note-a", "a", link_doc);
  write("note-b", "b");
  index_vault();
  // An index of an earlier release: links never filled.
  exec_ok(f.db(), "DELETE FROM note_links; DROP TABLE IF EXISTS note_links_ready;");

  orvik::testing::DiagCapture diag;
  Reports reports;
  auto r = rebuild(false, &reports);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->updated, 0u);
  EXPECT_EQ(r->removed, 0u);
  EXPECT_EQ(reports, (Reports{{0, 0}}));
  EXPECT_EQ(side_files(), Strings{});
  EXPECT_EQ(timing_lines(diag), Strings{});
  EXPECT_EQ(read("SELECT src || '>' || dst FROM note_links"), Strings{"note-a>note-b"});
  EXPECT_TRUE(has_object(f.db(), "note_links_ready"));

  // Once the marker is there, links are not looked for again.
  exec_ok(f.db(), "DELETE FROM note_links");
  ASSERT_TRUE(rebuild(false));
  EXPECT_EQ(read("SELECT count(*) FROM note_links"), Strings{"0"});
}

TEST_F(IndexRebuild, FullOnAnIndexWithoutNotesRecreatesItInPlace) {
  write("note-a", "a");
  write("note-b", "b");
  f.session->needs_fill = true;
  exec_ok(f.db(), "INSERT INTO blob_text(sha, kind, chars, text, at) VALUES('s1', 'ocr', 5, 'hello', 1)");

  orvik::testing::DiagCapture diag;
  Reports reports;
  auto r = rebuild(true, &reports);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->updated, 2u);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(reports.back(), (std::pair<uint64_t, uint64_t>{2, 2}));
  EXPECT_EQ(timing_lines(diag), Strings{});
  EXPECT_EQ(side_files(), Strings{});
  EXPECT_EQ(read("SELECT id FROM notes ORDER BY id"), (Strings{"note-a", "note-b"}));
  EXPECT_EQ(read("SELECT sha FROM blob_text"), Strings{"s1"});
  EXPECT_FALSE(f.session->needs_fill);
  EXPECT_FALSE(f.session->rebuild_running);
  EXPECT_EQ(f.session->progress_done, 2u);
  EXPECT_EQ(f.session->progress_total, 2u);
}

TEST_F(IndexRebuild, LargeVaultRebuildsBesideTheLiveIndexWhileNotesAreSaved) {
  orvik::testing::write_small_notes(f.vault(), kLargeVault);
  index_vault();
  exec_ok(f.db(), "INSERT INTO blob_text(sha, kind, chars, text, at) VALUES('s1', 'ocr', 5, 'hello', 1)");
  const fs::path index_file = f.session->index_path;

  // During the fill (at its first progress report after a chunk), another thread saves a new
  // note, changes one and deletes one, and searches the live index; the fill waits for it.
  std::optional<Strings> seen_during;
  std::optional<bool> running_during;
  bool second_call_done = false;
  auto during = [&](uint64_t done, uint64_t) {
    if (done == 0 || seen_during) return;
    std::thread other([&] {
      running_during = f.session->rebuild_running.load();
      ASSERT_TRUE(save_note(*f.session, Json{{"id", "fresh-note"}, {"title", "Fresh"}}));
      ASSERT_TRUE(save_note(*f.session, Json{{"id", "note-7"}, {"title", "Changed"}}));
      fs::remove_all(f.vault() / "notes" / "no" / "note-8");
      ASSERT_TRUE(on_notes_changed(*f.session, {"note-8"}));
      seen_during = read("SELECT title FROM notes WHERE id IN ('fresh-note', 'note-7') ORDER BY id");
      // A second rebuild of the same session does not wait for this one: it catches up in place.
      auto second = rebuild_index(*f.session, true, {});
      second_call_done = second.has_value();
    });
    other.join();
  };

  orvik::testing::DiagCapture diag;
  Reports reports;
  auto r = rebuild(true, &reports, during);
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(running_during, true);
  EXPECT_EQ(seen_during, (Strings{"Fresh", "Changed"}));
  EXPECT_TRUE(second_call_done);
  EXPECT_EQ(reports.front(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(r->scanned, kLargeVault);  // one new, one deleted

  const Strings lines = timing_lines(diag);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(\[time\] index rebuild in a separate file (\d+) ms: (\d+) notes, (\d+) )"
                                          R"(caught up at the swap, locks held (\d+) ms)")))
      << lines[0];
  EXPECT_EQ(m[2].str(), std::to_string(kLargeVault));
  EXPECT_EQ(m[3].str(), "3");
  EXPECT_LE(std::stoull(m[4].str()), std::stoull(m[1].str()));

  // The rebuilt file is the index now, on both connections, with their settings.
  EXPECT_EQ(read_int("SELECT count(*) FROM notes WHERE rel_path IS NOT NULL"), static_cast<int64_t>(kLargeVault));
  EXPECT_EQ(read("SELECT title FROM notes WHERE id IN ('fresh-note', 'note-7', 'note-8') ORDER BY id"),
            (Strings{"Fresh", "Changed"}));
  EXPECT_EQ(read_int("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'fresh'"), 1);
  // The list table the searches filter is the rebuilt one, row for row, not the previous file's.
  EXPECT_EQ(read_int("SELECT count(*) FROM note_list"), read_int("SELECT count(*) FROM notes WHERE id IS NOT NULL"));
  EXPECT_EQ(read_int("SELECT count(*) FROM note_list l JOIN notes n ON n.rowid = l.rid AND n.id = l.id"),
            read_int("SELECT count(*) FROM notes WHERE id IS NOT NULL"));
  EXPECT_EQ(read("SELECT sha FROM blob_text"), Strings{"s1"});
  EXPECT_EQ(read("PRAGMA journal_mode"), Strings{"wal"});
  // The fill's own full-text buffer setting went with the fill.
  EXPECT_EQ(read_int("SELECT count(*) FROM notes_fts_config WHERE k = 'hashsize'"), 0);
  EXPECT_EQ(read_int("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'changed'"), 1);
  EXPECT_EQ(read_int("SELECT 'Ab' = 'aB' COLLATE UNICASE"), 1);
  {
    auto lock = f.session->lock_writer_for_testing();
    EXPECT_EQ(f.session->writer_for_testing().main_file_name(), fs::absolute(index_file).string());
    EXPECT_EQ(texts_of(f.session->writer_for_testing(), "PRAGMA journal_mode"), Strings{"wal"});
  }
  EXPECT_EQ(side_files(), Strings{});
  EXPECT_FALSE(f.session->rebuild_running);
  EXPECT_FALSE(f.session->needs_rebuild);
  EXPECT_FALSE(f.session->needs_fill);

  // Writers go on in the rebuilt file.
  ASSERT_TRUE(save_note(*f.session, Json{{"id", "after-note"}, {"title", "After"}}));

  EXPECT_EQ(read("SELECT title FROM notes WHERE id='after-note'"), Strings{"After"});
}

TEST_F(IndexRebuild, ANoteGoneFromTheDiskLeavesNoListRowsAfterARebuildBesideTheIndex) {
  orvik::testing::write_small_notes(f.vault(), kLargeVault);
  f.write_note("tagged", Json{{"id", "tagged"}, {"title", "Tagged"}, {"tags", {"t1", "t2"}}});
  f.write_note("tagged-gone", Json{{"id", "tagged-gone"}, {"title", "Gone"}, {"tags", {"t1"}}});
  index_vault();
  // Removed behind the program's back: only the rebuild learns of it.
  fs::remove_all(f.vault() / "notes" / "no" / "note-8");
  fs::remove_all(f.vault() / "notes" / "ta" / "tagged-gone");

  auto r = rebuild(true);
  ASSERT_TRUE(r) << r.error();
  const int64_t live = static_cast<int64_t>(kLargeVault) - 1 + 1;
  EXPECT_EQ(read_int("SELECT count(*) FROM notes WHERE id IS NOT NULL"), live);
  // The list and the tag membership hold exactly the notes of the new index, under their rowids.
  EXPECT_EQ(read_int("SELECT count(*) FROM note_list"), live);
  EXPECT_EQ(read_int("SELECT count(*) FROM note_list l JOIN notes n ON n.rowid = l.rid AND n.id = l.id"), live);
  EXPECT_EQ(read("SELECT n.id || '/' || t.tag_id FROM note_tag_rids t JOIN notes n ON n.rowid = t.rid ORDER BY 1"),
            (Strings{"tagged/t1", "tagged/t2"}));
}

TEST_F(IndexRebuild, AFailedRenameKeepsThePreviousIndexInUse) {
  for (const char* id : {"note-a", "note-b"}) write(id, id);
  index_vault();
  f.session->needs_rebuild = true;
  // The side file is replaced by a folder with something in it, which cannot be renamed over a file.
  const fs::path side = rebuild_db_path(f.session->index_path);
  set_rebuild_swap_hook([&](const Path& path) {
    EXPECT_EQ(path, side);
    fs::remove(path);
    write_bytes(path / "blocker", "x");
  });

  orvik::testing::DiagCapture diag;
  auto r = rebuild(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "renaming " + side.string() + " to " + f.session->index_path.string() + ": " +
                           "Not a directory (os error 20)");
  EXPECT_EQ(read("SELECT id FROM notes ORDER BY id"), (Strings{"note-a", "note-b"}));
  EXPECT_FALSE(f.session->needs_rebuild);
  EXPECT_FALSE(f.session->rebuild_running);
  EXPECT_EQ(timing_lines(diag), Strings{});
  // The folder in the side file's place could not be removed; the next open takes care of it.
  bool logged = false;
  for (const auto& line : diag.lines()) logged |= line.starts_with("[index] removing " + side.string() + ": ");
  EXPECT_TRUE(logged);

  set_rebuild_swap_hook(nullptr);
  fs::remove_all(side);
  ASSERT_TRUE(save_note(*f.session, Json{{"id", "note-c"}, {"title", "c"}}));
  EXPECT_EQ(read("SELECT count(*) FROM notes"), Strings{"3"});
  // The rebuild lock was given back: a full rebuild runs again.
  auto again = rebuild(true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(side_files(), Strings{});
}

TEST_F(IndexRebuild, ARebuiltFileThatDoesNotOpenGivesThePreviousIndexBack) {
  for (const char* id : {"note-a", "note-b"}) write(id, id);
  index_vault();
  f.session->needs_rebuild = true;
  // The rebuilt file is swapped in but is no database.
  set_rebuild_swap_hook([&](const Path& path) { write_bytes(path, std::string(8192, 'x')); });

  auto r = rebuild(false);
  set_rebuild_swap_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("; the previous index stays in use")) << r.error();
  EXPECT_FALSE(fs::exists(previous_index_path(f.session->index_path)));
  EXPECT_EQ(side_files(), Strings{});
  // Readers and writers go on in the previous file, without a reopen.
  EXPECT_EQ(read("SELECT id FROM notes ORDER BY id"), (Strings{"note-a", "note-b"}));
  ASSERT_TRUE(save_note(*f.session, Json{{"id", "note-c"}, {"title", "c"}}));
  EXPECT_EQ(read("SELECT count(*) FROM notes"), Strings{"3"});
  auto again = rebuild(true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read("SELECT count(*) FROM notes"), Strings{"3"});
}

TEST_F(IndexRebuild, ALeftoverSecondNameOfThePreviousIndexGoesAtOpen) {
  const Path previous = previous_index_path(f.session->index_path);
  write_bytes(previous, "old");
  auto checked = open_index_checked(f.session->index_path);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(IndexRebuild, AStrayCopyInAnotherShardDoesNotBlockTheRebuild) {
  write("note-a", "a");
  write("note-b", "b");
  index_vault();
  // A second copy of a note in another shard folder is listed under the same id: one note.
  write_bytes(f.vault() / "notes" / "zz" / "note-a" / "note.json", R"({"id":"note-a","title":"copy"})");
  f.session->needs_rebuild = true;
  f.session->needs_fill = true;
  auto r = rebuild(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->scanned, 2u);
  EXPECT_EQ(read("SELECT id || ':' || title FROM notes ORDER BY id"), (Strings{"note-a:a", "note-b:b"}));
  EXPECT_EQ(side_files(), Strings{});
}

TEST_F(IndexRebuild, ASideFileWhoseCountDisagreesIsRefused) {
  write("note-a", "a");
  write("note-b", "b");
  index_vault();
  // A leftover of an earlier failed rebuild is cleared first.
  write_bytes(rebuild_db_path(f.session->index_path).string() + "-wal", "stale");
  // A row the vault scan never read appears in the side file.
  set_rebuild_fill_hook([](SqliteConnection& side) {
    exec_ok(side, "INSERT INTO main.notes(id, title, rel_path) VALUES ('ghost', 'ghost', 'notes/gh/ghost/note.json')");
  });
  f.session->needs_rebuild = true;
  f.session->needs_fill = true;

  orvik::testing::DiagCapture diag;
  auto r = rebuild(false);
  set_rebuild_fill_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rebuilt index holds 3 notes, the vault scan read 2");
  EXPECT_EQ(side_files(), Strings{});
  EXPECT_EQ(read("SELECT id || ':' || title FROM notes ORDER BY id"), (Strings{"note-a:a", "note-b:b"}));
  EXPECT_FALSE(f.session->needs_rebuild);
  EXPECT_TRUE(f.session->needs_fill);
  EXPECT_FALSE(f.session->rebuild_running);
}

TEST_F(IndexRebuild, SwapReplacesTheFileAndNamesWhatFailed) {
  const fs::path index = f.dir / "swap" / "index.sqlite";
  const fs::path side = rebuild_db_path(index);
  write_bytes(index, "old");
  write_bytes(index.string() + "-wal", "old wal");
  write_bytes(index.string() + "-shm", "old shm");
  write_bytes(side, "new");
  ASSERT_TRUE(swap_rebuilt_index(index, side));
  EXPECT_EQ(orvik::testing::read_bytes(index), "new");
  EXPECT_FALSE(fs::exists(side));
  EXPECT_FALSE(fs::exists(index.string() + "-wal"));
  EXPECT_FALSE(fs::exists(index.string() + "-shm"));

  // A folder where a companion is: it cannot be removed, and nothing is renamed.
  write_bytes(side, "newer");
  write_bytes(fs::path(index.string() + "-wal") / "inside", "x");
  auto r = swap_rebuilt_index(index, side);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "removing " + index.string() + "-wal: Is a directory (os error 21)");
  EXPECT_EQ(orvik::testing::read_bytes(index), "new");
}

}  // namespace
}  // namespace orvik
