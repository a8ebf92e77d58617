// The purge of deleted notes and unreferenced attachments, as far as opening a vault uses it: the
// journal of an interrupted purge, kept beside the index file, and one purge pass.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// What a purge still has to do.
struct PurgeJournal {
  std::vector<std::string> notes;  // note ids
  std::vector<std::string> blobs;  // attachment names
  bool held = false;               // a pass was interrupted while it held its files

  bool has_work() const { return !notes.empty() || !blobs.empty() || held; }
};

// Notes and attachments newly asked to be purged; empty to finish what the journal lists.
struct PurgeRequest {
  std::vector<std::string> notes;
  std::vector<std::string> blobs;
};

struct PurgeOutcome {
  uint64_t removed = 0;  // attachment files removed
  uint64_t kept = 0;     // attachments kept (still referred to, held, or written meanwhile)
  uint64_t pending = 0;  // entries left in the journal
};

// The purge journal of the index file at `index_path`; an empty journal when there is none.
PurgeJournal load_purge_journal(const Path& index_path);

// One purge pass over the journal's and the request's notes and attachments.
std::expected<PurgeOutcome, std::string> run_blob_purge(VaultSession& session, const PurgeRequest& request);

}  // namespace orvik
