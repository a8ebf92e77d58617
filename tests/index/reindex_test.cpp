/*
 * Checks how the index tables follow the note files of a fixture vault, by id through
 * reindex_notes and by a scan of the whole vault through sync_index_with_vault. Tests write or
 * damage files, run one of the two calls and read the rows back with SQL, since a changed file
 * shows in the tables only after such a call. The later tests cover the hold on full-text merges,
 * where index_hold_merges(true) comes first, the writes follow, and index_hold_merges(false)
 * restores the settings. They also watch the sizes of the index file and its log, which tell when
 * written pages move from one to the other.
 */
#include "index/reindex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/events.hpp"
#include "index/catch_up.hpp"
#include "index_fixture.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

using orvik::testing::exec_ok;
using orvik::testing::int_of;
using orvik::testing::texts_of;
using orvik::testing::write_bytes;
using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// The shard folder is the first two characters of the id, so "abc" lives at
// notes/ab/abc/note.json. Tests that damage or remove a note written through the fixture depend on
// this matching the fixture's own layout.
Path note_path(const Path& vault, const std::string& id) { return vault / "notes" / id.substr(0, 2) / id / "note.json"; }

class IndexReindex : public ::testing::Test {
 protected:
  void write(const std::string& id, const std::string& title) { f.write_note(id, Json{{"id", id}, {"title", title}}); }
  // Reads every row of notes, including those without a file, so a catalog-only row shows up here
  // too.
  Strings titles() { return texts_of(f.db(), "SELECT id || ':' || title FROM notes ORDER BY id"); }

  // An empty sink is passed unless progress is wanted. A failed call is reported and yields an
  // all-zero summary, so the test goes on to its own checks. A note that does not parse is no such
  // failure: unlike in reindex_notes, it only raises the errors count.
  CatchUpSummary catch_up(bool full = false, Pairs* progress = nullptr) {
    IndexBatch batch;
    ProgressSink sink;
    if (progress) sink = [progress](uint64_t d, uint64_t t) { progress->emplace_back(d, t); };
    auto r = sync_index_with_vault(f.db(), f.vault(), full, sink, batch);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : CatchUpSummary{};
  }

  orvik::testing::VaultFixture f;
};

// One bad note out of eleven makes the whole call return an error, yet the other ten are stored
// and the bad one keeps what it had. Callers must not read the error as "nothing was written".
TEST_F(IndexReindex, UnparsableNoteFailsAloneAndKeepsItsRows) {
  for (int i = 0; i < 11; ++i) write("note-" + std::to_string(i), "v1");
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"note-0", "note-1", "note-2", "note-3", "note-4", "note-5", "note-6",
                                                "note-7", "note-8", "note-9", "note-10"}));
  for (int i = 0; i < 11; ++i) write("note-" + std::to_string(i), "v2");
  // Has to come after the loop, which would otherwise put a valid v2 file back in place.
  write_bytes(note_path(f.vault(), "note-5"), "{ broken");

  orvik::testing::DiagCapture diag;
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) ids.push_back("note-" + std::to_string(i));
  auto r = reindex_notes(f.db(), f.vault(), ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to index 1 notes");
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes WHERE title='v2'"), 10);
  EXPECT_EQ(texts_of(f.db(), "SELECT title FROM notes WHERE id='note-5'"), Strings{"v1"});
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_TRUE(diag.lines()[0].starts_with("[index] parsing " + note_path(f.vault(), "note-5").string() + ": "))
      << diag.lines()[0];
  // Autocommit is on only outside a transaction, so this shows that the failure left none open on
  // the connection for later writes to fall into.
  EXPECT_TRUE(sqlite3_get_autocommit(f.db().handle()));
}

