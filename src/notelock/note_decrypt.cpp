/*
 * Turns a locked note back into a plain one on disk. decrypt_note opens the content, decrypts and
 * checks the attachments into a temporary folder and builds the plain record, all without the note
 * write lock. Under that lock it confirms the note is unchanged, moves the attachments into place
 * and then writes the note, so the plain note never precedes the files it needs; a failed write
 * leads to their removal. DecryptWorkspace carries the folder and both name lists through these
 * steps and deletes the folder on every way out. Scrubbing and the change notice follow once the
 * lock is released.
 */
#include "notelock/note_decrypt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <mutex>
#include <system_error>

#include <sodium.h>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/scrub.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/sodium_init.hpp"
#include "vault/atomic_write.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotEncryptedText = "this note is not encrypted";
constexpr const char* kNeedsKeyText = "this note is encrypted; enter the password to open it";
constexpr const char* kMismatchText = "an attachment of this note does not match its record";
constexpr const char* kNotHereText =
    "Some attachments of this note are not on this device yet. Wait until they download, then try again.";
constexpr const char* kNoteDecryptDamagedText = "an attachment of this note is damaged";
constexpr const char* kChangedText = "This note changed while decrypting. Nothing was changed, try again.";

std::mutex& writer_mutex() {
  // Allocated and never deleted, so the mutex remains usable while other static objects are
  // destroyed at exit.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Holds the replacement for write_note; while it is empty the real write runs. Access it only with
// writer_mutex held.
DecryptNoteWriter& test_writer() {
  static auto* writer = new DecryptNoteWriter;
  return *writer;
}

std::expected<void, std::string> write_restored(const Path& vault, const Json& note) {
  DecryptNoteWriter writer;
  {
    // The writer is copied under the mutex and called after its release, so a writer may itself
    // call set_decrypt_note_writer_for_testing without deadlock.
    std::lock_guard lock(writer_mutex());
    writer = test_writer();
  }
  if (writer) return writer(vault, note);
  auto written = write_note(vault, note);
  if (!written) return std::unexpected(written.error());
  return {};
}

// The first 12 characters of a random version-4 UUID in its hyphenated form.
std::string random_suffix() { return uuid_hyphenated(uuid_v4_bytes()).substr(0, 12); }

// An entry without a text "sha" counts as not held. stage_attachments skips the same entries, so
// what it leaves out is what restored_note marks missing.
bool has_sealed_member(const Json& blobs, const std::string& name) {
  if (!blobs.is_object()) return false;
  auto it = blobs.find(name);
  return it != blobs.end() && json_string_member(*it, "sha") != nullptr;
}

// Copies the staged file next to the target, flushes it and renames it over the target; for a move
// that a rename cannot do.
std::expected<void, std::string> copy_into_place(const Path& from, const Path& target) {
  const Path name = target.filename();
  if (name.empty()) return std::unexpected(std::string("path has no file name"));
  // The atomic write's temporary name, which the sweep at a vault's open knows after a crash.
  const Path tmp = target.parent_path() / temp_file_name(name);
  auto fail = [&](const std::string& error) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected("writing " + target.string() + ": " + error);
  };
  // The data is flushed before the rename, otherwise a crash could leave the final name on
  // incomplete contents. The temporary file sits in the target's own folder, which keeps the
  // rename on one file system.
  auto copied = copy_file_data(from, tmp, CopyFileOptions{.flush = true});
  if (!copied) return fail(copied.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(io_error_text(errno));
  return {};
}

// Decrypts each sealed attachment of the lock into the workspace, checking it against its name.
std::expected<void, std::string> stage_attachments(const Path& vault, const SecureBytes& key, const Json& content,
                                                   DecryptWorkspace& workspace) {
  const Json* blobs = json_member(content, "blobs");
  if (!blobs || !blobs->is_object()) return {};
  for (const auto& [name, member] : blobs->items()) {
    const std::string* sha = json_string_member(member, "sha");
    if (!sha) continue;
    // The name becomes a file name in the workspace below, so its form is checked before any path
    // is built from it.
    if (!is_blob_name(name)) return std::unexpected(kMismatchText);
    workspace.sealed_names.push_back(*sha);
    auto path = blob_file_path(vault, *sha);
    if (!path) return std::unexpected(path.error());
    auto sealed = read_file_raw(*path);
    // Every read failure is reported as a file not yet downloaded. Unlike register_sealed_blobs,
    // which passes over such attachments, this stops the run, because the lock is about to be
    // removed for good.
    if (!sealed) return std::unexpected(kNotHereText);
    auto plain = crypto::open_sealed(key, *sealed, crypto::labels::kNoteLockBlob);
    if (!plain) return std::unexpected(kNoteDecryptDamagedText);
    if (sha256_hex(plain->view()) != name) return std::unexpected(kMismatchText);
    const Path staged = workspace.folder / name;
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("decrypt folder: " + io_error_text(errno));
    if (int err = write_flush_close(fd, plain->view()); err != 0) {
      return std::unexpected("decrypt folder: " + io_error_text(err));
    }
    // Recorded only after a complete, flushed write, so place_decrypted_blobs does not meet a
    // half-written file in this list.
    workspace.decrypted_names.push_back(name);
  }
  return {};
}

// The stored note with its sealed content back in place and the lock's fields removed; resources
// whose attachment the lock did not hold are marked missing. Answers the note and that count.
std::expected<std::pair<Json, int64_t>, std::string> restored_note(const Json& stored, const Json& content) {
  const Json empty_blobs = Json::object();
  const Json* blobs = json_member(content, "blobs");
  // Without a blob map no attachment is held, and every resource still counted as present ends up
  // marked missing.
  if (!blobs) blobs = &empty_blobs;
  const Json* resources_in = json_member(content, "resources");
  Json resources = resources_in ? *resources_in : Json::array();

  // A set, so the count is of distinct attachments: two resources with the same unsealed hash are
  // both marked, yet add 1. Those marked missing beforehand are not counted.
  std::set<std::string> missing;
  for (const auto& name : present_resource_names(resources)) {
    if (!has_sealed_member(*blobs, name)) missing.insert(name);
  }
  if (resources.is_array()) {
    for (auto& entry : resources) {
      const std::string* sha = json_string_member(entry, "sha256");
      if (entry.is_object() && sha && missing.contains(*sha)) entry["missing"] = true;
    }
  }
  if (!stored.is_object()) return std::unexpected("note must be an object");
  // The base is the stored record, so readable members such as the title keep their stored values
  // and only the sealed parts are put back.
  Json note = stored;
  const Json* doc = json_member(content, "doc");
  const Json* source = json_member(content, "source");
  note["doc"] = doc ? *doc : Json{{"type", "doc"}, {"content", Json::array()}};
  note["resources"] = std::move(resources);
  note["source"] = source ? *source : Json(nullptr);
  note.erase("locked");
  note.erase("lockedView");
  note.erase("lockKind");
  return std::pair<Json, int64_t>(std::move(note), static_cast<int64_t>(missing.size()));
}

// Removes attachment files this run placed, after the restored note could not be written.
void roll_back_placements(const Path& vault, const std::vector<Path>& placed) {
  for (const Path& path : placed) {
    const std::string name = path.filename().string();
    // A file that another note has been given in the meantime must survive the rollback, so
    // removal goes through the held check instead of a direct delete.
    auto removed = remove_blob_unless_held(vault, name);
    if (!removed) {
      diag_line("[decrypt] rollback: removing " + path.string() + ": " + removed.error());
    } else if (*removed == BlobRemoval::Held) {
      diag_line("[decrypt] rollback keeps " + name + ": it was handed out for another note");
    }
  }
}

}  // namespace

