// Notebook sync modes and the rows of full-mode notebooks.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "sync/db.hpp"
#include "sync/modes.hpp"

namespace orvik {
namespace {

using testing::TempDir;

TEST(SyncModes, DefaultsRowsAndExactSpelling) {
  TempDir dir;
  auto db = open_sync_db((dir / "s.sqlite").string()).value();
  auto none = load_notebook_modes(db);
  // Before `default_mode` or any row is written, both a named notebook and a missing one count as
  // full, so catalog mode has to be asked for.
  EXPECT_FALSE(is_catalog_notebook(none, std::string("nb1")));
  EXPECT_FALSE(is_catalog_notebook(none, std::nullopt));

  ASSERT_TRUE(sync_kv_set(db, "default_mode", "catalog"));
  // The exact `full` row takes nba out of the catalog default set just above. nbz has no row and
  // `nullopt` has no notebook, so both take that default.
  ASSERT_TRUE(db.exec("INSERT INTO nb_mode VALUES('nba','full'),('nbb','Catalog'),('nbc','catalog')"));
  auto modes = load_notebook_modes(db);
  struct Case {
    std::optional<std::string> notebook;
    bool catalog;
  };
  for (const Case& c : {Case{"nba", false}, Case{"nbb", true}, Case{"nbc", true}, Case{"nbz", true},
                        Case{std::nullopt, true}}) {
    EXPECT_EQ(is_catalog_notebook(modes, c.notebook), c.catalog) << c.notebook.value_or("(none)");
  }
  // "full" or anything else as the default leaves every notebook without a row in full mode.
  ASSERT_TRUE(sync_kv_set(db, "default_mode", "Full"));
  // The modes are loaded again here because `modes` was read before the default changed.
  EXPECT_FALSE(is_catalog_notebook(load_notebook_modes(db), std::string("nbz")));
}

TEST(SyncModes, WithoutTheTableEveryNotebookTakesTheDefault) {
  TempDir dir;
  auto db = open_sync_db((dir / "s.sqlite").string()).value();
  ASSERT_TRUE(sync_kv_set(db, "default_mode", "catalog"));
  ASSERT_TRUE(db.exec("DROP TABLE nb_mode"));
  auto modes = load_notebook_modes(db);
  // A missing table loads as an empty set, not as an error, so the lookup below still answers from
  // `default_mode`.
  EXPECT_TRUE(modes.catalog.empty());
  EXPECT_TRUE(is_catalog_notebook(modes, std::string("any")));
}

TEST(SyncModes, FullModeRowsSkipCatalogNotebooksAndNullIds) {
  TempDir dir;
  auto db = open_sync_db((dir / "s.sqlite").string()).value();
  // No default is set, so full1, full2 and the NULL notebook of n3 count as full. Only n2, in cat,
  // and the row with a NULL id drop out.
  ASSERT_TRUE(db.exec("INSERT INTO nb_mode VALUES('cat','catalog');"
                      "INSERT INTO catalog(id, notebook) VALUES('n1','full1'),('n2','cat'),('n3',NULL),"
                      "(NULL,'full1'),('n5','full2')"));
  auto modes = load_notebook_modes(db);
  auto rows = db.prepare("SELECT id, notebook FROM catalog ORDER BY rowid").value();
  FullModeRows it(rows, modes);
  std::vector<std::string> ids;
  // Five rows need at most six calls. The bound makes an iterator that never ends fail the
  // comparison below instead of hanging the test.
  for (int guard = 0; guard < 10; ++guard) {
    auto id = it.next();
    if (!id) break;
    ids.push_back(*id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n3", "n5"}));
}

}  // namespace
}  // namespace orvik