// The body is folded where the note is parsed: a save's one note and a batch parsed beside the
// writer store the same searchable form, and the snippet keeps the note's own spelling.
TEST_F(IndexReindex, AReindexedBodyIsFoundWithYeAndKeepsYoInItsSnippet) {
  auto body = [](const std::string& text) {
    return Json{{"type", "doc"},
                {"content", Json::array({{{"type", "paragraph"},
                                          {"content", Json::array({{{"type", "text"}, {"text", text}}})}}})}};
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("note-{:02}", i);
    ids.push_back(id);
    // Odd numbers get the first text and even ones the second, 20 notes each, which is where the
    // counts below come from.
    f.write_note(id, Json{{"id", id}, {"title", "t"}, {"doc", body(i % 2 ? "зелёная ёлочка" : "ЁЖ и ель")}});
  }
  auto fts = [&](const std::string& match) {
    // The body: filter keeps titles out of the count. The term is pasted into a quoted SQL
    // literal, so it must not contain a quote.
    return int_of(f.db(), "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'body:" + match + "'");
  };
  // ids[1] is an odd note, so the single-note path is checked with the first text. The batch then
  // indexes it again, and the count of 20 rather than 21 shows that its entry was replaced, not
  // added.
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {ids[1]}));
  EXPECT_EQ(fts("зеленая"), 1);
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), ids));
  EXPECT_EQ(fts("зеленая"), 20);
  EXPECT_EQ(fts("ЕЖ"), 20);
  EXPECT_EQ(fts("зелёная"), 0);  // terms are folded by the searcher, not by the table
  EXPECT_EQ(texts_of(f.db(), "SELECT DISTINCT snippet FROM notes ORDER BY snippet"),
            (Strings{"ЁЖ и ель", "зелёная ёлочка"}));
}

// An id without a usable file is a removal, not an error: the call succeeds and clears whatever
// rows the id had.
TEST_F(IndexReindex, GoneAndInvalidIdsLoseTheirRows) {
  write("abc", "one");
  write("abd", "two");
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"abc", "abd"}));
  // This id never had a row in notes, so the check at the end shows that the cleanup reaches
  // note_tags by the id alone.
  exec_ok(f.db(), "INSERT INTO note_tags(note_id, tag_id) VALUES('AB', 'tag-1')");
  std::filesystem::remove_all(f.vault() / "notes/ab/abd");
  // "../abc" must neither fail the call nor touch the row of the real note abc, which is still
  // listed afterwards.
  EXPECT_TRUE(reindex_notes(f.db(), f.vault(), {"abd", "AB", "../abc"}));
  EXPECT_EQ(titles(), Strings{"abc:one"});
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM note_tags WHERE note_id='AB'"), 0);
}

// A batch of many notes is looked up on the pool: each id keeps its own file, or loses its rows.
TEST_F(IndexReindex, ABatchOfManyKeepsEachIdWithItsOwnFile) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(fmt::format("m{:03}", i));
    write(ids.back(), ids.back());
  }
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), ids));
  // Indexes 0, 4, ... 36 lose their folder and 1, 5, ... 37 get a new title, ten each. Of the 40
  // notes 30 remain: 20 with the old title and 10 with the new one.
  for (int i = 0; i < 40; i += 4) std::filesystem::remove_all(note_path(f.vault(), ids[i]).parent_path());
  for (int i = 1; i < 40; i += 4) write(ids[i], "new " + ids[i]);
  // An id with no file in the middle shifts all later positions by one. If looked-up files were
  // matched to ids by a wrong position, the title and rel_path checks below would fail. It is
  // inserted only now because the loops above address ids by index.
  ids.insert(ids.begin() + 20, "../m001");
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), ids));
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes"), 30);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes WHERE title = id"), 20);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes WHERE title = 'new ' || id"), 10);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes WHERE rel_path = 'notes/m0/' || id || '/note.json'"), 30);
}

// The folder name decides the row's id, whatever the file says. A differing id in the file is
// logged, while a missing one is accepted without a line.
TEST_F(IndexReindex, FileIdThatDisagreesWithItsFolder) {
  f.write_note("abc", Json{{"id", "x1"}, {"title", "t"}});
  f.write_note("abd", Json{{"title", "no id"}});
  orvik::testing::DiagCapture diag;
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"abc", "abd"}));
  EXPECT_EQ(titles(), (Strings{"abc:t", "abd:no id"}));
  EXPECT_EQ(diag.lines(), Strings{"[index] notes/ab/abc/note.json: id в файле x1 не совпадает с каталогом"});
}

