/*
 * Builds the paths of an encrypted notebook and converts notes between JSON and sealed files.
 * Writing goes from the note to compact JSON, to sealed bytes, to base64, to an envelope written
 * atomically; reading undoes these steps in reverse and then checks the id inside. Both directions
 * take the seal context from the same function, so what one writes the other can open. The path
 * functions return an error for an invalid id before they join it to a path.
 */
#include "secure/folders.hpp"

#include <dirent.h>
#include <cerrno>
#include <sys/stat.h>

#include <memory>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "secure/refresh.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

// `stat` follows links, so a link to a regular file counts as a marker, while a folder of that
// name does not.
bool holds_marker(const Path& folder) {
  struct stat st{};
  return ::stat((folder / "notebook.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The class of a JSON reader's failure on text held in memory.
// The class of a JSON reader's error: a value nested too deep is data the reader refuses, a text
// that ends inside its value is "Eof", anything else a syntax error.
std::string json_error_class(std::string_view error) {
  // Matched on the wording of the reader's messages, so a change of that wording would turn "Data"
  // or "Eof" into "Syntax".
  if (error.starts_with("nested deeper than")) return "Data";
  return error.find("unexpected end of input") != std::string_view::npos ? "Eof" : "Syntax";
}

}  // namespace

std::string io_error_kind(int err) {
  switch (err) {
    case ENOENT: return "not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "already exists";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOTEMPTY: return "directory not empty";
    case ENOSPC: return "no space left on device";
    case EROFS: return "read-only file system";
    case ENAMETOOLONG: return "file name too long";
    case EINVAL: return "invalid input";
    case EIO: return "input/output error";
    case EXDEV: return "cross-device link";
    // Negative values are not system error numbers; they stand for a file the reader refused
    // itself. Zero and unlisted positive numbers end as "other error".
    default: return err < 0 ? "not a regular file or too large" : "other error";
  }
}

// The id becomes a folder name, so it is checked before it is joined to the path.
std::expected<Path, std::string> secure_notebook_dir(const Path& vault, std::string_view notebook_id) {
  if (!is_record_id(notebook_id)) return std::unexpected("invalid notebook id: " + std::string(notebook_id));
  return vault / "secure" / std::string(notebook_id);
}

std::expected<Path, std::string> secure_note_path(const Path& vault, std::string_view notebook_id,
                                                  std::string_view note_id) {
  // Checked before the notebook id, so when both are invalid the error names the note.
  if (!is_record_id(note_id)) return std::unexpected("invalid note id: " + std::string(note_id));
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return dir;
  return *dir / "notes" / (std::string(note_id) + ".json");
}

std::expected<std::string, std::string> secure_blob_name(const SecureBytes& key, std::string_view name) {
  if (!is_blob_name(name)) return std::unexpected(std::string("attachment: invalid sha256"));
  auto raw = from_hex(name);
  if (!raw) return std::unexpected(std::string("attachment: invalid sha256"));
  // The HMAC runs over the 32 decoded bytes, not the 64 hex characters; hashing the text would
  // give other names and the stored files would no longer be found. As the notebook key is part of
  // it, the same attachment has different stored names in notebooks with different keys.
  return to_hex(hmac_sha256(key.view(), *raw));
}

std::expected<Path, std::string> secure_blob_path(const Path& vault, std::string_view notebook_id,
                                                  const SecureBytes& key, std::string_view name) {
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return dir;
  auto stored = secure_blob_name(key, name);
  if (!stored) return std::unexpected(stored.error());
  return *dir / "blobs" / *stored;
}

std::vector<std::string> list_secure_notebooks(const Path& vault) {
  std::vector<std::string> out;
  const Path root = vault / "secure";
  // The smart pointer closes the directory on every way out, including an exception while the list
  // grows.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    // A view into the entry, which the next `readdir` may overwrite; the name is copied when it is
    // added to the list.
    std::string_view name = entry->d_name;
    if (!utf8_valid(name) || !is_record_id(name)) continue;
    if (holds_marker(root / std::string(name))) out.emplace_back(name);
  }
  return out;
}

// The context is bound into the seal, so notes already on disk open only while this text is built
// in exactly the same way.
std::string note_file_context(std::string_view notebook_id, std::string_view note_id) {
  return std::string(crypto::labels::kSecureFile) + "/" + std::string(notebook_id) + "/notes/" + std::string(note_id);
}

std::string tags_file_context(std::string_view notebook_id) {
  return std::string(crypto::labels::kSecureFile) + "/" + std::string(notebook_id) + "/tags";
}

// The indent of -1 puts everything on one line, and `false` keeps non-ASCII characters as they
// are. Invalid UTF-8 is written as the replacement character, where the library's default would
// throw.
std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string seal_json_value(const SecureBytes& key, const Json& value, std::string_view context) {
  std::string plain = compact_json(value);
  std::string sealed;
  try {
    sealed = crypto::seal_with_random_nonce(key, plain, context);
  } catch (...) {
    // A plain string does not wipe itself, so the copy of the note's text is cleared here too
    // before the exception goes on.
    secure_wipe(plain.data(), plain.size());
    throw;
  }
  secure_wipe(plain.data(), plain.size());
  return base64_encode(sealed);
}

std::expected<Json, std::string> open_sealed_json(const SecureBytes& key, std::string_view sealed_base64,
                                                  std::string_view context) {
  // The context serves twice: it must equal the one used for sealing, and it is the prefix of the
  // error texts.
  auto sealed = base64_decode(sealed_base64);
  if (!sealed) return std::unexpected(std::string(context) + ": damaged");
  auto plain = crypto::open_sealed(key, *sealed, context);
  // A wrong key, changed bytes and a file sealed for another context all end here with the same
  // error.
  if (!plain) return std::unexpected(std::string(context) + ": does not decrypt");
  // `plain` wipes itself on every path out. A note from a peer may nest without bound, so it goes
  // through the depth-guarded reader like every other JSON text.
  auto parsed = parse_json_text(plain->view());
  // Just the class of the reader's error is passed on, not its full message.
  if (!parsed) return std::unexpected(std::string(context) + ": " + json_error_class(parsed.error()));
  return parsed;
}

std::expected<void, std::string> write_sealed_note_file(const Path& vault, std::string_view notebook_id,
                                                        const SecureBytes& key, const Json& note) {
  const std::string* id = json_string_member(note, "id");
  if (!id) return std::unexpected(std::string("note has no id"));
  // Built before sealing, so an invalid id fails before the note is serialised.
  auto path = secure_note_path(vault, notebook_id, *id);
  if (!path) return std::unexpected(path.error());
  // The `id` outside the seal is the note's own id in clear text. parse_secure_note_file does not
  // read it; it relies on the id its caller asks for. `v` must stay the integer that function
  // accepts.
  Json envelope{{"data", seal_json_value(key, note, note_file_context(notebook_id, *id))}, {"id", *id}, {"v", 1}};
  return write_file_atomic(*path, compact_json(envelope));
}

std::expected<Json, std::string> parse_secure_note_file(std::string_view notebook_id, const SecureBytes& key,
                                                        std::string_view note_id, const Path& path) {
  const std::string where = std::string(notebook_id) + "/" + std::string(note_id);
  auto envelope = read_json_file(path);
  if (!envelope) return std::unexpected(where + ": the file does not read");
  const Json* v = json_member(*envelope, "v");
  // The type is tested as well as the value, because the JSON library compares numbers across
  // types and 1.0 would equal 1.
  if (!v || !v->is_number_integer() || *v != 1) return std::unexpected(where + ": unknown format");
  const std::string* data = json_string_member(*envelope, "data");
  if (!data) return std::unexpected(std::string("note file has no data"));
  // Opened under the context of the requested id, so a file sealed for another note fails here,
  // before the id inside is compared.
  auto note = open_sealed_json(key, *data, note_file_context(notebook_id, note_id));
  if (!note) return note;
  const std::string* inner_id = json_string_member(*note, "id");
  if (!inner_id || *inner_id != note_id) {
    // The decrypted note is not handed out on this path, so its texts are cleared before it is
    // released.
    wipe_json_strings(*note);
    return std::unexpected(where + ": the note inside has another id");
  }
  (*note)["notebook"] = std::string(notebook_id);
  return note;
}

}  // namespace orvik
