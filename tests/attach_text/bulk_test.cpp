// `attachments_index` through the dispatcher on a fixture vault, with stub children that record
// their calls, and the parsing of its worker count.
#include "attach_text/bulk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>

#include "app/app_state.hpp"
#include "attach_text/extract.hpp"
#include "index/attach_rows.hpp"
#include "commands/dispatch.hpp"
#include "index/index_fixture.hpp"
#include "app/lib.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/extract_stubs.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::int_of;
using testing::texts_of;

// Runs the indexing command end to end on a fixture vault and checks the parser of its worker
// count. The fixture wires a fake app, its state and stub children to one vault; a test writes
// attachments, lists their names in notes, runs the command, then compares the answer with the
// stubs' call log, the progress events, the `blob_text` rows and search results. Attachments come
// before notes, because a note's resources need the names that writing returns. The state starts
// without a vault, so a test that wants one calls open_vault() before the command.
TEST(AttachThreadCount, ParsesAnUnsignedCountFromOneToThirtyTwo) {
  // Whatever is not a plain count in range falls back to 6. One leading plus and leading zeros are
  // accepted ("+32" gives 32, "007" gives 7); blanks, a second sign, an exponent or a trailing
  // letter spoil the whole text. The long row of nines must be refused as too large, not wrapped
  // into some small count.
  const std::vector<std::pair<std::optional<std::string_view>, size_t>> cases = {
      {std::nullopt, 6}, {"", 6},   {"0", 6},     {"33", 6},  {"abc", 6}, {"4x", 6},  {" 4", 6},
      {"4 ", 6},         {"-1", 6}, {"+", 6},     {"++4", 6}, {"+-4", 6}, {"1e1", 6}, {"99999999999999999999999", 6},
      {"+4", 4},         {"1", 1},  {"32", 32},   {"+32", 32}, {"007", 7},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(attach_thread_count(text), expected) << (text ? std::string(*text) : "(absent)");
  }
}

using testing::ScopedEnv;

Json resource(const std::string& sha, const std::string& mime) { return Json{{"sha256", sha}, {"mime", mime}}; }

// Builds a live, unlocked note. A test turns it into a locked or trashed one by adding `locked` or
// `deletedAt` afterwards.
Json bulk_note_with(const std::string& id, std::vector<Json> resources) {
  return Json{{"id", id}, {"title", "note " + id}, {"resources", std::move(resources)}};
}