DecryptWorkspace::~DecryptWorkspace() {
  if (folder.empty()) return;
  std::error_code ec;
  // Errors are ignored because a destructor cannot report them. place_decrypted_blobs may have
  // removed the folder already, in which case nothing is left to do.
  fs::remove_all(folder, ec);
}

void set_decrypt_note_writer_for_testing(DecryptNoteWriter writer) {
  std::lock_guard lock(writer_mutex());
  test_writer() = std::move(writer);
}

std::expected<std::optional<std::string>, std::string> sha256_of_file(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is an empty result and not an error: place_decrypted_blobs fills an absent target
    // but stops at one it cannot read.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_error_text(errno));
  }
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Hashing in pieces of at most 65536 bytes keeps memory use flat. With full reads, a file of
  // 150000 bytes arrives as 65536, 65536 and 18928.
  int err = read_chunks(fd, 65536, [&](std::string_view chunk) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    return true;
  });
  ::close(fd);
  if (err != 0) return std::unexpected(io_error_text(err));
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return std::optional<std::string>(to_hex(std::span<const uint8_t>(digest.data(), digest.size())));
}

std::expected<void, std::string> sync_file_and_folder(const Path& path) {
  auto fail = [&](const std::string& error) -> std::expected<void, std::string> {
    return std::unexpected("syncing " + path.string() + ": " + error);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_text(errno));
  int rc = full_flush(fd);
  // errno is saved before close, which may overwrite it.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc != 0) return fail(io_error_text(err));
  // Flushing the file secures its bytes; the folder needs its own flush for the renamed entry to
  // survive a power loss.
  if (auto flushed = fsync_dir(path.parent_path()); !flushed) return fail(flushed.error());
  return {};
}

