// The row operations on the attachment-text tables, on a real index schema.
#include "index/attach_rows.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "index/index_fixture.hpp"
#include "support/vault_session.hpp"
#include "util/clock.hpp"

namespace orvik {
namespace {

using testing::exec_ok;
using testing::int_of;
using testing::texts_of;

const std::string kSha(64, 'a');

struct Row {
  std::string kind;
  int64_t chars = 0;
  std::string text;
  int64_t at = 0;
};

// Gives nullopt both when no row has this sha and when the step itself fails, so callers assert on
// the result before reading its fields.
std::optional<Row> row_of(SqliteConnection& conn, const std::string& sha) {
  auto stmt = conn.prepare("SELECT kind, chars, text, at FROM blob_text WHERE sha=?");
  EXPECT_TRUE(stmt);
  stmt->bind_text(1, sha);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return Row{*stmt->column_text(0), stmt->column_int64(1), *stmt->column_text(2), stmt->column_int64(3)};
}

// Writes the row with plain SQL instead of the functions under test, which lets a test choose `at`
// freely and set up rows of any age.
void insert_row(SqliteConnection& conn, const std::string& sha, const Row& row) {
  auto stmt = conn.prepare("INSERT INTO blob_text(sha, kind, chars, text, at) VALUES(?,?,?,?,?)");
  ASSERT_TRUE(stmt);
  stmt->bind_text(1, sha).bind_text(2, row.kind).bind_int64(3, row.chars).bind_text(4, row.text).bind_int64(5, row.at);
  ASSERT_TRUE(stmt->run());
}

// Each case starts from a fresh index with at most one row, applies one mark and compares the
// whole row. Only a missing row or one of kind "retry" takes the new kind and a new stamp; any
// other kind keeps its text, count and old `at`, even when its text is empty.
TEST(AttachTextRows, MarksNeverOverwriteAnythingButARetryRow) {
  constexpr int64_t kOld = 1000;
  struct Case {
    const char* name;
    std::optional<Row> before;
    const char* mark;  // kind given to mark_blob_text_empty
    Row after;         // `at` 0 here: a fresh stamp is expected; otherwise kept
  };
  const std::vector<Case> cases = {
      {"no row: a retry mark", std::nullopt, "retry", {"retry", 0, "", 0}},
      {"no row: an image mark", std::nullopt, "image", {"image", 0, "", 0}},
      {"a text row is not downgraded by retry", Row{"pdf", 5, "hello", kOld}, "retry", {"pdf", 5, "hello", kOld}},
      {"a text row is not emptied by a final mark", Row{"image", 3, "abc", kOld}, "image", {"image", 3, "abc", kOld}},
      {"a final empty mark stays final", Row{"pdf", 0, "", kOld}, "retry", {"pdf", 0, "", kOld}},
      {"an image mark replaces a retry row", Row{"retry", 0, "", kOld}, "image", {"image", 0, "", 0}},
      {"a retry mark renews a retry row", Row{"retry", 0, "", kOld}, "retry", {"retry", 0, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VaultFixture f;
    if (c.before) insert_row(f.db(), kSha, *c.before);
    // Read before the mark, so a stamp written by the call cannot be smaller. An untouched row
    // would still hold kOld, 1000, which is far below any current time.
    const int64_t start = now_ms();
    ASSERT_TRUE(mark_blob_text_empty(f.db(), kSha, c.mark));
    auto row = row_of(f.db(), kSha);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, c.after.kind);
    EXPECT_EQ(row->chars, c.after.chars);
    EXPECT_EQ(row->text, c.after.text);
    // Zero stands for "stamped by this call" and is not itself an expected value; rows that must
    // stay as they were are compared with their exact old stamp.
    if (c.after.at == 0) {
      EXPECT_GE(row->at, start);
    } else {
      EXPECT_EQ(row->at, c.after.at);
    }
  }
}

// Unlike a mark, a put replaces a final row too: the empty "pdf" row becomes an "image" row with
// text. The stored count is in characters, so it differs from text.size() here.
TEST(AttachTextRows, PutReplacesAnyRowAndCountsScalarValues) {
  testing::VaultFixture f;
  // The old stamp of 5 is tiny, so the check that `at` grew proves the put wrote a new one.
  insert_row(f.db(), kSha, {"pdf", 0, "", 5});
  // Two-, three- and four-byte sequences among plain ones: 10 characters in 18 bytes.
  const std::string text = "ăî ș €😀 ab";
  ASSERT_TRUE(put_blob_text(f.db(), kSha, "image", text));
  auto row = row_of(f.db(), kSha);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "image");
  EXPECT_EQ(row->chars, 10);
  EXPECT_EQ(row->text, text);
  EXPECT_GT(row->at, 5);
  EXPECT_EQ(blob_text_of(f.db(), kSha), text);
  EXPECT_EQ(blob_text_of(f.db(), std::string(64, 'b')), std::nullopt);
}

// A retry row stops counting as settled once its age reaches kRetryRowLifetimeMs exactly; one
// millisecond less still counts. For other kinds neither age nor missing text matters, as the rows
// stamped 1 show.
TEST(AttachTextRows, SettledMeansAFinalRowOrARetryRowYoungerThanADay) {
  testing::VaultFixture f;
  const int64_t now = 10'000'000'000;
  const std::string day_old(64, '1'), just_young(64, '2'), ancient_pdf(64, '3'), ancient_image(64, '4');
  insert_row(f.db(), day_old, {"retry", 0, "", now - kRetryRowLifetimeMs});
  insert_row(f.db(), just_young, {"retry", 0, "", now - kRetryRowLifetimeMs + 1});
  insert_row(f.db(), ancient_pdf, {"pdf", 0, "", 1});
  insert_row(f.db(), ancient_image, {"image", 4, "text", 1});
  EXPECT_FALSE(has_blob_text(f.db(), day_old, now));
  // The same row asked about one millisecond earlier has an age of kRetryRowLifetimeMs - 1 and is
  // still settled, so the answer depends on the `now` passed in.
  EXPECT_TRUE(has_blob_text(f.db(), day_old, now - 1));
  EXPECT_TRUE(has_blob_text(f.db(), just_young, now));
  EXPECT_TRUE(has_blob_text(f.db(), ancient_pdf, now));
  EXPECT_TRUE(has_blob_text(f.db(), ancient_image, now));
  // A sha with no row at all is unsettled.
  EXPECT_FALSE(has_blob_text(f.db(), std::string(64, '5'), now));
}

// Of the three shas passed, `a` has a row and no note, `b` is listed by note-1 and the third has
// no row, so one row is deleted and the result is 1. `c` has no note either but stays, because
// only shas in the list are considered.
TEST(AttachTextRows, OrphanTextGoesUnlessSomeNoteStillListsIt) {
  testing::VaultFixture f;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  for (const auto& sha : {a, b, c}) insert_row(f.db(), sha, {"pdf", 1, "x", 1});
  exec_ok(f.db(), "INSERT INTO note_blobs(note_id, sha) VALUES('note-1', '" + b + "')");
  EXPECT_EQ(delete_orphan_blob_text(f.db(), {a, b, std::string(64, 'd')}), 1u);
  EXPECT_EQ(texts_of(f.db(), "SELECT sha FROM blob_text ORDER BY sha"), (std::vector<std::string>{b, c}));
  EXPECT_EQ(delete_orphan_blob_text(f.db(), {}), 0u);
  EXPECT_EQ(int_of(f.db(), "PRAGMA secure_delete"), 1);
}

TEST(AttachTextRows, PruneStampsAreClearedOnlyWhileStillStored) {
  testing::VaultFixture f;
  auto first = mark_prune_pending(f.db());
  auto second = mark_prune_pending(f.db());
  ASSERT_TRUE(first && second);
  const std::regex form("[0-9]+\\.[0-9]+");
  EXPECT_TRUE(std::regex_match(*first, form)) << *first;
  // Two requests made back to back must still get different stamps. If they were equal, clearing
  // the first would also wipe out the second.
  EXPECT_NE(*first, *second);
  // A pass that read the first stamp finishes after the second request: the request survives.
  clear_prune_pending(f.db(), *first);
  EXPECT_EQ(attach_meta_get(f.db(), "prune_pending"), *second);
  // Only the stamp that is still stored can be cleared, and clearing writes "0" instead of
  // removing the key.
  clear_prune_pending(f.db(), *second);
  EXPECT_EQ(attach_meta_get(f.db(), "prune_pending"), "0");
}

// A second put under the same key replaces the value. The later half drops the tables to fix how
// each function fails.
TEST(AttachTextRows, MetaAndPendingRowsAndErrorLabels) {
  testing::VaultFixture f;
  EXPECT_EQ(attach_meta_get(f.db(), "ocr_since"), std::nullopt);
  ASSERT_TRUE(attach_meta_put(f.db(), "ocr_since", "123"));
  ASSERT_TRUE(attach_meta_put(f.db(), "ocr_since", "456"));
  EXPECT_EQ(attach_meta_get(f.db(), "ocr_since"), "456");

  exec_ok(f.db(), "INSERT INTO attach_pending(sha, pdf, notes, at) VALUES('" + kSha + "', 1, '[\"n-1\"]', 1)");
  drop_attach_pending(f.db(), kSha);
  EXPECT_EQ(int_of(f.db(), "SELECT count(*) FROM attach_pending"), 0);

  // From here on, functions that return an error name the table and pass on SQLite's message,
  // while reads answer as if there were no row: nullopt, false or a count of 0.
  exec_ok(f.db(), "DROP TABLE attach_meta; DROP TABLE blob_text; DROP TABLE attach_pending;");
  EXPECT_EQ(attach_meta_get(f.db(), "ocr_since"), std::nullopt);
  EXPECT_EQ(attach_meta_put(f.db(), "k", "v").error(), "attach_meta: no such table: attach_meta");
  EXPECT_EQ(mark_prune_pending(f.db()).error(), "attach_meta: no such table: attach_meta");
  EXPECT_EQ(put_blob_text(f.db(), kSha, "pdf", "text").error(), "blob_text: no such table: blob_text");
  EXPECT_EQ(mark_blob_text_empty(f.db(), kSha, "pdf").error(), "blob_text: no such table: blob_text");
  EXPECT_FALSE(has_blob_text(f.db(), kSha, now_ms()));
  EXPECT_EQ(blob_text_of(f.db(), kSha), std::nullopt);
  EXPECT_EQ(delete_orphan_blob_text(f.db(), {kSha}), 0u);
  // These two calls report nothing to the caller, so the check is simply that they return normally
  // with their tables gone.
  clear_prune_pending(f.db(), "1.1");
  drop_attach_pending(f.db(), kSha);
}

}  // namespace
}  // namespace orvik