// Reports go out at the start, after each full thousand and at the end, so 2500 notes give 0,
// 1000, 2000 and 2500. The total counts the notes to be written, not those scanned: the second run
// finds nothing changed and reports a single {0, 0}.
TEST_F(IndexReindex, CatchUpReportsProgressPerThousand) {
  for (int i = 0; i < 2500; ++i) write(fmt::format("n{:04}", i), "t");
  Pairs progress;
  auto s = catch_up(false, &progress);
  EXPECT_EQ(progress, (Pairs{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
  EXPECT_EQ(s.scanned, 2500u);
  EXPECT_EQ(s.updated, 2500u);
  EXPECT_EQ(s.removed, 0u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes"), 2500);

  progress.clear();
  s = catch_up(false, &progress);
  EXPECT_EQ(progress, (Pairs{{0, 0}}));
  EXPECT_EQ(s.updated, 0u);
  EXPECT_EQ(s.removed, 0u);
}

// Notes are parsed ahead of their rows, a chunk of a thousand at a time: every note of every chunk
// gets its own fields, and a failure anywhere counts once.
TEST_F(IndexReindex, EveryChunkOfAReindexWritesItsOwnNotes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2345; ++i) {
    ids.push_back(fmt::format("n{:04}", i));
    write(ids.back(), ids.back());
  }
  // With chunks of a thousand, n1500 falls inside the second and n2344 is the very last note of
  // the short third one. Neither was indexed before, so they end up with no row at all, and 2345 -
  // 2 = 2343 remain.
  write_bytes(note_path(f.vault(), "n1500"), "{ broken");
  write_bytes(note_path(f.vault(), "n2344"), "{ broken");
  orvik::testing::DiagCapture diag;
  auto r = reindex_notes(f.db(), f.vault(), ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to index 2 notes");
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes"), 2343);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes WHERE title = id"), 2343);
  EXPECT_EQ(texts_of(f.db(), "SELECT id FROM notes WHERE id IN ('n1500', 'n2344')"), Strings{});
  EXPECT_EQ(diag.lines().size(), 2u);
}

TEST_F(IndexReindex, CatchUpFollowsTheFiles) {
  write("aaa", "a");
  write("bbb", "b");
  write("ccc", "c");
  // A sync conflict copy lying beside the note folders is counted under conflicts and is not
  // scanned as a note.
  write_bytes(f.vault() / "notes/cc/ccc.sync-conflict-1", "x");
  catch_up();
  // Notes known only from the sync catalog have no file and are never removed.
  exec_ok(f.db(), "INSERT INTO notes(id, title) VALUES('cat', 'catalog')");

  std::filesystem::remove_all(f.vault() / "notes/bb/bbb");
  write("aaa", "A");  // same size, new modification time
  auto t = std::filesystem::last_write_time(note_path(f.vault(), "aaa"));
  // The size is unchanged, so only the time can give the edit away. Moving it five seconds ahead
  // keeps the test independent of how finely the file system records times.
  std::filesystem::last_write_time(note_path(f.vault(), "aaa"), t + std::chrono::seconds(5));
  write("ddd", "d");
  write_bytes(note_path(f.vault(), "ccc"), "{");

  orvik::testing::DiagCapture diag;
  auto s = catch_up();
  // Scanned are aaa, ccc and ddd. Of these aaa and ddd are written and ccc fails to parse, while
  // bbb is the one removed.
  EXPECT_EQ(s.scanned, 3u);
  EXPECT_EQ(s.updated, 2u);
  EXPECT_EQ(s.removed, 1u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(titles(), (Strings{"aaa:A", "cat:catalog", "ccc:c", "ddd:d"}));
  EXPECT_EQ(diag.lines().size(), 1u);

  // A full run keeps only what it can read from files. The catalog row has none and ccc still does
  // not parse, so both vanish, and neither is counted as removed.
  s = catch_up(/*full=*/true);
  EXPECT_EQ(s.updated, s.scanned - s.errors);
  EXPECT_EQ(s.removed, 0u);
  EXPECT_EQ(titles(), (Strings{"aaa:A", "ddd:d"}));
}

// No note file changes here, only the tag record. The note carrying the tag must still be
// rewritten, and bbb without it left alone, hence a total of 1.
TEST_F(IndexReindex, CatchUpRewritesNotesOfARenamedTag) {
  f.write_record("tags", "tag-a", {{"id", "tag-a"}, {"name", "alpha"}});
  f.write_note("aaa", Json{{"id", "aaa"}, {"tags", {"tag-a"}}});
  f.write_note("bbb", Json{{"id", "bbb"}});
  catch_up();
  f.write_record("tags", "tag-a", {{"id", "tag-a"}, {"name", "omega"}});
  Pairs progress;
  auto s = catch_up(false, &progress);
  EXPECT_EQ(s.updated, 1u);
  EXPECT_EQ(progress, (Pairs{{0, 1}, {1, 1}}));
}

TEST_F(IndexReindex, ProgressGoesOutAsIndexProgressEvents) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  set_event_sender([&](std::string name, OrderedJson payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(name), std::move(payload));
  });
  write("aaa", "a");
  ProgressSink sink = index_progress_sink(f.session);
  IndexBatch batch;
  ASSERT_TRUE(sync_index_with_vault(f.db(), f.vault(), false, sink, batch));
  // Set after the sink was made: the sink reads the flag at each call, so only the third event
  // carries rebuild as true.
  f.session->rebuild_running = true;
  sink(3, 4);
  // The sender holds references to the local mutex and events, so it must be taken out before they
  // go out of scope.
  set_event_sender(nullptr);
  emit_event("index-progress", Json::object());  // no sender: dropped

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "index-progress");
  EXPECT_EQ(events[0].second, (Json{{"done", 0}, {"total", 1}, {"rebuild", false}}));
  EXPECT_EQ(events[1].second, (Json{{"done", 1}, {"total", 1}, {"rebuild", false}}));
  EXPECT_EQ(events[2].second, (Json{{"done", 3}, {"total", 4}, {"rebuild", true}}));
}