std::expected<std::vector<Path>, std::string> place_decrypted_blobs(const Path& vault, DecryptWorkspace& workspace) {
  std::vector<Path> placed;
  auto place_one = [&](const std::string& name) -> std::expected<void, std::string> {
    auto target = blob_file_path(vault, name);
    if (!target) return std::unexpected(target.error());
    auto present = sha256_of_file(*target);
    if (!present) return std::unexpected("reading " + target->string() + ": " + present.error());
    // A target that already has the right contents is left alone and not listed as placed, so no
    // rollback removes a file that was there before this run.
    if (*present && **present == name) return {};
    const Path staged = workspace.folder / name;
    auto staged_sha = sha256_of_file(staged);
    // The staged file is hashed again because it has been lying on disk since stage_attachments
    // checked it.
    if (!staged_sha) return std::unexpected("reading " + staged.string() + ": " + staged_sha.error());
    if (!*staged_sha || **staged_sha != name) return std::unexpected(kMismatchText);
    if (!target->has_parent_path()) return std::unexpected(std::string("path has no parent folder"));
    const Path parent = target->parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("mkdir " + parent.string() + ": " + io_error_text(ec));
    // A rename fails across file systems, for instance when the attachment folder is a separate
    // mount; any rename failure leads to the copy.
    if (::rename(staged.c_str(), target->c_str()) != 0) {
      if (auto copied = copy_into_place(staged, *target); !copied) return copied;
    }
    if (auto synced = sync_file_and_folder(*target); !synced) return synced;
    journal_changed_path(*target);
    // Only targets that did not exist are listed. One that existed with other contents is replaced
    // but stays through a rollback.
    if (!*present) placed.push_back(*target);
    return {};
  };

  std::expected<void, std::string> outcome;
  for (const auto& name : workspace.decrypted_names) {
    outcome = place_one(name);
    if (!outcome) break;
  }
  std::error_code ec;
  // Runs after success and failure alike, so the decrypted copies do not outlast this step.
  fs::remove_all(workspace.folder, ec);
  if (!outcome) {
    // Takes back the names placed before the failing one. If a was already present, b was new and
    // c fails, only b is removed.
    for (const Path& path : placed) fs::remove(path, ec);
    return std::unexpected(outcome.error());
  }
  return placed;
}

std::expected<int64_t, std::string> decrypt_note(VaultSession& vault, std::string_view id,
                                                 const NotesChanged& notes_changed) {
  const Path& root = vault.vault_root;
  auto stored = read_note_json(root, id);
  if (!stored) return std::unexpected(stored.error());
  const Json* locked = json_member(*stored, "locked");
  if (!stored->is_object() || !locked || !locked->is_object()) return std::unexpected(kNotEncryptedText);

  // No password is passed in, so this works only when the key can be had without one; any failure
  // is answered as a request for the password.
  auto key = unlock_note_key(root, *stored);
  if (!key) return std::unexpected(kNeedsKeyText);
  auto content = open_locked_data(*key, *stored);
  if (!content) return std::unexpected(content.error());

  // The folder lies in the vault root, so moving a file to its target is normally a plain rename.
  // From here on each early return deletes it through the destructor.
  DecryptWorkspace workspace(root / ("decrypt.tmp-" + random_suffix()));
  std::error_code ec;
  fs::create_directories(workspace.folder, ec);
  if (ec) return std::unexpected("decrypt folder: " + io_error_text(ec));
  if (auto staged = stage_attachments(root, *key, *content, workspace); !staged) {
    return std::unexpected(staged.error());
  }

  auto restored = restored_note(*stored, *content);
  if (!restored) return std::unexpected(restored.error());
  const Json& plain = restored->first;

  {
    std::lock_guard lock(note_write_lock());
    auto again = read_note_json(root, id);
    // Decryption ran without the lock, so the note may have been edited or synced meanwhile. The
    // whole record is compared, since writing the earlier reading back would undo any such change.
    if (!again || *again != *stored) return std::unexpected(kChangedText);
    auto placed = place_decrypted_blobs(root, workspace);
    if (!placed) return std::unexpected(placed.error());
    if (auto written = write_restored(root, plain); !written) {
      // A write can report an error after the new note has reached the disk. If the plain note is
      // there, it needs the placed attachments and they stay; otherwise they are rolled back.
      auto now = read_note_json(root, id);
      if (!now || *now != plain) roll_back_placements(root, *placed);
      return std::unexpected(written.error());
    }
  }

  // Must come after the plain note is written, because until then the stored lock still refers to
  // these sealed files.
  scrub_plaintext_copies(root, {}, workspace.sealed_names, id);
  if (notes_changed) {
    // An error from the notice does not undo anything: the note is already plain on disk when the
    // caller receives it.
    if (auto changed = notes_changed(vault, {std::string(id)}); !changed) return std::unexpected(changed.error());
  }
  return restored->second;
}

}  // namespace orvik
