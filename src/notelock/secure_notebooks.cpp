/*
 * Stores an attachment of an encrypted notebook under the SHA-256 of its plain bytes, then
 * registers it in memory with the notebook as its owner. The work runs inside
 * `with_opened_notebook`, whose opened notebook supplies the key.
 */
#include "notelock/secure_notebooks.hpp"

#include "secure/blobs.hpp"
#include "secure/session.hpp"
#include "util/digest.hpp"
#include "vault/memory_blobs.hpp"

namespace orvik {

std::expected<std::string, std::string> put_secure_blob(const Path& vault, std::string_view notebook_id,
                                                        std::string_view bytes) {
  if (!is_secure_notebook(vault, notebook_id)) return std::unexpected(std::string("encrypted notebook not found"));
  return with_opened_notebook<std::string>(
      vault, notebook_id, [&](OpenedNotebook& notebook) -> std::expected<std::string, std::string> {
        const std::string name = sha256_hex(bytes);
        // Storing comes first: when it fails, neither the owner nor the bytes are registered in
        // memory.
        if (auto stored = store_secure_blob(vault, notebook_id, notebook.key, name, bytes); !stored) {
          return std::unexpected(stored.error());
        }
        // Owned first, so the bytes are never served as anyone's between the two steps.
        register_blob_owner(name, notebook_id);
        register_memory_blob(bytes);
        return name;
      });
}

}  // namespace orvik