// Sealing a note drops its resources from the file. The text of an attachment that no other note
// uses must go with them, while the one bbb still refers to has to stay.
TEST_F(IndexReindex, NoteSealedSinceLastIndexedFreesItsAttachmentText) {
  const std::string shared(64, 'a'), own(64, 'b');
  auto res = [](const std::string& sha) { return Json{{"sha256", sha}, {"mime", "application/pdf"}}; };
  f.write_note("aaa", Json{{"id", "aaa"}, {"resources", {res(shared), res(own)}}});
  f.write_note("bbb", Json{{"id", "bbb"}, {"resources", {res(shared)}}});
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"aaa", "bbb"}));
  exec_ok(f.db(), "INSERT INTO blob_text(sha, text) VALUES('" + shared + "', 's'), ('" + own + "', 'o')");
  exec_ok(f.db(), "INSERT INTO attach_meta(k, v) VALUES('note_blobs_ready', '1')");

  f.write_note("aaa", Json{{"id", "aaa"}, {"locked", {{"v", 1}}}});
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"aaa"}));
  EXPECT_EQ(texts_of(f.db(), "SELECT sha FROM blob_text"), Strings{shared});
  EXPECT_EQ(int_of(f.db(), "SELECT locked FROM notes WHERE id='aaa'"), 1);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM attach_meta WHERE k='prune_pending' AND v LIKE '%.%'"), 1);

  // Indexed again while still sealed: nothing more to do.
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"aaa"}));
  EXPECT_EQ(texts_of(f.db(), "SELECT sha FROM blob_text"), Strings{shared});
}

TEST_F(IndexReindex, OptimizeTruncatesTheLog) {
  write("aaa", "a");
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), {"aaa"}));
  EXPECT_TRUE(index_optimize(*f.session));
  // The log is cut to zero bytes, not deleted. file_size would throw if the file were gone.
  EXPECT_EQ(std::filesystem::file_size(f.session->index_path.string() + "-wal"), 0u);
}

TEST_F(IndexReindex, HeldMergesAreReleasedToTheIndexsOwnSettingsWithTheSameAnswers) {
  // Counts the settings a hold writes. Zero means that the rows themselves are gone, so the
  // full-text table is back on its defaults.
  const std::string kSetting =
      "SELECT count(*) FROM notes_fts_config WHERE k IN ('deletemerge', 'automerge', 'crisismerge', 'hashsize')";
  for (int i = 0; i < 40; ++i) write(fmt::format("n{:02}", i), i % 2 ? "apple" : "pear");
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(fmt::format("n{:02}", i));
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), ids));
  auto matches = [&] { return texts_of(f.db(), "SELECT note_id FROM notes_fts WHERE notes_fts MATCH 'apple' ORDER BY rowid"); };
  const Strings before = matches();
  ASSERT_EQ(before.size(), 20u);

  // With both kinds of automatic merging at 0, writes under the hold leave their segments
  // unmerged. The raised crisis limit puts off the forced merge as well, and the larger buffer (8
  // << 20 = 8388608 bytes) means fewer flushes.
  ASSERT_TRUE(index_hold_merges(*f.session, true));
  EXPECT_EQ(int_of(f.db(), "SELECT v FROM notes_fts_config WHERE k='deletemerge'"), 0);
  EXPECT_EQ(int_of(f.db(), "SELECT v FROM notes_fts_config WHERE k='automerge'"), 0);
  EXPECT_EQ(int_of(f.db(), "SELECT v FROM notes_fts_config WHERE k='crisismerge'"), 64);
  EXPECT_EQ(int_of(f.db(), "SELECT v FROM notes_fts_config WHERE k='hashsize'"), 8 << 20);
  // Every note rewritten while held: each deletes the entry it had.
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), ids));
  ASSERT_TRUE(index_hold_merges(*f.session, false));
  EXPECT_EQ(int_of(f.db(), kSetting), 0);
  EXPECT_EQ(matches().size(), before.size());
  EXPECT_TRUE(index_optimize(*f.session));
  EXPECT_EQ(matches().size(), before.size());
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes_fts_config"), 1);  // the format version alone
}

