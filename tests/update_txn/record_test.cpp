// The update transaction record: strict reading, the order it is written in, the history of
// superseded records, damaged copies and acknowledgement files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.hpp"
#include "update_txn/record.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A complete valid record. It stands in the folder while a start is refused, so comparing the file
// with this text afterwards shows that not one byte of it changed.
const char* kRecord = R"({
  "id": "abc",
  "kind": "update",
  "from_version": "3.1.19",
  "to_version": "3.2.0",
  "app_path": "/Apps/ORVIK Archive.app",
  "backup_path": "/Apps/.vessa_current_app-abc",
  "started": 1700000000
})";

// Only the id varies. The fixed start of 5 tells this record apart from those made by
// start_update_txn under a clock at 1000 ms, whose start is 1.
Txn sample(std::string id) {
  return Txn{std::move(id), "update", "1", "2", "/Apps/ORVIK Archive.app", std::nullopt, 5};
}

// Lists folders as well as files, in a set because directory iteration has no fixed order.
// Comparing the whole set also catches a stray temporary file, damaged copy or history.
std::set<std::string> record_names_in(const Path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Each text goes through update_txn_file as the record file. Refused text must come back as
// Damaged with its bytes intact, because the byte-exact copy kept beside a new record depends on
// them.
TEST(UpdateTxnRecord, ReadingFollowsTheStrictRules) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::optional<std::string> backup = std::nullopt;
    int64_t started = 0;
  };
  // Holds the required members except started, without braces, so that each case can append its
  // own ending. The case without an id has to spell out its whole text.
  const std::string base = R"("id":"a","kind":"update","from_version":"1","to_version":"2","app_path":"/x")";
  // The array form is positional: id, kind, the two versions, app_path, backup_path, started. An
  // object may leave out backup_path, but an array needs all seven places, so the short one (six
  // values, no backup) and the long one (eight) are both damaged. The repeated key is "kind",
  // which the shared text already holds.
  const Case cases[] = {
      {"no backup_path", "{" + base + R"(,"started":7})", true, std::nullopt, 7},
      {"backup_path null", "{" + base + R"(,"backup_path":null,"started":7})", true, std::nullopt, 7},
      {"backup_path text", "{" + base + R"(,"backup_path":"/b","started":7})", true, "/b", 7},
      {"negative started", "{" + base + R"(,"started":-5})", true, std::nullopt, -5},
      {"extra key", "{" + base + R"(,"started":7,"later":true})", true, std::nullopt, 7},
      {"array form", R"(["a","update","1","2","/x","/b",7])", true, "/b", 7},
      {"trailing white space", "{" + base + ",\"started\":7}\r\n\t ", true, std::nullopt, 7},
      {"fraction", "{" + base + R"(,"started":1.5})", false},
      {"started as text", "{" + base + R"(,"started":"7"})", false},
      {"missing started", "{" + base + "}", false},
      {"missing id", R"({"kind":"update","from_version":"1","to_version":"2","app_path":"/x","started":7})", false},
      {"repeated key", "{" + base + R"(,"started":7,"kind":"move"})", false},
      {"short array", R"(["a","update","1","2","/x",7])", false},
      {"long array", R"(["a","update","1","2","/x",null,7,8])", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + base + R"(,"started":7})", false},
      {"second value", "{" + base + R"(,"started":7} {})", false},
      {"empty", "", false},
      {"a number", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / "update-txn.json", c.text);
    TxnFileState state = update_txn_file(dir.path());
    if (!c.found) {
      EXPECT_EQ(state.kind, TxnFileState::Kind::Damaged);
      EXPECT_EQ(state.bytes, c.text);
      continue;
    }
    ASSERT_EQ(state.kind, TxnFileState::Kind::Found);
    EXPECT_EQ(state.txn.id, "a");
    EXPECT_EQ(state.txn.app_path, "/x");
    EXPECT_EQ(state.txn.backup_path, c.backup);
    EXPECT_EQ(state.txn.started, c.started);
  }
}

TEST(UpdateTxnRecord, MissingAndUnreadable) {
  TempDir dir;
  EXPECT_EQ(update_txn_file(dir.path()).kind, TxnFileState::Kind::Missing);
  // A folder under the record's name exists but cannot be read as a file. Unlike removed
  // permissions, this also holds when the tests run as root.
  std::filesystem::create_directory(dir / "update-txn.json");
  TxnFileState state = update_txn_file(dir.path());
  EXPECT_EQ(state.kind, TxnFileState::Kind::Unreadable);
  EXPECT_TRUE(state.error.starts_with((dir / "update-txn.json").string() + ": ")) << state.error;
}

