// The pieces of the sync_catalog figure: a new device on a plain server takes one page of the
// catalog feed (20000 rows, composed by the reference server from its notes) into its sync
// database and writes the rows into its index as remote notes; beside it, the bare insert of the
// same rows into an empty table. The server runs in this process and is filled once, untimed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/cat_row.hpp"

namespace orvik {
class FakeApp;
namespace testing {
class SyncServer;
}
}  // namespace orvik

namespace orvik::bench {

class SyncCatalogRig {
 public:
  // Starts the server under `root` and stores `rows` small notes in it, then reads the feed's rows
  // once for the bare insert.
  static std::expected<std::unique_ptr<SyncCatalogRig>, std::string> start(const std::filesystem::path& root,
                                                                          size_t rows);
  ~SyncCatalogRig();  // stops the server, removes the rig's folders

  size_t rows() const { return rows_.size(); }
  // A new device pulls the catalog feed and indexes it; checks that every row became a remote note.
  std::expected<void, std::string> pull(int run);
  // The same rows inserted into an empty table, in one transaction.
  std::expected<void, std::string> bare_insert(int run);

 private:
  SyncCatalogRig() = default;
  std::filesystem::path root_;
  std::unique_ptr<testing::SyncServer> server_;
  std::unique_ptr<FakeApp> app_;
  std::vector<CatRow> rows_;
};

}  // namespace orvik::bench
