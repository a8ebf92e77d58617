// Note fingerprints, the read budget of one request, and the list of merge outcomes.
#include "merge/fingerprints.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::TempDir;
using testing::write_bytes;
using testing::write_sparse;

// Notes are sharded by the first two characters of the id: "note-1" lives at
// notes/no/note-1/note.json. Since the ids stored by these tests all begin with "note-", they
// share the one shard folder "no".
std::filesystem::path note_file(const std::filesystem::path& vault, const std::string& id) {
  return vault / "notes" / id.substr(0, 2) / id / "note.json";
}

TEST(MergeFingerprints, UpdatedAndDigestOfTheBytesAsRead) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string bytes;
    std::string updated;
  };
  // Only a whole number that fits a signed 64-bit integer counts as the time; other values, and
  // JSON that is not an object, give "0" without an error. 12.0 is a floating-point number to the
  // parser, so it gives "0" although its value is whole, and 99999999999999999999 is out of range.
  // The smallest 64-bit value is kept exactly.
  const std::vector<Case> cases = {
      {R"({"updated": 1700000000000, "title": "a"})", "1700000000000"},
      {bom + R"({"updated": 42})", "42"},  // the mark is hashed, but skipped for parsing
      {R"({"title": "no time"})", "0"},
      {R"({"updated": 12.5})", "0"},
      {R"({"updated": 12.0})", "0"},
      {R"({"updated": -5})", "-5"},
      {R"({"updated": "12"})", "0"},
      {R"({"updated": 99999999999999999999})", "0"},
      {R"({"updated": -9223372036854775808})", "-9223372036854775808"},
      {R"([{"updated": 3}])", "0"},
      {"17", "0"},
  };
  for (const auto& c : cases) {
    auto fingerprint = note_fingerprint(c.bytes);
    ASSERT_TRUE(fingerprint) << c.bytes << ": " << fingerprint.error();
    // The fingerprint is the time, a colon and the hex SHA-256 of the whole input. For the second
    // case that is "42:" plus a digest that includes the three bytes of the mark.
    EXPECT_EQ(*fingerprint, c.updated + ":" + sha256_hex(c.bytes)) << c.bytes;
  }
  // The closing brace is missing. Text that does not parse is an error, unlike parsable text
  // without a usable time, which gives "0".
  auto broken = note_fingerprint(R"({"updated": 1)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("note.json: ")) << broken.error();
  EXPECT_FALSE(note_fingerprint(bom + bom + "{}")) << "only one mark is skipped";
}

TEST(MergeFingerprints, ChangeWithAnyByteButNotWithTheSameBytesRewritten) {
  TempDir dir;
  const std::string bytes = R"({"id": "note-1", "updated": 5, "title": "A"})";
  write_bytes(note_file(dir.path(), "note-1"), bytes);
  auto before = notes_fingerprints(dir.path(), {"note-1"});
  ASSERT_TRUE(before) << before.error();
  // The file is written again with equal content, so anything the file system records about the
  // write must not enter the fingerprint.
  write_bytes(note_file(dir.path(), "note-1"), bytes);
  EXPECT_EQ(notes_fingerprints(dir.path(), {"note-1"}).value(), *before);
  // A trailing space leaves the JSON valid and "updated" at 5, so only the digest half may differ;
  // the prefix check below confirms that the time half stayed.
  write_bytes(note_file(dir.path(), "note-1"), bytes + " ");
  auto after = notes_fingerprints(dir.path(), {"note-1"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE((*after)["note-1"], (*before)["note-1"]);
  EXPECT_TRUE((*after)["note-1"].get<std::string>().starts_with("5:"));
}

TEST(MergeFingerprints, AnswerInRequestOrderAndFailWholeOnTheFirstBadNote) {
  TempDir dir;
  for (const char* id : {"note-b", "note-a", "note-c"}) {
    write_bytes(note_file(dir.path(), id), fmt::format(R"({{"id": "{}", "updated": 1}})", id));
  }
  write_bytes(note_file(dir.path(), "note-x"), "not json");
  // "note-a" is asked for twice but gets one key, at the place of its first mention. The expected
  // order b, a, c is not alphabetical, so a key-sorted object would fail here.
  auto answer = notes_fingerprints(dir.path(), {"note-b", "note-a", "note-c", "note-a"});
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> keys;
  for (const auto& item : answer->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"note-b", "note-a", "note-c"}));
  EXPECT_EQ(notes_fingerprints(dir.path(), {}).value(), OrderedJson::object());

  // One bad id spoils the whole answer even when a readable note precedes it. In the last row both
  // notes are bad, and the error must belong to "note-x", the first in request order. Only the
  // start of the text is compared, as the parser's own words follow "note.json: ".
  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"note-a", "Bad-Id"}, "invalid note id: Bad-Id"},
      {{"note-a", "note-gone"}, "note note-gone: No such file or directory (os error 2)"},
      {{"note-x", "note-gone"}, "note.json: "},
  };
  for (const auto& [ids, text] : failures) {
    auto failed = notes_fingerprints(dir.path(), ids);
    ASSERT_FALSE(failed) << text;
    EXPECT_TRUE(failed.error().starts_with(text)) << failed.error();
  }
  // A folder where the file should be fails with the system's text, not as an empty note.
  std::filesystem::create_directories(note_file(dir.path(), "note-dir"));
  EXPECT_EQ(notes_fingerprints(dir.path(), {"note-dir"}).error(), "note note-dir: Is a directory (os error 21)");
}