TEST(UpdateTxnRecord, WrittenInRecordOrderWithNullBackupAndExtraKeysDropped) {
  TempDir dir;
  const std::string base = R"("id":"a","kind":"move","from_version":"1","to_version":"2","app_path":"/x")";
  // The unknown key comes first and backup_path is absent, so the text written below can take
  // neither its order nor its null from this input.
  write_bytes(dir / "update-txn.json", "{\"zzz\":1," + base + R"(,"started":9})");
  TxnFileState state = update_txn_file(dir.path());
  ASSERT_EQ(state.kind, TxnFileState::Kind::Found);
  ASSERT_TRUE(write_update_txn(dir.path(), state.txn));
  // The comparison is byte for byte: two-space indentation, an explicit null for the absent
  // backup, and no newline after the closing brace.
  EXPECT_EQ(read_bytes(dir / "update-txn.json"),
            "{\n  \"id\": \"a\",\n  \"kind\": \"move\",\n  \"from_version\": \"1\",\n  \"to_version\": \"2\",\n"
            "  \"app_path\": \"/x\",\n  \"backup_path\": null,\n  \"started\": 9\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "update-txn.json.tmp"));
  ASSERT_TRUE(remove_update_txn(dir.path()));
  EXPECT_FALSE(remove_update_txn(dir.path())) << "a missing record is reported to the caller";
}

TEST(UpdateTxnRecord, StartOverADamagedRecordKeepsAByteExactCopy) {
  TempDir dir;
  // The text breaks off inside the value of "kind", as a half-written file would, so it does not
  // parse at all.
  const std::string damaged = "{\"id\": \"a\", \"kind\": \"upd";
  write_bytes(dir / "update-txn.json", damaged);
  ManualClock clock(1700000000123);
  // The clock counts milliseconds and the record seconds: 1700000000123 becomes a start of
  // 1700000000, while the name of the damaged copy keeps the full number.
  auto started = start_update_txn(dir.path(), "new1", "update", "1", "2", "/Apps/X.app", Path("/Apps/.b"), clock);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->started, 1700000000);
  EXPECT_EQ(read_bytes(dir / "update-txn.damaged-1700000000123.json"), damaged);
  EXPECT_EQ(update_txn_file(dir.path()).txn, *started);
  // Damaged text yields no record to supersede, so nothing enters the history and its file is not
  // even created.
  EXPECT_FALSE(std::filesystem::exists(dir / "update-txn-history.json"));
}

TEST(UpdateTxnRecord, DamagedCopiesInOneMillisecondGetNumberedNames) {
  TempDir dir;
  // The clock stands still between the two calls, so both want the name ending in 42. The second
  // must take the suffix -1 instead of overwriting the first copy.
  ManualClock clock(42);
  auto first = preserve_damaged_record(dir.path(), "update-txn", "one", clock);
  auto second = preserve_damaged_record(dir.path(), "update-txn", "two", clock);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "update-txn.damaged-42.json");
  EXPECT_EQ(second->filename(), "update-txn.damaged-42-1.json");
  EXPECT_EQ(read_bytes(*first), "one");
  EXPECT_EQ(read_bytes(*second), "two");
}

TEST(UpdateTxnRecord, HistoryKeepsTheNewestTwentyAndMovesARepeatedIdToTheEnd) {
  TempDir dir;
  ManualClock clock(1000);
  // Twenty-one begins in a row: each supersedes the one before.
  for (int i = 0; i <= 21; ++i) {
    // The first start finds no record to supersede, and t21 stays the current one, so t0 to t20
    // pass into the history. That is one more than its limit of twenty, and the oldest, t0, falls
    // out.
    ASSERT_TRUE(start_update_txn(dir.path(), "t" + std::to_string(i), "update", "1", "2", "/A.app", std::nullopt, clock));
  }
  auto history = parse_json_text(read_bytes(dir / "update-txn-history.json"));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 20u);
  EXPECT_EQ((*history)[0]["id"], "t1");
  EXPECT_EQ((*history)[19]["id"], "t20");
  // The records in the history keep their key order and the pretty form.
  EXPECT_TRUE(read_bytes(dir / "update-txn-history.json").starts_with("[\n  {\n    \"id\": \"t1\",\n    \"kind\""));

  // Superseding a record whose id is already in the history moves that id to the end, once.
  ASSERT_TRUE(write_update_txn(dir.path(), sample("t5")));
  // The direct write has put t5 in place of t21 without touching the history, so this start
  // supersedes t5. Its older entry is taken out before the new one is appended, and the length
  // stays twenty.
  ASSERT_TRUE(start_update_txn(dir.path(), "t22", "update", "1", "2", "/A.app", std::nullopt, clock));
  history = parse_json_text(read_bytes(dir / "update-txn-history.json"));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 20u);
  EXPECT_EQ((*history)[19]["id"], "t5");
  // A start of 5 shows that the entry is the record just superseded; the earlier t5 had a start of
  // 1.
  EXPECT_EQ((*history)[19]["started"], 5);
  int fives = 0;
  for (const auto& entry : *history) fives += entry["id"] == "t5";
  EXPECT_EQ(fives, 1);
}

