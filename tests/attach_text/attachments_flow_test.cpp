// Whole flows of attachment text through the headless command runner on real vaults, with the
// program's real children: the PDF-text mode of orvik-cmd itself and tavlen-ocr from the
// `resources` folder beside it. Where a flow needs another recognition program (none, or a stub),
// it runs a copy of orvik-cmd from a folder of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/sqlite.hpp"
#include "attach_queue/queue_support.hpp"
#include "support/cmd_runner.hpp"
#include "support/line_process.hpp"
#include "support/pdf_writer.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/child.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "vault/session.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::RunnerOutput;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// dump() without an indent writes a single line and escapes line breaks inside strings, as a
// runner that reads one command per line needs. Without arguments, `args` is an empty object and
// not null.
std::string line(const std::string& cmd, const Json& args = Json::object()) {
  return Json{{"cmd", cmd}, {"args", args}}.dump();
}

// The runner reads the file itself; the type is whatever the caller states. The answer carries the
// blob's sha256, which save_note() needs to refer to it.
std::string put_path(const fs::path& file, const std::string& mime) {
  return line("blob_put_path", {{"path", file.string()}, {"mime", mime}});
}

// All the resources get the same type, so a note made here cannot mix PDFs and pictures. Saving
// again under the same id with an empty list makes the note let go of its attachments.
std::string save_note(const std::string& id, const std::string& title, const std::vector<std::string>& shas,
                      const std::string& mime) {
  Json resources = Json::array();
  for (const auto& sha : shas) resources.push_back({{"sha256", sha}, {"mime", mime}});
  return line("note_save", {{"note", {{"id", id}, {"title", title}, {"resources", resources}}}});
}

// One answer of the runner with the events printed since the answer before it.
struct Step {
  Json answer;
  std::vector<Json> events;
};

// With one answer per script line, steps[i] belongs to line i of the script, and the tests index
// by that. Events after the last answer belong to no step and are left out.
std::vector<Step> steps_of(const RunnerOutput& out) {
  std::vector<Step> steps;
  std::vector<Json> events;
  for (const auto& l : out.lines) {
    if (l.contains("event")) {
      events.push_back(l);
    } else {
      steps.push_back({l, std::move(events)});
      // A moved-from vector has an unspecified content, so it is cleared before it collects for
      // the next answer.
      events.clear();
    }
  }
  return steps;
}

std::vector<Json> progress_of(const Step& step) {
  std::vector<Json> out;
  for (const auto& e : step.events)
    if (e["event"] == "attach-progress") out.push_back(e["payload"]);
  return out;
}

// Tests compare the whole answer, so a field too many fails as well as a wrong count. `done`
// counts attachments and `notesReindexed` counts notes; the two differ when notes share a blob.
Json index_answer(int done, int pending, int notes, bool ocr) {
  return Json{{"ok", {{"done", done}, {"pending", pending}, {"notesReindexed", notes}, {"ocr", ocr}}}};
}