TEST(MergeFingerprints, ThousandIdsPassAndOneMoreIsRefusedBeforeAnyRead) {
  TempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = fmt::format("note-{}", i);
    // An empty object is a valid note with time 0, so these files pass and the number of ids is
    // the only thing tested.
    write_bytes(note_file(dir.path(), id), "{}");
    ids.push_back(id);
  }
  auto all = notes_fingerprints(dir.path(), ids);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 1000u);
  // The extra id names no file: were anything read, the answer would be that note's error.
  ids.push_back("note-missing");
  EXPECT_EQ(notes_fingerprints(dir.path(), ids).error(), "at most 1000 notes can be merged at once");
}

TEST(MergeFingerprints, OneBudgetOf64MiBForAllNotesOfARequest) {
  TempDir dir;
  // Two halves use up the budget exactly. The third argument of write_sparse is the full length of
  // the file, as the size check on the first read shows.
  const uint64_t half = kMergeReadBudget / 2;
  write_sparse(note_file(dir.path(), "note-a"), "{", half);
  write_sparse(note_file(dir.path(), "note-b"), "{", half);
  write_bytes(note_file(dir.path(), "note-c"), "x");

  // The budget is passed by reference and each successful read takes its size off: 64 MiB, then 32
  // MiB, then 0. The one-byte third note is then refused, and the unsigned counter must stay at 0
  // instead of wrapping round to a huge allowance.
  uint64_t budget = kMergeReadBudget;
  auto a = read_note_budgeted(dir.path(), "note-a", budget);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->size(), half);
  auto b = read_note_budgeted(dir.path(), "note-b", budget);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(budget, 0u) << "notes totalling exactly 64 MiB pass";
  auto c = read_note_budgeted(dir.path(), "note-c", budget);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "the selected notes are larger than 64 MB together");
  EXPECT_EQ(budget, 0u);

  // One file a byte over the whole budget is refused on its own.
  write_sparse(note_file(dir.path(), "note-big"), "{", kMergeReadBudget + 1);
  // The reads above left 0, so the budget is refilled; otherwise the refusal would say nothing
  // about the size of this file.
  budget = kMergeReadBudget;
  EXPECT_EQ(read_note_budgeted(dir.path(), "note-big", budget).error(),
            "the selected notes are larger than 64 MB together");
  // Through the fingerprinting of real notes: 64 MiB pass, a byte more is refused.
  std::string big = "{}" + std::string(kMergeReadBudget - 4, ' ');
  write_bytes(note_file(dir.path(), "note-d"), big);
  write_bytes(note_file(dir.path(), "note-e"), "{}");
  write_bytes(note_file(dir.path(), "note-f"), "{} ");
  auto exact = notes_fingerprints(dir.path(), {"note-d", "note-e"});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 2u);
  EXPECT_EQ(notes_fingerprints(dir.path(), {"note-d", "note-f"}).error(),
            "the selected notes are larger than 64 MB together");
}

// ---- The outcome list ----

MergeOutcome state_of(MergeState state, std::string error = {}) {
  MergeOutcome outcome;
  outcome.state = state;
  outcome.error = std::move(error);
  // Only a finished merge has a result to hand back; the other states keep the default one.
  if (state == MergeState::done) outcome.result = OrderedJson{{"id", "m"}};
  return outcome;
}