TEST_F(IndexReindex, TheReleaseMergesWhatTheHoldLeftAndCopiesTheLogIntoTheIndexFile) {
  const std::string kSegments = "SELECT count(DISTINCT segid) FROM notes_fts_idx";
  const std::string index_file = f.session->index_path.string();
  // Empties the log first, so that file_before is a settled size and any later growth comes from
  // the batches below.
  ASSERT_TRUE(index_optimize(*f.session));
  const auto file_before = std::filesystem::file_size(index_file);

  ASSERT_TRUE(index_hold_merges(*f.session, true));
  for (int batch = 0; batch < 4; ++batch) {
    Strings ids;
    for (int i = 0; i < 50; ++i) {
      ids.push_back(fmt::format("b{}n{:02}", batch, i));
      write(ids.back(), fmt::format("word{} shared", i));
    }
    ASSERT_TRUE(reindex_notes(f.db(), f.vault(), ids));
  }
  // Each of the four reindex calls leaves at least one segment of its own, as nothing merges them
  // during the hold.
  EXPECT_GE(int_of(f.db(), kSegments), 4);
  // A negative cache_size is in KiB: 65536 KiB is 64 MiB for the hold, against 8000 KiB once it is
  // released.
  EXPECT_EQ(int_of(f.db(), "PRAGMA cache_size"), -65536);
  // Held, the log waits: what the batches wrote is not in the index file yet.
  EXPECT_EQ(std::filesystem::file_size(index_file), file_before);

  ASSERT_TRUE(index_hold_merges(*f.session, false));
  EXPECT_EQ(int_of(f.db(), kSegments), 1);
  EXPECT_GT(std::filesystem::file_size(index_file), file_before);
  EXPECT_EQ(int_of(f.db(), "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(int_of(f.db(), "PRAGMA cache_size"), -8000);
  // 4 batches of 50 notes: merging down to one segment lost no entry.
  EXPECT_EQ(texts_of(f.db(), "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'shared'"), Strings{"200"});
}

TEST_F(IndexReindex, DuringAHoldALongCommitReachesTheIndexFileWhileTheHoldLasts) {
  const std::string index_file = f.session->index_path.string();
  ASSERT_TRUE(index_optimize(*f.session));
  const auto file_before = std::filesystem::file_size(index_file);
  auto doc = [](const std::string& text) {
    return Json{{"type", "doc"},
                {"content", Json::array({{{"type", "paragraph"},
                                          {"content", Json::array({{{"type", "text"}, {"text", text}}})}}})}};
  };
  // One reindex whose commit leaves well over a thousand pages in the log: a pull's page.
  Strings ids;
  // Each word carries its note and position, so 40 * 12000 = 480000 different terms go into the
  // full-text index. That makes the commit large and lets a single word identify one note.
  for (int n = 0; n < 40; ++n) {
    std::string text;
    for (int w = 0; w < 12000; ++w) text += fmt::format("n{}w{} ", n, w);
    ids.push_back(fmt::format("long{:02}", n));
    f.write_note(ids.back(), Json{{"id", ids.back()}, {"title", "long"}, {"doc", doc(text)}});
  }

  ASSERT_TRUE(index_hold_merges(*f.session, true));
  ASSERT_TRUE(reindex_notes(f.db(), f.vault(), ids));
  // The hold's own thread copies that log into the index file; the writer does not wait for it.
  bool copied = false;
  // The copy happens on another thread at no fixed moment, so the size is polled every 10 ms for
  // up to a minute. Growth must exceed 4 MiB (4u << 20), so a few stray pages do not count.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !copied && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    copied = std::filesystem::file_size(index_file) > file_before + (4u << 20);
  EXPECT_TRUE(copied);

  ASSERT_TRUE(index_hold_merges(*f.session, false));
  EXPECT_EQ(int_of(f.db(), "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_TRUE(index_optimize(*f.session));
  // The last word of note 7, found only if the long body was indexed to its end.
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'n7w11999'"), 1);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'long'"), 40);
  // Copying the log while the hold was on must leave the database file structurally sound.
  EXPECT_EQ(texts_of(f.db(), "PRAGMA integrity_check"), Strings{"ok"});
}

}  // namespace
}  // namespace orvik