// Sorted, so that comparisons do not depend on the order of the search results. Pass only an "ok"
// answer with items: operator[] on a const Json does not allow for a missing key.
std::vector<std::string> found_ids(const Json& answer) {
  std::vector<std::string> ids;
  for (const auto& item : answer["ok"]["items"]) ids.push_back(item["id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Printed words on white, stored without compression so that the picture is well over 30 KB.
void draw_words(const fs::path& file, const std::string& words) {
  // The tests draw into `in`, which may not exist yet when the picture is the first file there.
  fs::create_directories(file.parent_path());
  auto run = run_child_with_timeout({ORVIK_CONVERT, "-size", "1000x140", "xc:white", "-font", ORVIK_TEST_FONT,
                                     "-pointsize", "40", "-fill", "black", "-annotate", "+20+90", words, "-define",
                                     "png:compression-level=0", file.string()});
  // `run` is either a finished child or an error of its own, so the message takes the child's
  // stderr in one case and the error in the other.
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
  // Checks that the picture really came out large, whatever the installed converter does with the
  // compression setting.
  ASSERT_GT(fs::file_size(file), 30720u);
}

// A copy of orvik-cmd in `bin` (a hard link where the file system allows it), with no
// recognition program beside it.
std::string orvik_cmd_in(const fs::path& bin) {
  // The program looks for its `resources` folder beside its own executable, so the place of this
  // copy decides which recognition program it gets. A hard link has no target path that could lead
  // back to the original folder.
  fs::create_directories(bin);
  const fs::path exe = bin / "orvik-cmd";
  std::error_code ec;
  // With an error code the call does not throw, so a refusal, for example across file systems,
  // falls through to a plain copy.
  fs::create_hard_link(ORVIK_CMD_EXE, exe, ec);
  if (ec) fs::copy_file(ORVIK_CMD_EXE, exe, fs::copy_options::overwrite_existing);
  return exe.string();
}

// The `kind` of the attachment's blob_text row in the vault's index, "(none)" without one.
std::string blob_kind(const TempDir& home, const fs::path& vault, const std::string& sha) {
  // The index lies in the data folder that belongs to the test's home, and its name is derived
  // from the vault's path; pass the same path that was given to `vault_open`.
  const fs::path index = home / "data" / "biz.orvik.archive" / ("index-" + vault_id(vault.string()) + ".sqlite");
  // Opened read-only, so looking at an index that does not exist reports an error and does not
  // create an empty one. Errors come back as text in parentheses, which cannot be taken for a real
  // kind and shows up in the failed comparison.
  auto conn = SqliteConnection::open(index.string(), SQLITE_OPEN_READONLY);
  if (!conn) return "(no index: " + conn.error().message + ")";
  auto stmt = conn->prepare("SELECT kind FROM blob_text WHERE sha=?");
  if (!stmt) return "(" + stmt.error().message + ")";
  stmt->bind_text(1, sha);
  auto row = stmt->step();
  return row && *row ? stmt->column_text(0).value_or("") : "(none)";
}

// Three rounds on one vault: a PDF, a picture and a PDF shared by three notes. Each has a search
// word of its own, so a hit can only come from the attachment of that round.
TEST(AttachmentsFlow, PdfAndImageTextBecomeFindableThroughTheRealChildren) {
  TempDir home;
  const fs::path vault = home / "vault";
  const std::string report = testing::make_text_pdf({{"The lighthouse keeper wrote a quarterly report"}});
  const std::string minutes = testing::make_text_pdf({{"Minutes of the harbour committee"}});
  write_bytes(home / "in" / "report.pdf", report);
  write_bytes(home / "in" / "minutes.pdf", minutes);
  draw_words(home / "in" / "birds.png", "Seagulls counted at dawn");
  const std::string report_sha = sha256_hex(report), minutes_sha = sha256_hex(minutes);
  // The converter's exact output is not known beforehand, so the hash is taken from the written
  // file.
  const std::string birds_sha = sha256_hex(read_bytes(home / "in" / "birds.png"));

  auto out = testing::run_cmd_script(
      home, {
                line("vault_open", {{"path", vault.string()}}),
                put_path(home / "in" / "report.pdf", "application/pdf"),
                save_note("note-report", "Report", {report_sha}, "application/pdf"),
                line("attachments_index"),
                line("search", {{"query", "lighthouse"}}),
                line("attachments_index"),
                // An image of printed words.
                put_path(home / "in" / "birds.png", "image/png"),
                save_note("note-birds", "Birds", {birds_sha}, "image/png"),
                line("attachments_index"),
                line("search", {{"query", "seagulls"}}),
                // One PDF shared by three notes.
                put_path(home / "in" / "minutes.pdf", "application/pdf"),
                save_note("note-minutes-1", "Minutes 1", {minutes_sha}, "application/pdf"),
                save_note("note-minutes-2", "Minutes 2", {minutes_sha}, "application/pdf"),
                save_note("note-minutes-3", "Minutes 3", {minutes_sha}, "application/pdf"),
                line("attachments_index"),
                line("search", {{"query", "harbour"}}),
            });
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto steps = steps_of(out);
  ASSERT_EQ(steps.size(), 16u) << out.err;
  for (const auto& step : steps) ASSERT_TRUE(step.answer.contains("ok")) << step.answer.dump();
  EXPECT_EQ(steps[1].answer["ok"]["sha256"], report_sha);

  EXPECT_EQ(steps[3].answer, index_answer(1, 0, 1, true));
  EXPECT_EQ(progress_of(steps[3]), (std::vector<Json>{{{"done", 1}, {"total", 1}}}));
  EXPECT_EQ(found_ids(steps[4].answer), std::vector<std::string>{"note-report"}) << out.err << "\n" << Json(out.raw).dump(1);
  // A second run over the same vault has nothing to do: the stored text settles the attachment,
  // and no progress is reported either.
  EXPECT_EQ(steps[5].answer, index_answer(0, 0, 0, true));
  EXPECT_TRUE(progress_of(steps[5]).empty());

  EXPECT_EQ(steps[8].answer, index_answer(1, 0, 1, true));
  EXPECT_EQ(found_ids(steps[9].answer), std::vector<std::string>{"note-birds"});

  // The shared PDF is extracted once, yet all three notes that refer to it are reindexed: `done`
  // is 1 and `notesReindexed` is 3.
  EXPECT_EQ(steps[14].answer, index_answer(1, 0, 3, true));
  EXPECT_EQ(found_ids(steps[15].answer),
            (std::vector<std::string>{"note-minutes-1", "note-minutes-2", "note-minutes-3"}));
  EXPECT_EQ(blob_kind(home, vault, minutes_sha), "pdf");
  EXPECT_EQ(blob_kind(home, vault, birds_sha), "image");
}

TEST(AttachmentsFlow, WithoutTheRecognitionProgramOnlyPdfsAreExtracted) {
  TempDir home;
  const fs::path vault = home / "vault";
  // This copy has no `resources` folder beside it, so no recognition program can be found.
  const std::string exe = orvik_cmd_in(home / "bin");
  const std::string report = testing::make_text_pdf({{"The lighthouse keeper wrote a quarterly report"}});
  write_bytes(home / "in" / "report.pdf", report);
  draw_words(home / "in" / "birds.png", "Seagulls counted at dawn");
  const std::string birds_sha = sha256_hex(read_bytes(home / "in" / "birds.png"));

  auto out = testing::run_cmd_script(
      home,
      {
          line("attachments_index"),
          line("vault_open", {{"path", vault.string()}}),
          put_path(home / "in" / "report.pdf", "application/pdf"),
          put_path(home / "in" / "birds.png", "image/png"),
          save_note("note-report", "Report", {sha256_hex(report)}, "application/pdf"),
          save_note("note-birds", "Birds", {birds_sha}, "image/png"),
          line("attachments_index"),
          line("search", {{"query", "lighthouse"}}),
      },
      {}, exe);
  // An "err" answer to one line does not change the exit status; the first line of this script
  // gets one.
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto steps = steps_of(out);
  ASSERT_EQ(steps.size(), 8u) << out.err;
  // Indexing is asked for before any vault is open, which has to give an error answer and leave
  // the runner able to go on.
  EXPECT_EQ(steps[0].answer, (Json{{"err", "no vault is open"}}));
  // The picture counts neither as done nor as pending when there is nothing to read it with, and
  // `ocr` says so with false.
  EXPECT_EQ(steps[6].answer, index_answer(1, 0, 1, false));
  EXPECT_EQ(found_ids(steps[7].answer), std::vector<std::string>{"note-report"});
  // No row at all, in contrast to the "retry" row that a failed recognition leaves in the next
  // test.
  EXPECT_EQ(blob_kind(home, vault, birds_sha), "(none)");
}

TEST(AttachmentsFlow, FailedRecognitionLeavesARetryRowAndLockedNotesAreNeverRead) {
  TempDir home;
  const fs::path vault = home / "vault";
  const std::string exe = orvik_cmd_in(home / "bin");
  // A recognition program that records its calls and always fails.
  const fs::path calls = home / "ocr-calls.log";
  // The stub has to carry the real program's name and lie in `resources` beside the copied
  // executable to be started in its place.
  const fs::path stub = home / "bin" / "resources" / "tavlen-ocr";
  // Logs the path it was given, one per line, before it fails; the log is what shows which
  // pictures were handed over. The chmod after it is needed because writing the file does not make
  // it executable.
  write_bytes(stub, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + calls.string() + "'\nexit 1\n");
  ::chmod(stub.c_str(), 0755);

  // The vault is made first, so that a locked note can be put into it by hand.
  auto made = testing::run_cmd_script(home, {line("vault_open", {{"path", vault.string()}})}, {}, exe);
  ASSERT_EQ(made.lines.size(), 1u);
  // The blob and the note go into this folder by hand next, so it has to be a working vault first.
  ASSERT_TRUE(made.lines[0].contains("ok")) << made.lines[0].dump();
  draw_words(home / "in" / "birds.png", "Seagulls counted at dawn");
  draw_words(home / "in" / "sealed.png", "Words of a sealed note");
  const std::string birds_sha = sha256_hex(read_bytes(home / "in" / "birds.png"));
  const std::string sealed = read_bytes(home / "in" / "sealed.png");
  const std::string sealed_sha = sha256_hex(sealed);
  // Blobs lie in a subfolder named after the first two characters of their hash.
  const fs::path sealed_blob = vault / "blobs" / sealed_sha.substr(0, 2) / sealed_sha;
  write_bytes(sealed_blob, sealed);
  // The resource is listed openly and its blob is on disk, so `locked` is the only thing that
  // keeps this picture from being read.
  const Json locked_note = {{"id", "note-sealed"},
                            {"title", ""},
                            {"locked", {{"v", 1}, {"data", "c2VhbGVkIGRhdGE="}}},
                            {"resources", {{{"sha256", sealed_sha}, {"mime", "image/png"}}}}};
  // The note's folder lies under the first two letters of its id, here "no".
  write_bytes(vault / "notes" / "no" / "note-sealed" / "note.json", locked_note.dump());

  auto out = testing::run_cmd_script(home,
                                     {
                                         line("vault_open", {{"path", vault.string()}}),
                                         put_path(home / "in" / "birds.png", "image/png"),
                                         save_note("note-birds", "Birds", {birds_sha}, "image/png"),
                                         line("attachments_index"),
                                         line("attachments_index"),
                                     },
                                     {}, exe);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto steps = steps_of(out);
  ASSERT_EQ(steps.size(), 5u) << out.err;
  for (const auto& step : steps) ASSERT_TRUE(step.answer.contains("ok")) << step.answer.dump();
  // A failed recognition still counts as done for this run, but no note is reindexed because there
  // is no new text. `ocr` is true because the program exists, even though it fails.
  EXPECT_EQ(steps[3].answer, index_answer(1, 0, 0, true));
  // The retry row keeps the run that follows at once from trying the same picture again.
  EXPECT_EQ(steps[4].answer, index_answer(0, 0, 0, true));
  EXPECT_EQ(blob_kind(home, vault, birds_sha), "retry");
  EXPECT_EQ(blob_kind(home, vault, sealed_sha), "(none)");
  const fs::path birds_blob = vault / "blobs" / birds_sha.substr(0, 2) / birds_sha;
  // Comparing the whole log proves two things: one call in both runs together, and none for the
  // locked note's picture.
  EXPECT_EQ(read_bytes(calls), birds_blob.string() + "\n");
}

// orvik-cmd as a child the test talks to line by line, for flows that wait for the queue's
// background work: the test reads the events until the queue says it is done, never for a fixed
// time. Lines that are not JSON objects (diagnostic lines) are passed over.
class Runner {
 public:
  // Home, data and cache all point into the test's folder, so the child writes its index where
  // blob_kind(), pending_rows() and meta_value() look for it. A failed start leaves `process_`
  // null, because a constructor cannot use ASSERT; check started() before any other call that
  // talks to the child.
  explicit Runner(const TempDir& home) : err_file_(home / "runner.err") {
    auto started = testing::LineProcess::start(
        {ORVIK_CMD_EXE}, {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                          "XDG_CACHE_HOME=" + (home / "cache").string()},
        err_file_);
    if (started) process_ = std::move(*started);
  }

  bool started() const { return process_ != nullptr; }
  // The child's stderr goes to a file, so it can be read for a failure message at any time without
  // mixing with the answers.
  std::string err() const { return read_bytes(err_file_); }

  // Sends a script line and answers its answer ({"ok": …} or {"err": …}); nothing when none came.
  // The events printed before the answer go to `events`.
  std::optional<Json> run(const std::string& script_line) {
    // Send one line at a time and take its answer before the next, since the first line without
    // "event" is taken as the answer to this one.
    if (!process_->send_line(script_line)) return std::nullopt;
    for (;;) {
      auto next = next_object();
      if (!next) return std::nullopt;
      if (!next->contains("event")) return next;
      events.push_back(std::move(*next));
    }
  }

  // The payloads of the "attach-queue" events from events[from] on, read further until one says
  // nothing is left after at least `changed` of them announced new text; nothing when the output
  // ended (or an answer came) first.
  std::optional<std::vector<Json>> queue_idle(int changed, size_t from = 0) {
    std::vector<Json> payloads;
    int seen = 0;
    // Goes through the stored events first and reads from the child only when they run out. Events
    // that run() collected while it waited for an answer are therefore not missed.
    for (size_t i = from;; ++i) {
      if (i == events.size()) {
        auto next = next_object();
        // No command is outstanding here, so a line that is not an event is unexpected and ends
        // the wait.
        if (!next || !next->contains("event")) return std::nullopt;
        events.push_back(std::move(*next));
      }
      if (events[i]["event"] != "attach-queue") continue;
      payloads.push_back(events[i]["payload"]);
      // The comparison adds 1 or 0.
      seen += payloads.back()["changed"] == true;
      // Both conditions are tested on the same event. With `changed` 1, the event {left 1, changed
      // true} meets only the first; {left 0, changed false} after it ends the wait. A `left` of 0
      // before enough texts were announced does not end it.
      if (seen >= changed && payloads.back()["left"] == 0) return payloads;
    }
  }

  // Ends the input and answers the exit status.
  std::optional<int> finish() {
    // The end of its input is what makes the runner stop, so this has to come before the wait.
    process_->close_input();
    return process_->wait(std::chrono::seconds(60));
  }

  // Only ever appended to, so a size noted earlier stays valid as the `from` of queue_idle().
  std::vector<Json> events;

 private:
  std::optional<Json> next_object() {
    for (;;) {
      // The limit holds for each line and not for the whole wait, so a diagnostic line starts it
      // afresh.
      auto text = process_->read_line(std::chrono::seconds(120));
      if (!text) return std::nullopt;
      // With exceptions switched off, text that is not JSON gives a discarded value, which is not
      // an object and is skipped like any other diagnostic line.
      Json parsed = Json::parse(*text, nullptr, false);
      if (parsed.is_object()) return parsed;
    }
  }

  fs::path err_file_;
  std::unique_ptr<testing::LineProcess> process_;
};

int64_t pending_rows(const TempDir& home, const fs::path& vault) {
  const fs::path index = home / "data" / "biz.orvik.archive" / ("index-" + vault_id(vault.string()) + ".sqlite");
  auto conn = SqliteConnection::open(index.string(), SQLITE_OPEN_READONLY);
  // -1 for an index or table that cannot be read, so that an error is never mistaken for an empty
  // queue.
  if (!conn) return -1;
  return conn->query_int64("SELECT count(*) FROM attach_pending").value_or(-1);
}

// Reports its errors in parentheses as blob_kind() does, and "(none)" for a key that is not set.
std::string meta_value(const TempDir& home, const fs::path& vault, const std::string& key) {
  const fs::path index = home / "data" / "biz.orvik.archive" / ("index-" + vault_id(vault.string()) + ".sqlite");
  auto conn = SqliteConnection::open(index.string(), SQLITE_OPEN_READONLY);
  if (!conn) return "(no index)";
  auto stmt = conn->prepare("SELECT v FROM attach_meta WHERE k=?");
  if (!stmt) return "(" + stmt.error().message + ")";
  stmt->bind_text(1, key);
  auto row = stmt->step();
  return row && *row ? stmt->column_text(0).value_or("") : "(none)";
}

TEST(AttachQueueFlow, AfterAFullRebuildTheNextOpeningRefillsNoteBlobsAndDropsOrphanText) {
  TempDir home;
  const fs::path vault = home / "vault";
  const std::string report = testing::make_text_pdf({{"The lighthouse keeper wrote a quarterly report"}});
  const std::string report_sha = sha256_hex(report);
  write_bytes(home / "in" / "report.pdf", report);

  // The PDF's text is extracted, then the note lets go of the PDF: its text is nobody's any more.
  auto first = testing::run_cmd_script(home, {
                                                 line("vault_open", {{"path", vault.string()}}),
                                                 put_path(home / "in" / "report.pdf", "application/pdf"),
                                                 save_note("note-report", "Report", {report_sha}, "application/pdf"),
                                                 line("attachments_index"),
                                                 save_note("note-report", "Report", {}, "application/pdf"),
                                                 line("index_sync", {{"full", true}}),
                                             });
  ASSERT_EQ(first.exit_code, 0) << first.err;
  for (const auto& l : steps_of(first)) ASSERT_TRUE(l.answer.contains("ok")) << l.answer.dump();
  // The text outlives both the edit that let go of the PDF and the full rebuild; neither of them
  // deletes it.
  EXPECT_EQ(blob_kind(home, vault, report_sha), "pdf");
  // After the full rebuild the mark is absent, which is the state the next opening has to repair.
  EXPECT_EQ(meta_value(home, vault, "note_blobs_ready"), "(none)");

  // The next opening's prune thread fills note_blobs, then deletes the text nobody refers to.
  Runner second(home);
  ASSERT_TRUE(second.started());
  auto opened = second.run(line("vault_open", {{"path", vault.string()}}));
  ASSERT_TRUE(opened && opened->contains("ok")) << second.err();
  // The test asks the index file from outside while the runner works on it, and waits for both
  // results together, because the mark and the deletion come one after the other.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return meta_value(home, vault, "note_blobs_ready") == "1" && blob_kind(home, vault, report_sha) == "(none)";
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(second.finish(), 0) << second.err();
  // Read again after the runner has ended, to show that the result stays in the file and was not
  // undone at exit.
  EXPECT_EQ(meta_value(home, vault, "note_blobs_ready"), "1");
  EXPECT_EQ(blob_kind(home, vault, report_sha), "(none)");
}

TEST(AttachQueueFlow, NoteFilesCopiedInWhileClosedGetTheirTextAfterTheNextOpening) {
  TempDir home;
  const fs::path vault = home / "vault";
  auto made = testing::run_cmd_script(home, {line("vault_open", {{"path", vault.string()}})});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // A note and its PDF put into the folder by hand, as a copy from elsewhere would.
  const std::string report = testing::make_text_pdf({{"The lighthouse keeper wrote a quarterly report"}});
  const std::string sha = sha256_hex(report);
  // Written straight into the blob folder, so no command tells the running program about this PDF.
  write_bytes(vault / "blobs" / sha.substr(0, 2) / sha, report);
  // The dates are counted back from the real clock, three and two days (86,400,000 ms each),
  // because the queue also goes by a note's date. A fixed date would grow too old as time passes.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const Json note = {{"id", "note-copied"},
                     {"title", "Copied"},
                     {"created", now - 3 * 86400000LL},
                     {"updated", now - 2 * 86400000LL},
                     {"resources", {{{"sha256", sha}, {"mime", "application/pdf"}}}}};
  write_bytes(vault / "notes" / "no" / "note-copied" / "note.json", note.dump());

  Runner runner(home);
  ASSERT_TRUE(runner.started());
  // The ordinary sync, not the full one, has to notice the copied note and hand its PDF to the
  // queue.
  for (const auto& step : {line("vault_open", {{"path", vault.string()}}), line("index_sync", {{"full", false}})}) {
    auto answer = runner.run(step);
    ASSERT_TRUE(answer && answer->contains("ok")) << step << ": " << (answer ? answer->dump() : runner.err());
  }
  // Counts from the first event, since the queue may already have reported something while the two
  // answers were awaited.
  ASSERT_TRUE(runner.queue_idle(1)) << runner.err();
  auto found = runner.run(line("search", {{"query", "lighthouse"}}));
  ASSERT_TRUE(found) << runner.err();
  EXPECT_EQ(found_ids(*found), std::vector<std::string>{"note-copied"}) << found->dump();
  EXPECT_EQ(runner.finish(), 0) << runner.err();
  EXPECT_EQ(blob_kind(home, vault, sha), "pdf");
}

TEST(AttachQueueFlow, ASavedPdfIsExtractedInTheBackgroundAndFound) {
  TempDir home;
  const fs::path vault = home / "vault";
  const std::string report = testing::make_text_pdf({{"The lighthouse keeper wrote a quarterly report"}});
  write_bytes(home / "in" / "report.pdf", report);

  Runner runner(home);
  ASSERT_TRUE(runner.started());
  // The order matters: the vault has to be open for the blob, and the blob is stored before the
  // note that refers to it.
  for (const auto& step : {line("vault_open", {{"path", vault.string()}}),
                           put_path(home / "in" / "report.pdf", "application/pdf"),
                           save_note("note-report", "Report", {sha256_hex(report)}, "application/pdf")}) {
    auto answer = runner.run(step);
    ASSERT_TRUE(answer && answer->contains("ok")) << step << ": " << (answer ? answer->dump() : runner.err());
  }
  // The text is announced while its extraction still counts; the count drops to 0 right after.
  auto queue_events = runner.queue_idle(1, runner.events.size());
  ASSERT_TRUE(queue_events) << runner.err();
  // The whole list is compared, so an extra event would fail too. The wait started at the number
  // of events held after the save, which leaves out those printed before its answer.
  EXPECT_EQ(*queue_events, (std::vector<Json>{{{"left", 1}, {"changed", true}}, {{"left", 0}, {"changed", false}}}))
      << Json(runner.events).dump(1);
  auto found = runner.run(line("search", {{"query", "lighthouse"}}));
  ASSERT_TRUE(found) << runner.err();
  EXPECT_EQ(found_ids(*found), std::vector<std::string>{"note-report"});
  EXPECT_EQ(runner.run(line("attach_queue_status")), (Json{{"ok", {{"left", 0}}}}));
  EXPECT_EQ(runner.finish(), 0) << runner.err();
  // Read after the runner has ended: the finished entry has left the disk too, so the next opening
  // would have nothing to resume.
  EXPECT_EQ(pending_rows(home, vault), 0);
}

// The queue has to take an imported note's attachment because of the import itself, since its date
// alone would rule it out.
TEST(AttachQueueFlow, AnImportedNoteOfYearsAgoHasItsPdfExtractedAndFound) {
  TempDir home;
  const fs::path vault = home / "vault";
  const std::string report = testing::make_text_pdf({{"The lighthouse keeper wrote a quarterly report"}});
  const std::string sha = sha256_hex(report);
  // An exported note keeps its dates, far older than anything the queue would take by date.
  const Json record = {{"title", "Old report"},
                       {"notebook", nullptr},
                       {"tags", Json::array()},
                       {"created", 1420070400000LL},
                       {"updated", 1420070400000LL},
                       {"doc", testing::paragraph_doc("attached below")},
                       {"resources", {{{"sha256", sha}, {"mime", "application/pdf"}}}}};

  Runner runner(home);
  ASSERT_TRUE(runner.started());
  // Here the PDF's bytes travel inside the command line, so they are encoded as base64; JSON text
  // cannot hold arbitrary bytes.
  for (const auto& step : {line("vault_open", {{"path", vault.string()}}),
                           line("blob_put", {{"bytes", base64_encode(report)}, {"mime", "application/pdf"}})}) {
    auto answer = runner.run(step);
    ASSERT_TRUE(answer && answer->contains("ok")) << step << ": " << (answer ? answer->dump() : runner.err());
  }
  // Noted before the commit and not after it, so that queue events printed ahead of the commit's
  // answer still count.
  const size_t before = runner.events.size();
  auto committed = runner.run(line("enex_commit", {{"notes", {record}}}));
  ASSERT_TRUE(committed && committed->contains("ok")) << (committed ? committed->dump() : runner.err());
  // The record carries no id; the program assigns one, and the search has to return exactly that
  // one.
  const std::string id = (*committed)["ok"]["ids"][0];
  ASSERT_TRUE(runner.queue_idle(1, before)) << runner.err();
  auto found = runner.run(line("search", {{"query", "lighthouse"}}));
  ASSERT_TRUE(found) << runner.err();
  EXPECT_EQ(found_ids(*found), std::vector<std::string>{id});
  EXPECT_EQ(runner.finish(), 0) << runner.err();
  EXPECT_EQ(blob_kind(home, vault, sha), "pdf");
}

TEST(AttachQueueFlow, WorkLeftAtExitIsDoneAfterTheNextOpening) {
  TempDir home;
  const fs::path vault = home / "vault";
  draw_words(home / "in" / "birds.png", "Seagulls counted at dawn");
  // Each picture has a word the other lacks, so the two searches below show that both were read.
  draw_words(home / "in" / "boats.png", "Fishing boats in the harbour");
  const std::string birds = sha256_hex(read_bytes(home / "in" / "birds.png"));
  const std::string boats = sha256_hex(read_bytes(home / "in" / "boats.png"));

  // The runner ends inside the quiet period: nothing is extracted yet, all of it is on disk.
  auto first = testing::run_cmd_script(home, {
                                                 line("vault_open", {{"path", vault.string()}}),
                                                 put_path(home / "in" / "birds.png", "image/png"),
                                                 put_path(home / "in" / "boats.png", "image/png"),
                                                 save_note("note-pics", "Pictures", {birds, boats}, "image/png"),
                                             });
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Both entries are on disk after the exit, one row for each picture, though no text has been
  // recorded.
  EXPECT_EQ(pending_rows(home, vault), 2);
  EXPECT_EQ(blob_kind(home, vault, birds), "(none)");

  // A new runner opens the vault and is left alone until the queue reports it has nothing left.
  Runner second(home);
  ASSERT_TRUE(second.started());
  auto opened = second.run(line("vault_open", {{"path", vault.string()}}));
  ASSERT_TRUE(opened && opened->contains("ok")) << second.err();
  // Two pictures mean two announcements of new text. Waiting for just one could end before the
  // second picture was read.
  ASSERT_TRUE(second.queue_idle(2)) << second.err();
  // Both words lead to the same note, which holds the text of the two pictures together.
  for (const char* word : {"seagulls", "harbour"}) {
    auto answer = second.run(line("search", {{"query", word}}));
    ASSERT_TRUE(answer) << second.err();
    EXPECT_EQ(found_ids(*answer), std::vector<std::string>{"note-pics"}) << word;
  }
  EXPECT_EQ(second.finish(), 0) << second.err();
  EXPECT_EQ(blob_kind(home, vault, birds), "image");
  EXPECT_EQ(blob_kind(home, vault, boats), "image");
  // The rows go only with the work done: 2 after the first runner, 0 after the second.
  EXPECT_EQ(pending_rows(home, vault), 0);
}

}  // namespace
}  // namespace orvik
