// A small vault with a real index for the query suites: note files on disk, their index rows
// written by the indexer's own functions, notebooks and tags in their tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "index/note_rows.hpp"
#include "index/open.hpp"
#include "index/schema.hpp"
#include "query/advanced.hpp"
#include "query/compiler.hpp"
#include "query/scan.hpp"
#include "query/tokenizer.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace orvik::testing {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// A note record with a title and one paragraph per body line.
inline Json make_note(const std::string& id, const std::string& title, const Strings& paragraphs = {}) {
  // Starting from an array keeps the content an empty list, not null, when there are no
  // paragraphs.
  Json content = Json::array();
  for (const auto& p : paragraphs)
    content.push_back({{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", p}}})}});
  // Both times are fixed at 1000; a test that depends on dates has to overwrite them before
  // add_note.
  return Json{{"id", id}, {"title", title}, {"created", 1000}, {"updated", 1000},
              {"doc", {{"type", "doc"}, {"content", content}}}};
}

// The node has no content of its own; the caller places it in a document's content array.
inline Json attachment_node(const std::string& name) {
  return Json{{"type", "attachment"}, {"attrs", {{"name", name}}}};
}

// Gives each test a fresh directory holding an index database and a vault of note files. A test
// first adds notebooks, tags and notes, then searches; the helpers all work on the one connection
// db_.
class QueryIndexTest : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so tests can rely on an open
  // database with its schema.
  void SetUp() override {
    auto c = open_index_db(dir_ / "index.sqlite");
    ASSERT_TRUE(c) << c.error();
    db_ = std::move(*c);
    ASSERT_TRUE(ensure_index_schema(db_));
  }

  // ASSERT_TRUE leaves only this helper; the calling test records the failure but carries on.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  void add_notebook(const std::string& id, const std::string& name, const std::string& stack = "") {
    auto stmt = db_.prepare("INSERT INTO notebooks(id, name, stack) VALUES(?, ?, ?)");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, id).bind_text(2, name);
    // An empty stack is stored as NULL, so a notebook without a stack differs from one whose stack
    // is named by an empty string.
    if (stack.empty())
      stmt->bind_null(3);
    else
      stmt->bind_text(3, stack);
    ASSERT_TRUE(stmt->run());
  }

  void add_tag(const std::string& id, const std::string& name, const std::string& synonyms_json = "") {
    auto stmt = db_.prepare("INSERT INTO tags(id, name, synonyms) VALUES(?, ?, ?)");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, id).bind_text(2, name);
    // The synonyms are bound as the given text, without a check that they are JSON; none are
    // stored as NULL.
    if (synonyms_json.empty())
      stmt->bind_null(3);
    else
      stmt->bind_text(3, synonyms_json);
    ASSERT_TRUE(stmt->run());
  }

  // Writes the note's file (unless `with_file` is false: a note known only from the sync catalog)
  // and indexes it.
  void add_note(const Json& note, bool with_file = true) {
    std::string id = note["id"].get<std::string>();
    // The id n-gone gives notes/n-/n-gone/note.json. Tests that delete or damage a file spell out
    // this layout, so both must change together.
    std::string rel = "notes/" + id.substr(0, 2) + "/" + id + "/note.json";
    if (with_file) write_bytes(vault() / rel, note.dump(2));
    // The maps are read anew for each note, so notebooks and tags have to be added before the
    // notes that refer to them.
    auto maps = load_index_name_maps(db_);
    ASSERT_TRUE(maps) << maps.error();
    auto r = insert_note_rows(db_, doc_to_text(note),
                              with_file ? std::optional<std::string_view>(rel) : std::nullopt, 1, 1, *maps);
    ASSERT_TRUE(r) << r.error();
  }

  std::filesystem::path vault() const { return dir_.path() / "vault"; }

  // The ids a condition selects, in id order.
  std::expected<Strings, std::string> select_ids(const std::string& where, const std::vector<SqlValue>& params) {
    // The condition is pasted into the SQL and must use the alias n; its values are bound
    // separately, in placeholder order. Sorting lets tests compare with a plain ascending list.
    auto stmt = db_.prepare("SELECT n.id FROM notes n WHERE " + where + " ORDER BY n.id");
    if (!stmt) return std::unexpected(sql_error_text("select", stmt.error()));
    bind_sql_values(*stmt, params);
    Strings out;
    for (;;) {
      // A step can fail, yield a row or report the end, and the error has to be checked before the
      // flag is read.
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text("select", row.error()));
      if (!*row) break;
      out.push_back(stmt->column_text(0).value_or(""));
    }
    return out;
  }

  // Runs a query text as the search commands do: compile, scan, select, drop the scan table.
  std::expected<Strings, std::string> search(const std::string& text,
                                             std::chrono::year_month_day today = 2024y / 3 / 15) {
    ParsedQuery q = tokenize_query(text);
    auto compiled = compile_query(db_, q, today);
    if (!compiled) return std::unexpected(compiled.error());
    // Kept so that a test can inspect the compiled form afterwards. It keeps its previous value
    // when compiling fails.
    last_ = *compiled;
    // A query without scan rows is answered by the index alone, so no hit table is filled and no
    // note file is read for it.
    if (!compiled->scan_rows.empty())
      if (auto r = fill_query_hits(db_, vault(), *compiled, q.any); !r) return std::unexpected(r.error());
    // The condition may refer to the hit table, so the select has to finish before the table is
    // dropped. A failed select is returned only after the drop, so it leaves no table behind for
    // the next search.
    auto ids = select_ids(compiled->where, compiled->params);
    if (auto r = drop_adv_hits(db_); !r) return std::unexpected(r.error());
    return ids;
  }

  std::expected<Strings, std::string> search_builder(const std::vector<Row>& rows, bool logic_or,
                                                     const Filters& filters = {}) {
    // Takes rows directly, without query text, and gets the vault itself, so there is no separate
    // fill step here. Today is fixed at 15 March 2024.
    auto q = advanced_rows_sql(db_, vault(), rows, logic_or, filters, 2024y / 3 / 15);
    if (!q) return std::unexpected(q.error());
    last_advanced_ = *q;
    auto ids = select_ids(q->where, q->params);
    if (auto r = drop_adv_hits(db_); !r) return std::unexpected(r.error());
    return ids;
  }

  // Declared before db_ and so destroyed after it: the connection closes while its directory still
  // exists.
  TempDir dir_;
  SqliteConnection db_;
  CompiledQuery last_;
  AdvancedQuery last_advanced_;
};

}  // namespace orvik::testing
