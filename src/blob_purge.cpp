#include "blob_purge.hpp"

namespace orvik {

// No purge has ever written a journal until the purge component lands, so there is nothing to
// resume and a pass has nothing to do.
PurgeJournal load_purge_journal(const Path&) { return {}; }

std::expected<PurgeOutcome, std::string> run_blob_purge(VaultSession&, const PurgeRequest&) { return PurgeOutcome{}; }

}  // namespace orvik