TEST(UpdateTxnRecord, ADamagedHistoryIsKeptAndStartedAfresh) {
  TempDir dir;
  ManualClock clock(77);
  // The array parses as ordinary JSON and its entry has every required member, but "id" appears
  // twice in it. The strict rule on repeated keys therefore applies to history entries too.
  const std::string history = R"([{"id":"h","id":"h","kind":"update","from_version":"1","to_version":"2","app_path":"/x","started":1}])";
  write_bytes(dir / "update-txn-history.json", history);
  ASSERT_TRUE(write_update_txn(dir.path(), sample("old")));
  ASSERT_TRUE(start_update_txn(dir.path(), "new", "update", "1", "2", "/A.app", std::nullopt, clock));
  // The copy takes its name from the history file, not the record, so the two kinds of damaged
  // copy stay apart.
  EXPECT_EQ(read_bytes(dir / "update-txn-history.damaged-77.json"), history);
  auto list = parse_json_text(read_bytes(dir / "update-txn-history.json"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "old");
}

TEST(UpdateTxnRecord, StartRefusesAnUnreadableRecordAndChangesNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "update-txn.json");
  auto started = start_update_txn(dir.path(), "x", "update", "1", "2", "/A.app", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("cannot read the update record, the update does not start: ")) << started.error();
  // The record's folder is still the sole entry: no damaged copy, history or temporary file was
  // made before the refusal.
  EXPECT_EQ(record_names_in(dir.path()), std::set<std::string>{"update-txn.json"});
}

TEST(UpdateTxnRecord, InvalidIdsAreRefusedAndChangeNothing) {
  struct Case {
    std::string id;
    // Null for the overlong id, where just the start of the message is checked.
    const char* error;
  };
  // 65 characters is one above the limit; 64 is accepted at the end of this test. The last case
  // shows that the message escapes quotes, backslashes and newlines, so it stays on one line.
  const Case cases[] = {
      {"", R"(invalid transaction id "")"},
      {std::string(65, 'a'), nullptr},
      {"a/b", R"(invalid transaction id "a/b")"},
      {"a\"b\\c\n", R"(invalid transaction id "a\"b\\c\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir dir;
    // With a valid record in place, a start that checked the id too late would show itself by a
    // history file or a changed record.
    write_bytes(dir / "update-txn.json", kRecord);
    auto started = start_update_txn(dir.path(), c.id, "update", "1", "2", "/A.app", std::nullopt);
    ASSERT_FALSE(started);
    if (c.error) {
      EXPECT_EQ(started.error(), std::string(c.error));
    }
    EXPECT_TRUE(started.error().starts_with("invalid transaction id \""));
    EXPECT_EQ(read_bytes(dir / "update-txn.json"), kRecord);
    EXPECT_EQ(record_names_in(dir.path()), std::set<std::string>{"update-txn.json"});
  }
  EXPECT_TRUE(is_valid_txn_id(std::string(64, 'Z')));
  EXPECT_TRUE(is_valid_txn_id("a-b_C9"));
}

TEST(UpdateTxnRecord, PruningKeepsTheKeptIdsAckAndNeverTouchesTheRecords) {
  TempDir dir;
  // The names probe the pattern from both sides: update-txn-.ack has an empty id and is still
  // pruned, other.ack lacks the prefix, and the history shares the prefix but not the ending.
  for (const char* name : {"update-txn-a.ack", "update-txn-b.ack", "update-txn-keep.ack", "update-txn.json",
                           "update-txn-history.json", "update-txn-.ack", "other.ack"}) {
    write_bytes(dir / name, "");
  }
  prune_ack_files(dir.path(), std::string("keep"));
  EXPECT_EQ(record_names_in(dir.path()), (std::set<std::string>{"update-txn-keep.ack", "update-txn.json",
                                                           "update-txn-history.json", "other.ack"}));
  // Without an id to keep, the acknowledgement spared by the first call goes too.
  prune_ack_files(dir.path(), std::nullopt);
  EXPECT_EQ(record_names_in(dir.path()), (std::set<std::string>{"update-txn.json", "update-txn-history.json", "other.ack"}));
  EXPECT_EQ(ack_file_path(dir.path(), "q"), dir / "update-txn-q.ack");
}

TEST(UpdateTxnRecord, EmptyFileIsCreatedOrTruncated) {
  TempDir dir;
  write_bytes(dir / "f", "content");
  ASSERT_TRUE(write_empty_file(dir / "f"));
  EXPECT_EQ(read_bytes(dir / "f"), "");
  ASSERT_TRUE(write_empty_file(dir / "g"));
  EXPECT_TRUE(std::filesystem::exists(dir / "g"));
  // A missing parent folder is a failure; it is not created on the way.
  EXPECT_FALSE(write_empty_file(dir / "missing" / "h"));
}

}  // namespace
}  // namespace orvik
