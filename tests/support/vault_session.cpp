#include "support/vault_session.hpp"

#include <stdexcept>

#include "index/open.hpp"

namespace orvik::testing {

VaultFixture::VaultFixture() : session(std::make_shared<VaultSession>()) {
  session->vault_root = dir / "vault";
  std::filesystem::create_directories(session->vault_root);
  session->index_path = dir / "index.sqlite";
  auto checked = open_index_checked(session->index_path);
  if (!checked) throw std::runtime_error(checked.error());
  session->index_conn = std::move(checked->conn);
  auto reader = open_index_db(session->index_path);
  if (!reader) throw std::runtime_error(reader.error());
  session->read_conn = std::move(*reader);
}

void VaultFixture::write_note(const std::string& id, const Json& note) const {
  write_bytes(vault() / "notes" / id.substr(0, 2) / id / "note.json", note.dump(2));
}

void VaultFixture::write_record(const std::string& folder, const std::string& id, const Json& record) const {
  write_bytes(vault() / folder / (id + ".json"), record.dump(2));
}

}  // namespace orvik::testing
