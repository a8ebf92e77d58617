// A vault with an open session for the organising operations: notes, tag, notebook and favorite
// records written as files, then indexed the way the commands find them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/index_fixture.hpp"
#include "index/meta_mirror.hpp"
#include "organize/index_steps.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik::testing {

class OrganizeTest : public ::testing::Test {
 protected:
  VaultSession& session() { return *f.session; }
  const Path& vault() const { return f.vault(); }

  // A plain note with the given tags and members; `updated` is fixed so that rewrites can be seen
  // not to touch it.
  void note(const std::string& id, Json tags, Json extra = Json::object()) {
    Json n = {{"id", id}, {"title", "Note " + id}, {"tags", std::move(tags)}, {"updated", 1000}, {"created", 500}};
    for (auto& [k, v] : extra.items()) n[k] = v;
    f.write_note(id, n);
  }
  void tag(const std::string& id, Json record) {
    record["id"] = id;
    f.write_record("tags", id, record);
  }
  void notebook(const std::string& id, Json record) {
    record["id"] = id;
    f.write_record("notebooks", id, record);
  }
  // Catches the index up with the files written so far.
  void index() {
    auto r = catch_up_index(session());
    ASSERT_TRUE(r) << r.error();
  }

  Path note_file(const std::string& id) { return *note_dir(vault(), id) / "note.json"; }
  Json note_json(const std::string& id) { return read_json_file(note_file(id)).value(); }
  Path record_file(const std::string& folder, const std::string& id) { return vault() / folder / (id + ".json"); }
  Json record(const std::string& folder, const std::string& id) {
    return read_json_file(record_file(folder, id)).value();
  }
  bool exists(const Path& p) { return std::filesystem::exists(p); }

  // The tag ids the index holds for a note, sorted.
  std::vector<std::string> indexed_tags(const std::string& note_id) {
    return texts_of(f.db(), "SELECT tag_id FROM note_tags WHERE note_id='" + note_id + "' ORDER BY tag_id");
  }

  VaultFixture f;
};

}  // namespace orvik::testing
