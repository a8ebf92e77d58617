// A vault with an open session for the search suites: note files written by the vault's note
// writer and indexed by the indexer, records mirrored into the index as the vault does it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "index/meta_mirror.hpp"
#include "index/note_rows.hpp"
#include "index/reindex.hpp"
#include "search/search.hpp"
#include "support/vault_session.hpp"
#include "util/json.hpp"
#include "vault/writers.hpp"

namespace orvik::testing {

using Strings = std::vector<std::string>;

// A note record: a title, one paragraph of body text, its times, and whatever `extra` adds.
inline Json search_note(const std::string& id, const std::string& title, const std::string& body, int64_t updated,
                        const Json& extra = Json::object()) {
  Json content = Json::array();
  if (!body.empty())
    content.push_back({{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", body}}})}});
  Json note = {{"id", id},           {"title", title}, {"created", updated}, {"updated", updated},
               {"deletedAt", nullptr}, {"tags", Json::array()},
               {"doc", {{"type", "doc"}, {"content", content}}}};
  for (const auto& [k, v] : extra.items()) note[k] = v;
  return note;
}

class SearchVaultTest : public ::testing::Test {
 protected:
  VaultSession& session() { return *fx_.session; }

  // Writes the note file; index() indexes every note written since the last call.
  void add(const Json& note) {
    auto written = write_note_locked(fx_.vault(), note);
    ASSERT_TRUE(written) << written.error();
    pending_.push_back(note["id"].get<std::string>());
  }

  void index() {
    auto r = reindex_notes(fx_.session->writer_for_testing(), fx_.vault(), pending_);
    ASSERT_TRUE(r) << r.error();
    pending_.clear();
  }

  // A record file of `folder` ("notebooks", "tags"), mirrored at once; write records before the
  // notes that use them are indexed.
  void add_record(const std::string& folder, const Json& record) {
    fx_.write_record(folder, record["id"].get<std::string>(), record);
    auto r = request_meta_mirror(session());
    ASSERT_TRUE(r) << r.error();
  }

  // A note the sync catalog lists but whose file is not on this device.
  void add_catalog_note(const Json& note) {
    auto maps = load_index_name_maps(fx_.session->writer_for_testing());
    ASSERT_TRUE(maps) << maps.error();
    auto r = insert_note_rows(fx_.session->writer_for_testing(), doc_to_text(note), std::nullopt, 1, 1, *maps);
    ASSERT_TRUE(r) << r.error();
  }

  static SearchSpec query(const std::string& text) {
    SearchSpec spec;
    spec.query = text;
    return spec;
  }

  static SearchSpec builder(std::vector<Row> rows, bool logic_or = false, Filters filters = {}) {
    SearchSpec spec;
    spec.advanced = true;
    spec.rows = std::move(rows);
    spec.logic_or = logic_or;
    spec.filters = std::move(filters);
    return spec;
  }

  Strings page_ids(const SearchSpec& spec, SearchPage page, int64_t* total = nullptr) {
    auto r = run_search(session(), spec, page);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    if (total) *total = r->total;
    Strings ids;
    for (const auto& item : r->items) ids.push_back(item.id);
    return ids;
  }

  Strings all_ids(const SearchSpec& spec, const std::string& sort = "updated", bool desc = true) {
    auto r = run_search_ids(session(), spec, sort, desc);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Strings{};
  }

  // Whether the scan table exists on the read connection.
  bool scan_table_exists() {
    auto lock = session().lock_reader_for_testing();
    auto n = session().reader_for_testing().query_int64("SELECT count(*) FROM sqlite_temp_master WHERE name = 'adv_hits'");
    EXPECT_TRUE(n);
    return n && *n > 0;
  }

  VaultFixture fx_;
  Strings pending_;
};

}  // namespace orvik::testing
