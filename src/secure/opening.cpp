/*
 * Checks that the notebook exists, reads its key file and derives the notebook key, and after that
 * swaps a new entry into the session and refreshes it under the session's lock, so a wrong
 * password leaves an entry opened before as it was.
 */
#include "secure/opening.hpp"

#include "crypto/key_file.hpp"
#include "secure/folders.hpp"
#include "secure/refresh.hpp"
#include "secure/session.hpp"
#include "util/json.hpp"

namespace orvik {

std::expected<void, std::string> unlock_secure_notebook(const Path& vault, std::string_view notebook_id,
                                                        std::string_view password) {
  if (!is_secure_notebook(vault, notebook_id)) return std::unexpected(std::string("encrypted notebook not found"));
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return std::unexpected(dir.error());
  auto key_file = read_json_file(*dir / "notebook.json");
  if (!key_file) return std::unexpected(key_file.error());
  auto key = crypto::open_key_file(*key_file, password);
  if (!key) return std::unexpected(key.error());

  with_secure_session([&](std::optional<SecureSession>& slot) {
    SecureSession& session = ensure_secure_session(slot, vault);
    // `try_emplace` keeps an existing entry, so without this a reopened notebook would stay on its
    // old key and notes.
    session.notebooks.erase(std::string(notebook_id));
    auto [entry, inserted] = session.notebooks.try_emplace(std::string(notebook_id), std::move(*key));
    open_secure_notebook(vault, notebook_id, entry->second);
  });
  return {};
}

}  // namespace orvik
