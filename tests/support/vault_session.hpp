// A vault folder with an open session on a fresh index, for tests of the vault's records and the
// index's reindexing; plus writers of note and record files.
#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik::testing {

class VaultFixture {
 public:
  VaultFixture();

  const std::filesystem::path& vault() const { return session->vault_root; }
  SqliteConnection& db() { return session->writer_for_testing(); }

  // Writes <vault>/notes/<shard>/<id>/note.json.
  void write_note(const std::string& id, const Json& note) const;
  // Writes <vault>/<folder>/<id>.json.
  void write_record(const std::string& folder, const std::string& id, const Json& record) const;

  TempDir dir;
  std::shared_ptr<VaultSession> session;
};

// Writes `count` small notes "<prefix>-<n>" (n from 0) straight into the vault's note folders, for
// tests that need a large vault quickly. Each has a title and one paragraph.
void write_small_notes(const std::filesystem::path& vault, size_t count, const std::string& prefix = "note");

}  // namespace orvik::testing
