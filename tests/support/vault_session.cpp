/*
 * Builds a vault on disk with an open session over it, and fills vaults with notes and records.
 * The fixture writes the vault's marker file, opens two connections to one index file and hands
 * both to the session. The write helpers only touch files; they do not update the index
 * themselves.
 */
#include "support/vault_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "index/meta_mirror.hpp"
#include "index/open.hpp"

namespace orvik::testing {

VaultFixture::VaultFixture() : session(std::make_shared<VaultSession>()) {
  session->vault_root = dir / "vault";
  std::filesystem::create_directories(session->vault_root);
  write_bytes(session->vault_root / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
  session->index_path = dir / "index.sqlite";
  auto checked = open_index_checked(session->index_path);
  // Either connection failing throws, so a test never receives a fixture with half a session.
  if (!checked) throw std::runtime_error(checked.error());
  auto reader = open_index_db(session->index_path);
  if (!reader) throw std::runtime_error(reader.error());
  session->set_connections(std::move(checked->conn), std::move(*reader));
  session->on_records_changed = request_meta_mirror;
}

void VaultFixture::write_note(const std::string& id, const Json& note) const {
  // Id "ab12" lands in notes/ab/ab12/note.json.
  write_bytes(vault() / "notes" / id.substr(0, 2) / id / "note.json", note.dump(2));
}

void VaultFixture::write_record(const std::string& folder, const std::string& id, const Json& record) const {
  write_bytes(vault() / folder / (id + ".json"), record.dump(2));
}

void write_small_notes(const std::filesystem::path& vault, size_t count, const std::string& prefix) {
  const std::filesystem::path notes = vault / "notes";
  std::filesystem::create_directories(notes);
  for (size_t i = 0; i < count; ++i) {
    const std::string id = prefix + "-" + std::to_string(i);
    // Ids start with the prefix, so one of two or more characters puts all the notes into a single
    // shard.
    const std::filesystem::path shard = notes / id.substr(0, 2);
    const std::filesystem::path folder = shard / id;
    ::mkdir(shard.c_str(), 0755);
    // An existing folder is fine, so a repeated call rewrites its notes. A shard that could not be
    // made shows up here as a failure.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + folder.string());
    // Note 100 gets the text "word3 body", since 100 % 97 is 3; notes 3 and 197 share it. The
    // prefix enters the JSON unescaped, so it must hold no quotes or backslashes.
    const std::string body = R"({"id":")" + id + R"(","title":"Note )" + std::to_string(i) +
                             R"(","doc":{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"word)" +
                             std::to_string(i % 97) + R"( body"}]}]}})";
    const std::string file = (folder / "note.json").string();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + file);
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("write " + file);
  }
}

}  // namespace orvik::testing
