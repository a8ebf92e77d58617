// Tokens worked out beside the writer and handed to the full-text table: the table ends up with the
// entries its own tokenizer would have written, takes handed tokens only for the very text they
// came from and only as a document, and a table with other tokenizer arguments never takes them.
#include "index/fts_tokens.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "index/reindex.hpp"
#include "index/schema.hpp"
#include "index_fixture.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

using orvik::testing::exec_ok;
using orvik::testing::texts_of;
using Strings = std::vector<std::string>;

// The table is contentless, so its body cannot be read back; the fts5vocab table over it lists
// every term instance with its row, column and offset straight from the index. That is what lets
// two tables be compared entry by entry.
constexpr const char* kTable =
    "CREATE VIRTUAL TABLE t USING fts5(body, content = '', contentless_delete = 1, "
    "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');"
    "CREATE VIRTUAL TABLE v USING fts5vocab(t, instance);";

// Each call opens a separate in-memory database, so two connections in one test share no tables.
SqliteConnection fts_memory_db() {
  auto conn = SqliteConnection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn);
  return std::move(*conn);
}

void insert(SqliteConnection& conn, int64_t rowid, const std::string& text) {
  auto stmt = conn.prepare("INSERT INTO t(rowid, body) VALUES(?, ?)");
  ASSERT_TRUE(stmt);
  stmt->bind_int64(1, rowid).bind_text(2, text);
  ASSERT_TRUE(stmt->run());
}

// One string per term instance, such as "alpha 3 body 0" for the first word of row 3. Sorting by
// the string makes the result independent of the order of storage.
Strings entries(SqliteConnection& conn) {
  return texts_of(conn, "SELECT term || ' ' || doc || ' ' || col || ' ' || offset FROM v ORDER BY 1");
}

// Builds a single token spelled `term`, whatever text it is later handed over with, so a test can
// tell handed tokens from those the table made itself.
FtsTokens one_token(const std::string& term) {
  FtsTokens tokens;
  tokens.chars = term;
  tokens.tokens.push_back({0, static_cast<uint32_t>(term.size()), 0, static_cast<int32_t>(term.size()), 0});
  return tokens;
}

// The same texts go into two databases, one tokenizing for itself and one fed with
// tokenize_for_index() results, and both must hold the same entries. The list includes several
// scripts, an empty text and very long words.
TEST(IndexFtsTokens, HandedTokensLeaveTheEntriesTheTableItselfWrites) {
  const Strings texts = {
      "Plain words, punctuation; and numbers 42 and 3.14",
      "Crème brûlée à la carte: naïve façade",
      "Съешь же ещё этих мягких французских булок",
      "日本語のテキスト and mixed 中文",
      "emoji 🎉 between\ttabs\nand lines",
      "",
      std::string(20000, 'a') + " " + std::string(300, 'b'),
  };
  SqliteConnection own = fts_memory_db(), handed = fts_memory_db();
  // Only `handed` gets this call, and before its table is created; `own` stays the reference.
  ASSERT_TRUE(hand_tokens_to_index(handed.handle()));
  exec_ok(own, kTable);
  exec_ok(handed, kTable);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    auto tokens = tokenize_for_index(texts[i]);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->tokens.empty(), texts[i].empty());
    insert(own, static_cast<int64_t>(i) + 1, texts[i]);
    // The scope covers just this insert and ends with the loop pass. `tokens` is declared before
    // it and so outlives the pointer it is given.
    const HandedTokens scope(texts[i], &*tokens);
    insert(handed, static_cast<int64_t>(i) + 1, texts[i]);
  }
  EXPECT_FALSE(entries(own).empty());
  EXPECT_EQ(entries(handed), entries(own));
  // Row 2 is texts[1]: "creme" finds "Crème" because diacritics are removed, and "fac*" finds
  // "façade" as a prefix.
  EXPECT_EQ(texts_of(handed, "SELECT rowid FROM t WHERE t MATCH 'creme AND fac*'"), Strings{"2"});
}

TEST(IndexFtsTokens, OnlyTheSameTextAsADocumentOfTheSameTokenizerTakesThem) {
  SqliteConnection conn = fts_memory_db();
  ASSERT_TRUE(hand_tokens_to_index(conn.handle()));
  exec_ok(conn, kTable);
  exec_ok(conn,
          "CREATE VIRTUAL TABLE other USING fts5(body, tokenize = 'unicode61');"
          "CREATE VIRTUAL TABLE ov USING fts5vocab(other, row);");
  // Tokens that differ from the text's own show which ones the table took.
  const FtsTokens marked = one_token("handed");
  {
    const HandedTokens scope("alpha", &marked);
    insert(conn, 1, "alpha");
    insert(conn, 2, "gamma");
    exec_ok(conn, "INSERT INTO other(rowid, body) VALUES(1, 'alpha')");
    // A query is tokenized as usual, even of the same text.
    EXPECT_EQ(texts_of(conn, "SELECT rowid FROM t WHERE t MATCH 'alpha'"), Strings{});
    EXPECT_EQ(texts_of(conn, "SELECT rowid FROM t WHERE t MATCH 'handed'"), Strings{"1"});
  }
  // The scope has ended, so the same text is now tokenized normally.
  insert(conn, 3, "alpha");
  // Row 1 took the handed token, row 2 had a different text and row 3 came after the scope, so
  // only row 1 shows "handed".
  EXPECT_EQ(entries(conn), (Strings{"alpha 3 body 0", "gamma 2 body 0", "handed 1 body 0"}));
  // `other` was given "alpha" inside the scope, but its tokenizer lacks remove_diacritics 2, so it
  // used its own token.
  EXPECT_EQ(texts_of(conn, "SELECT term FROM ov"), Strings{"alpha"});
}

// Two indexes get the same 40 notes, one in a single reindex and one note by note. Accented and
// Cyrillic words make any difference in normalising visible.
TEST(IndexFtsTokens, AReindexOfManyNotesIndexesWhatSavesOneByOneIndex) {
  orvik::testing::VaultFixture many, single;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("note-{:02}", i);
    ids.push_back(id);
    const Json note = {{"id", id},
                       {"title", fmt::format("Título {}", i)},
                       {"doc",
                        {{"type", "doc"},
                         {"content",
                          {{{"type", "paragraph"},
                            {"content",
                             {{{"type", "text"}, {"text", fmt::format("Ёлка crème {} word{} naïve", i, i % 7)}}}}}}}}}};
    many.write_note(id, note);
    single.write_note(id, note);
  }
  ASSERT_TRUE(reindex_notes(many.db(), many.vault(), ids));
  for (const auto& id : ids) ASSERT_TRUE(reindex_notes(single.db(), single.vault(), {id}));
  const char* vocab = "CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, notes_fts, instance);";
  exec_ok(many.db(), vocab);
  exec_ok(single.db(), vocab);
  // Entries are named by note id through the join, so the two indexes need not have given a note
  // the same rowid.
  const std::string rows =
      "SELECT n.id || ' ' || v.term || ' ' || v.col || ' ' || v.offset FROM temp.v v JOIN notes n ON n.rowid = v.doc "
      "ORDER BY 1";
  const Strings got = texts_of(many.db(), rows);
  // Title and body give at least seven words a note, 280 in all, so this bound keeps two nearly
  // empty indexes from passing as equal.
  EXPECT_GT(got.size(), 40u * 6);
  EXPECT_EQ(got, texts_of(single.db(), rows));
}

}  // namespace
}  // namespace orvik
