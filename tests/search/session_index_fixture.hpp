// A vault session over a real index in a temporary folder, for the lookups that take the session's
// read connection: note files on disk and their index rows written by the indexer's own functions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/note_rows.hpp"
#include "index/open.hpp"
#include "index/schema.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik::testing {

// A note record whose document holds one paragraph of `body` and, after it, one linked word for
// each id in `links`. `updated` is left out when nothing.
inline Json note_record(const std::string& id, const std::string& title, const std::string& body,
                        std::optional<int64_t> updated, const std::vector<std::string>& links = {}) {
  Json content = Json::array();
  if (!body.empty())
    content.push_back({{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", body}}})}});
  for (const auto& target : links) {
    Json mark = {{"type", "link"}, {"attrs", {{"href", "t4vlen://note/" + target}}}};
    content.push_back({{"type", "paragraph"},
                       {"content", Json::array({{{"type", "text"}, {"text", "see"}, {"marks", Json::array({mark})}}})}});
  }
  Json note = {{"id", id}, {"title", title}, {"created", 1}, {"doc", {{"type", "doc"}, {"content", content}}}};
  if (updated) note["updated"] = *updated;
  return note;
}

class SessionIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<VaultSession>();
    session_->vault_root = dir_ / "vault";
    session_->index_path = dir_ / "index.sqlite";
    auto conn = open_index_db(session_->index_path);
    ASSERT_TRUE(conn) << conn.error();
    session_->reader_for_testing() = std::move(*conn);
    auto schema = ensure_index_schema(session_->reader_for_testing());
    ASSERT_TRUE(schema) << schema.error();
  }

  VaultSession& vault() { return *session_; }

  void exec(const std::string& sql) {
    auto r = session_->reader_for_testing().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  void add_notebook(const std::string& id, std::optional<std::string> name) {
    auto stmt = session_->reader_for_testing().prepare("INSERT INTO notebooks(id, name) VALUES(?, ?)");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, id).bind_opt_text(2, name);
    ASSERT_TRUE(stmt->run());
  }

  // Writes the note's file (unless `with_file` is false) and indexes it.
  void add_note(const Json& note, bool with_file = true) {
    std::string id = note["id"].get<std::string>();
    std::string rel = "notes/" + id.substr(0, 2) + "/" + id + "/note.json";
    if (with_file) write_bytes(session_->vault_root / rel, note.dump(2));
    auto maps = load_index_name_maps(session_->reader_for_testing());
    ASSERT_TRUE(maps) << maps.error();
    auto r = insert_note_rows(session_->reader_for_testing(), doc_to_text(note), std::optional<std::string_view>(rel), 1, 1, *maps);
    ASSERT_TRUE(r) << r.error();
  }

  TempDir dir_;
  std::shared_ptr<VaultSession> session_;
};

}  // namespace orvik::testing
