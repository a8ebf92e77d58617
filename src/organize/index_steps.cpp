#include "organize/index_steps.hpp"

#include <mutex>

#include "index/catch_up.hpp"
#include "index/rebuild.hpp"
#include "index/meta_mirror.hpp"
#include "index/reindex.hpp"

namespace orvik {

std::expected<void, std::string> catch_up_index(VaultSession& session) {
  // A pending fill or rebuild runs here too, as for any catch-up of the session.
  auto summary = rebuild_index(session, /*full=*/false, ProgressSink());
  if (!summary) return std::unexpected(summary.error());
  return {};
}

std::expected<void, std::string> mirror_and_reindex(VaultSession& session, const std::vector<std::string>& note_ids) {
  return session.with_writer([&](SqliteConnection& writer) -> std::expected<void, std::string> {
    if (auto r = meta_mirror_tx(writer, session.vault_root); !r) return std::unexpected(r.error());
    if (note_ids.empty()) return {};
    return reindex_notes(writer, session.vault_root, note_ids);
  });
}

}  // namespace orvik