// The list is changed under its own mutex, which is released on return. The tests call
// merge_outcome_answer without holding that mutex.
void record(MergeOutcomes& list, const std::string& op, const std::string& signature, MergeState state) {
  MutexLock lock(list.mutex);
  record_merge_outcome(list, op, signature, state_of(state));
}

std::vector<std::string> ops_of(MergeOutcomes& list) {
  MutexLock lock(list.mutex);
  std::vector<std::string> ops;
  for (const auto& entry : list.entries) ops.push_back(entry.op);
  return ops;
}

TEST(MergeOutcomes, OnlyFinishedEntriesMakeRoomOldestFirst) {
  struct Case {
    const char* name;
    std::vector<MergeState> held;  // the 32 entries op-0 … op-31, oldest first
    std::vector<std::string> gone;
    size_t size_after;
  };
  std::vector<MergeState> oldest_running(32, MergeState::done);
  oldest_running[0] = MergeState::running;
  std::vector<MergeState> refused_second(32, MergeState::running);
  refused_second[1] = MergeState::refused;
  // Two entries could make room here: op-1, refused, and op-5, done. Both states count as
  // finished, so age decides and op-1 goes.
  refused_second[5] = MergeState::done;
  const std::vector<Case> cases = {
      {"all finished", std::vector<MergeState>(32, MergeState::done), {"op-0"}, 32},
      {"the oldest running", oldest_running, {"op-1"}, 32},
      {"a refused one among running ones", refused_second, {"op-1"}, 32},
      {"all running", std::vector<MergeState>(32, MergeState::running), {}, 33},
  };
  for (const auto& c : cases) {
    MergeOutcomes list;
    // Filling up to 32 drops nothing; the recording of "op-new" after it is the one that needs
    // room. If all 32 are running, none may be dropped and the list grows to 33.
    for (size_t i = 0; i < c.held.size(); ++i) record(list, fmt::format("op-{}", i), "sig", c.held[i]);
    record(list, "op-new", "sig", MergeState::running);
    auto ops = ops_of(list);
    EXPECT_EQ(ops.size(), c.size_after) << c.name;
    EXPECT_EQ(ops.back(), "op-new") << c.name;
    for (const auto& gone : c.gone) EXPECT_EQ(std::count(ops.begin(), ops.end(), gone), 0) << c.name << " " << gone;
    // 33 entries were recorded, so those left and those expected to be gone must add up to 33.
    // This catches an extra entry being dropped.
    EXPECT_EQ(ops.size() + c.gone.size(), 33u) << c.name;
  }
}

TEST(MergeOutcomes, ARecordingKeepsTheSignatureAndAnswersByState) {
  MergeOutcomes list;
  EXPECT_EQ(merge_outcome_answer(list, "op-1").dump(), R"({"state":"unknown"})");
  record(list, "op-1", "first", MergeState::running);
  EXPECT_EQ(merge_outcome_answer(list, "op-1").dump(), R"({"state":"running"})");
  // A second recording under a known number updates the entry in place: the state becomes done,
  // but the signature stays "first", so a later request can still be compared with the one that
  // started the merge.
  record(list, "op-1", "other", MergeState::done);
  {
    MutexLock lock(list.mutex);
    // The pointer leads into the list, so it is used only while the mutex is held, and the block
    // ends before the next answer is asked for.
    const MergeOutcome* entry = find_merge_outcome(list, "op-1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->signature, "first");
    EXPECT_EQ(list.entries.size(), 1u);
  }
  EXPECT_EQ(merge_outcome_answer(list, "op-1").dump(), R"({"state":"done","result":{"id":"m"}})");
  {
    MutexLock lock(list.mutex);
    record_merge_outcome(list, "op-2", "sig", state_of(MergeState::refused, "a selected note is in Trash"));
  }
  EXPECT_EQ(merge_outcome_answer(list, "op-2").dump(), R"({"state":"refused","error":"a selected note is in Trash"})");
  // Operation numbers compare byte for byte.
  EXPECT_EQ(merge_outcome_answer(list, "OP-1").dump(), R"({"state":"unknown"})");
  // Pushed out by 32 later numbers, a finished entry is unknown again.
  for (int i = 0; i < 32; ++i) record(list, fmt::format("later-{}", i), "sig", MergeState::done);
  EXPECT_EQ(merge_outcome_answer(list, "op-1").dump(), R"({"state":"unknown"})");
}

}  // namespace
}  // namespace orvik