class AttachmentsIndex : public ::testing::Test {
 protected:
  // The stubs must point at the fixture's own vault, or the attachments they write would not be
  // where the command looks. The state is shared between the app and the fixture, which lets
  // open_vault() change what the running app sees.
  AttachmentsIndex() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(f.dir / "data", f.dir / "cache");
    app->state().manage(state);
    stubs.vault = f.vault();
    // The PDF stub prints the file; the recognition stub its first 40 bytes, and fails for files
    // that begin with "FAIL".
    stubs.write_pdf_child("cat \"$2\"");
    // The two stubs take the file from different positions: recognition gets it as `$1`, while the
    // PDF child gets the flag `--pdf-text` first and the file as `$2`.
    stubs.write_ocr("case \"$(head -c 4 \"$1\")\" in FAIL) exit 1;; esac; head -c 40 \"$1\"");
  }

  // Puts the fixture's session into the state under the state's own mutex. Until this runs the
  // command answers with an error.
  void open_vault() {
    std::lock_guard lock(state->vault_mutex);
    state->vault = f.session;
  }

  // An image attachment: `words` padded with blanks to `size` bytes.
  std::string put_image(const std::string& words, size_t size = 40000) {
    // `words` must not be longer than `size`, since the unsigned subtraction would wrap to a huge
    // count. "seagulls counted at dawn" has 24 bytes, so the default size adds 39976 blanks.
    return stubs.put_blob_bytes(words + std::string(size - words.size(), ' '));
  }

  // A wait of more than 60 s is recorded as a failure; get() then collects the answer, value or
  // error, for the caller to judge.
  InvokeAnswer invoke(const std::string& command, Json args = Json::object()) {
    auto future = app->invoke(command, std::move(args));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  // For runs that must succeed. On an error it records the message and returns a null Json, so the
  // caller's comparison fails too instead of reading a value that is not there.
  Json index(Json args = Json::object()) {
    auto answer = invoke("attachments_index", std::move(args));
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json(*answer) : Json();
  }

  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (const auto& e : app->emitted())
      if (e.event == "attach-progress") out.push_back(e.payload);
    return out;
  }

  // "(none)" means that no row exists, which sets an attachment that was passed over apart from
  // one that was tried and recorded as "retry".
  std::string kind_of(const std::string& sha) {
    auto kinds = texts_of(f.db(), "SELECT kind FROM blob_text WHERE sha='" + sha + "'");
    return kinds.empty() ? "(none)" : kinds[0];
  }

  // The ids are sorted so that expectations do not depend on how the search ranks its hits.
  std::vector<std::string> found(const std::string& query) {
    auto answer = invoke("search", Json{{"query", query}});
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> ids;
    if (answer)
      for (const auto& item : (*answer)["items"]) ids.push_back(item["id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Declared first and so destroyed last: `app` and `state` use folders below `f.dir`.
  testing::VaultFixture f;
  testing::StubPrograms stubs;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
};

TEST_F(AttachmentsIndex, WithoutAVaultAnswersNoVaultIsOpen) {
  auto answer = invoke("attachments_index");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no vault is open");
  EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(AttachmentsIndex, ExtractsRecordsAndReindexesWhatLiveNotesStillNeed) {
  open_vault();
  const std::string pdf = stubs.put_blob_bytes("the lighthouse keeper wrote a report");
  const std::string shared = stubs.put_blob_bytes("minutes of the harbour committee meeting");
  const std::string image = put_image("seagulls counted at dawn");
  const std::string failing = put_image("FAIL this picture cannot be read");
  // One byte under the minimum, so the picture is passed over and not even counted.
  const std::string small_image = put_image("too small to examine", kImageMinBytes - 1);
  const std::string locked_pdf = stubs.put_blob_bytes("sealed text that no child may read");
  const std::string locked_image = put_image("sealed picture");
  const std::string trashed_pdf = stubs.put_blob_bytes("a trashed note's document text");
  // An empty PDF is left out by the command itself; extract_pdf_text, called directly, would start
  // a child for it.
  const std::string empty_pdf = stubs.put_blob_bytes("");
  const std::string settled_pdf = stubs.put_blob_bytes("already extracted long ago text");
  // A well-formed name for which no file is ever written.
  const std::string absent_pdf(64, 'f');
  // The row has to exist before the run, as it is what marks this attachment as settled.
  ASSERT_TRUE(put_blob_text(f.db(), settled_pdf, "pdf", "already extracted long ago text"));

  f.write_note("note-pdf", bulk_note_with("note-pdf", {resource(pdf, "application/pdf")}));
  for (const char* id : {"shared-a", "shared-b", "shared-c"})
    f.write_note(id, bulk_note_with(id, {resource(shared, "application/pdf")}));
  f.write_note("note-img", bulk_note_with("note-img", {resource(image, "image/png"), resource(small_image, "image/png")}));
  f.write_note("note-fail", bulk_note_with("note-fail", {resource(failing, "image/jpeg")}));
  Json locked = bulk_note_with("note-locked", {resource(locked_pdf, "application/pdf"), resource(locked_image, "image/png")});
  // The resources stay readable in the note's JSON, so only the lock can be the reason that they
  // are not extracted.
  locked["locked"] = Json{{"v", 1}, {"data", "c2VhbGVk"}};
  f.write_note("note-locked", locked);
  Json trashed = bulk_note_with("note-trashed", {resource(trashed_pdf, "application/pdf")});
  trashed["deletedAt"] = 1700000000000;
  f.write_note("note-trashed", trashed);
  // Three attachments, each left out for a different reason: empty, already extracted, file
  // absent. With nothing new to add, this note is not reindexed.
  f.write_note("note-odd", bulk_note_with("note-odd", {resource(empty_pdf, "application/pdf"),
                                                 resource(settled_pdf, "application/pdf"),
                                                 resource(absent_pdf, "application/pdf")}));

  Json answer = index();
  // Done are `pdf`, `shared`, `image` and `failing`; a failed attempt counts as done. Reindexed
  // are note-pdf, the three shared notes and note-img, which makes 5; note-fail gained no text and
  // is not among them.
  EXPECT_EQ(answer, (Json{{"done", 4}, {"pending", 0}, {"notesReindexed", 5}, {"ocr", true}}));

  // Each attachment was read once, the shared one too; nothing of the locked note was.
  std::multiset<std::string> calls;
  // Children may run side by side, so the order of the log is not fixed. A multiset ignores the
  // order but still shows an attachment that was read twice.
  for (const auto& line : stubs.calls()) calls.insert(line);
  EXPECT_EQ(calls, (std::multiset<std::string>{
                       "pdf --pdf-text " + stubs.blob_path(pdf).string(),
                       "pdf --pdf-text " + stubs.blob_path(shared).string(),
                       "ocr " + stubs.blob_path(image).string(),
                       "ocr " + stubs.blob_path(failing).string(),
                   }));

  auto events = progress_events();
  ASSERT_EQ(events.size(), 4u);
  // Events may arrive in any order. Four events whose `done` values form the set 1 to 4 mean that
  // each value was sent exactly once.
  std::set<int> done;
  for (const auto& e : events) {
    EXPECT_EQ(e["total"], 4);
    done.insert(e["done"].get<int>());
  }
  EXPECT_EQ(done, (std::set<int>{1, 2, 3, 4}));

  EXPECT_EQ(kind_of(pdf), "pdf");
  EXPECT_EQ(kind_of(shared), "pdf");
  EXPECT_EQ(kind_of(image), "image");
  EXPECT_EQ(kind_of(failing), "retry");
  for (const auto& untouched : {small_image, locked_pdf, locked_image, trashed_pdf, empty_pdf})
    EXPECT_EQ(kind_of(untouched), "(none)");
  // A hit shows that the new text reached the search index, not just `blob_text`. The shared
  // document must be found through all three notes although it was read once.
  EXPECT_EQ(found("lighthouse"), std::vector<std::string>{"note-pdf"});
  EXPECT_EQ(found("harbour"), (std::vector<std::string>{"shared-a", "shared-b", "shared-c"}));
  EXPECT_EQ(found("seagulls"), std::vector<std::string>{"note-img"});

  // Everything is settled now, the failed picture for a day.
  stubs.clear_calls();
  EXPECT_EQ(index(), (Json{{"done", 0}, {"pending", 0}, {"notesReindexed", 0}, {"ocr", true}}));
  EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(AttachmentsIndex, WithoutRecognitionImagesAreNeitherCountedNorRead) {
  open_vault();
  std::filesystem::remove(stubs.ocr_path());
  const std::string pdf = stubs.put_blob_bytes("the lighthouse keeper wrote a report");
  const std::string image = put_image("seagulls counted at dawn");
  f.write_note("note-both", bulk_note_with("note-both", {resource(image, "image/png"), resource(pdf, "application/pdf")}));
  f.write_note("note-img", bulk_note_with("note-img", {resource(image, "image/png")}));
  // The image is missing from `pending` as well: without the program it is no work at all. Only
  // note-both gained text, from its PDF, so one note is reindexed.
  EXPECT_EQ(index(), (Json{{"done", 1}, {"pending", 0}, {"notesReindexed", 1}, {"ocr", false}}));
  EXPECT_EQ(stubs.calls(), std::vector<std::string>{"pdf --pdf-text " + stubs.blob_path(pdf).string()});
  EXPECT_EQ(kind_of(image), "(none)");
}

TEST_F(AttachmentsIndex, TheLimitTakesPdfsFirstThenNamesAndLeavesTheRestPending) {
  open_vault();
  std::vector<std::string> pdfs;
  for (const char* text : {"first document text here", "second document text here", "third document text here"})
    pdfs.push_back(stubs.put_blob_bytes(text));
  // The command goes through PDFs by name, and names need not follow the order of writing; sorting
  // tells which two come first.
  std::sort(pdfs.begin(), pdfs.end());
  const std::string image = put_image("seagulls counted at dawn");
  // The image is listed first in the note, so PDFs coming first cannot be a result of the resource
  // order.
  std::vector<Json> resources = {resource(image, "image/png")};
  for (const auto& pdf : pdfs) resources.push_back(resource(pdf, "application/pdf"));
  f.write_note("note-many", bulk_note_with("note-many", resources));

  // Four attachments qualify: the limit takes two and leaves one PDF and the image pending. The
  // note is reindexed with what it has so far, and once more when the next run adds the rest.
  EXPECT_EQ(index(Json{{"limit", 2}}), (Json{{"done", 2}, {"pending", 2}, {"notesReindexed", 1}, {"ocr", true}}));
  EXPECT_EQ(kind_of(pdfs[0]), "pdf");
  EXPECT_EQ(kind_of(pdfs[1]), "pdf");
  EXPECT_EQ(kind_of(pdfs[2]), "(none)");
  EXPECT_EQ(kind_of(image), "(none)");
  // A null limit means no limit, the same as leaving it out.
  EXPECT_EQ(index(Json{{"limit", nullptr}}), (Json{{"done", 2}, {"pending", 0}, {"notesReindexed", 1}, {"ocr", true}}));
  EXPECT_EQ(kind_of(image), "image");

  auto bad = invoke("attachments_index", Json{{"limit", -1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `limit` for command `attachments_index`: invalid value: integer `-1`, expected u64");
}

TEST_F(AttachmentsIndex, RunsAsManyChildrenAtOnceAsItsWorkerCount) {
  open_vault();
  // Has to be set before the command runs. The plus sign is part of the accepted form, so this
  // gives two workers.
  ScopedEnv threads("TAVLEN_ATTACH_THREADS", "+2");
  // Each child marks itself running, waits until some child has seen a second one running, notes
  // how many run, and leaves. Should no second child come (children run one at a time), the first
  // to wait 30 s says so and none waits after it.
  const std::string dir = stubs.dir.path().string();
  // The folder must exist before the first child puts its marker there; each marker is named after
  // the child's process id.
  std::filesystem::create_directories(stubs.dir / "running");
  // The marker stays 0.2 s after the count, so that a child too many would overlap and be counted.
  // It is removed before the text is printed, hence before the process ends, and so the child that
  // takes over the worker never counts one that has finished.
  stubs.write_pdf_child("touch '" + dir + "/running/'$$\n"
                        "i=0\n"
                        "while [ ! -e '" + dir + "/paired' ] && [ ! -e '" + dir + "/alone' ]; do\n"
                        "  [ $(ls '" + dir + "/running' | wc -l) -ge 2 ] && touch '" + dir + "/paired' && break\n"
                        "  i=$((i+1)); [ $i -ge 300 ] && touch '" + dir + "/alone'\n"
                        "  sleep 0.1\n"
                        "done\n"
                        "ls '" + dir + "/running' | wc -l >> '" + dir + "/seen'\n"
                        "sleep 0.2\n"
                        "rm '" + dir + "/running/'$$\n"
                        "cat \"$2\"");
  std::vector<Json> resources;
  // Each text has 24 characters, above the 15 that a PDF text must exceed to be kept.
  for (int i = 0; i < 6; ++i)
    resources.push_back(resource(stubs.put_blob_bytes("document number " + std::to_string(i) + " of six"),
                                 "application/pdf"));
  f.write_note("note-six", bulk_note_with("note-six", resources));

  EXPECT_EQ(index(), (Json{{"done", 6}, {"pending", 0}, {"notesReindexed", 1}, {"ocr", true}}));
  EXPECT_EQ(stubs.calls().size(), 6u);
  int most = 0;
  std::istringstream seen(testing::read_bytes(stubs.dir / "seen"));
  // A child may count only itself, for instance the last one, so the peak is what matters. Exactly
  // 2 rules out both children run one by one and more children than workers.
  for (int n; seen >> n;) most = std::max(most, n);
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace orvik
