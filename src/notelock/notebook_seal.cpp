/*
 * Brings notes into line with the lock of the notebook they are filed in: plain notes in a locked
 * notebook are encrypted, notes locked for another or older notebook key get their note key
 * wrapped anew, and notes moved out of locked notebooks are decrypted. A pass reads the set of
 * locked notebooks once, remembers current fingerprints as it goes, and reports a failed note
 * without stopping. A process-wide hold list keeps the pass from encrypting plain notes of a held
 * notebook. Conflict copies take a separate path, which encrypts them to match the stored note.
 */
#include "notelock/notebook_seal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "crypto/random.hpp"
#include "notelock/key_pins.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/note_access.hpp"
#include "notelock/note_decrypt.hpp"
#include "notelock/notebook_key.hpp"
#include "notelock/notebook_lock.hpp"
#include "notelock/unlock_session.hpp"
#include "util/diag.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotebookSealChangedText = "the note changed after it was read; try again";

struct HoldList {
  std::mutex mutex;
  std::vector<std::pair<Path, std::string>> entries;  // under mutex
};

HoldList& hold_list() {
  // Allocated once and not freed, so the list stays usable while other static objects are
  // destroyed at exit.
  static auto* list = new HoldList;
  return *list;
}

const Json* locked_key(const Json& note) {
  const Json* locked = json_member(note, "locked");
  return locked ? json_member(*locked, "key") : nullptr;
}

// The note's "/locked/key/nb" when its lock kind is notebook.
const std::string* locking_notebook(const Json& note) {
  auto kind = lock_kind(note);
  if (!kind || *kind != NoteLockKind::Notebook) return nullptr;
  const Json* key = locked_key(note);
  return key ? json_string_member(*key, "nb") : nullptr;
}

// The current lock fingerprint of each notebook, read once per pass.
class CurrentKeys {
 public:
  // Keeps a reference to the path, so the vault path must outlive this object.
  explicit CurrentKeys(const Path& vault) : vault_(vault) {}
  const std::optional<std::string>& of(const std::string& notebook_id) {
    auto it = fingerprints_.find(notebook_id);
    if (it != fingerprints_.end()) return it->second;
    NotebookLockState state = load_notebook_record(vault_, notebook_id);
    std::optional<std::string> fp = state.lock ? public_key_fingerprint(*state.lock) : std::nullopt;
    // A notebook without a lock is remembered as an empty value, so it is not read again either.
    // The returned reference stays valid as more notebooks are added, because std::map does not
    // move its elements.
    return fingerprints_.emplace(notebook_id, std::move(fp)).first->second;
  }

 private:
  const Path& vault_;
  std::map<std::string, std::optional<std::string>> fingerprints_;
};

bool locked_for(const Json& note, std::string_view notebook_id, const std::optional<std::string>& current) {
  const std::string* nb = locking_notebook(note);
  if (!nb || *nb != notebook_id) return false;
  // locking_notebook has already found the key object, which is what allows the dereference here.
  const std::string* fp = json_string_member(*locked_key(note), "fp");
  // Two missing fingerprints do not count as a match: a note without "fp", or a notebook without a
  // current key, answers false.
  return fp && current && *fp == *current;
}

// The note's key wrapped again for its notebook's current key, written over the note as read.
std::expected<void, std::string> rewrap(VaultSession& vault, const std::string& id, const Json& note,
                                        const std::string& notebook_id, const NotesChanged& reindex) {
  const Path& root = vault.vault_root;
  auto key = unlock_note_key(root, note);
  // A note whose key is not at hand is left as it is, without an error; a later pass can take it
  // up once the key is open.
  if (!key) return {};
  auto entry = notebook_note_lock_entry(root, *key, id, notebook_id);
  if (!entry) return std::unexpected(entry.error());
  // Only the wrapped key and the kind change. The note key stays the same, so the encrypted
  // content needs no new encryption.
  Json rewrapped = note;
  rewrapped["locked"]["key"] = std::move(*entry);
  rewrapped["locked"]["kind"] = "notebook";
  {
    // Unlocking and wrapping happened without the write lock, so the stored note is read again
    // under it and compared as a whole. Any difference, or a note that is gone, stops the write
    // instead of overwriting a newer version. The lock ends with this block, before reindex is
    // called.
    std::lock_guard lock(note_write_lock());
    auto now = read_stored_note(root, id);
    if (!now) return std::unexpected(now.error());
    if (!*now || **now != note) return std::unexpected(kNotebookSealChangedText);
    if (auto written = write_note(root, rewrapped); !written) return std::unexpected(written.error());
  }
  if (reindex) return reindex(vault, {id});
  return {};
}

std::expected<void, std::string> seal_one(VaultSession& vault, const std::string& id, const Json& note,
                                          const std::set<std::string>& locked_notebooks, CurrentKeys& current,
                                          const NotesChanged& reindex) {
  const Path& root = vault.vault_root;
  const std::string* notebook_text = json_string_member(note, "notebook");
  const std::string nb = notebook_text ? *notebook_text : std::string();
  const bool in_locked = locked_notebooks.contains(nb);

  if (const Json* locked = json_member(note, "locked"); locked && locked->is_object()) {
    // A note locked in some way other than by a notebook keeps its lock wherever it is filed.
    if (!locking_notebook(note)) return {};
    if (!in_locked) {
      // Asks for the key first, so that a note nobody has unlocked is passed over quietly instead
      // of being reported as a failure at each pass.
      if (!unlock_note_key(root, note)) return {};
      auto decrypted = decrypt_note(vault, id, reindex);
      if (!decrypted) return std::unexpected(decrypted.error());
      return {};
    }
    // Says no in two cases, and both lead to a new wrap: the note was moved from locked notebook A
    // to locked notebook B, or B has changed its key since.
    if (locked_for(note, nb, current.of(nb))) return {};
    return rewrap(vault, id, note, nb, reindex);
  }

  // The hold matters only for notes still in plain; notes already locked were dealt with above.
  if (!in_locked || notebook_lock_held(root, nb)) return {};
  auto fresh = new_notebook_note_key(root, id, nb);
  if (!fresh) return std::unexpected(fresh.error());
  auto written = lock_note(vault, fresh->key, fresh->entry, note, &note, false, {}, {}, reindex);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

std::set<std::string> read_notebook_records(const Path& vault) {
  // What a record file looked like when it was read: a file replaced (the writers rename a new file
  // over the old one), grown, shrunk or touched reads again.
  struct Stamp {
    std::string name;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Cached {
    std::vector<Stamp> stamps;
    std::set<std::string> locked;
  };
  static std::mutex cache_mutex;
  static auto* cache = new std::map<std::string, Cached>;  // by vault folder, under cache_mutex

  // Every save asks: the folder is read and each record looked at through one open handle of the
  // folder, without building a path for each.
  const Path folder = vault / "notebooks";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A vault without the folder has no locked notebooks, hence the empty set and not an error.
  if (dir < 0) return {};
  // From here on the directory stream owns the descriptor, which is why it is closed directly only
  // when this call fails.
  DIR* entries = ::fdopendir(dir);
  if (!entries) {
    ::close(dir);
    return {};
  }
  std::vector<Stamp> stamps;
  while (const dirent* entry = ::readdir(entries)) {
    std::string name = entry->d_name;
    if (!name.ends_with(".json")) continue;
    // Cuts the five characters of ".json", so "n1.json" is tested as "n1"; files whose stem is no
    // record id, such as a stray copy, are left out.
    if (!is_record_id(std::string_view(name).substr(0, name.size() - 5))) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) != 0) continue;
    // The time becomes one number: 2 seconds and 5 nanoseconds give 2000000005.
    stamps.push_back({std::move(name), st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  ::closedir(entries);  // closes `dir` too
  // readdir promises no order, and the stamp lists are compared element by element, so without
  // sorting an unchanged folder could look changed.
  std::sort(stamps.begin(), stamps.end(), [](const Stamp& a, const Stamp& b) { return a.name < b.name; });
  {
    std::lock_guard lock(cache_mutex);
    auto hit = cache->find(folder.string());
    if (hit != cache->end() && hit->second.stamps == stamps) return hit->second.locked;
  }

  std::set<std::string> out;
  // Files are read after their stamps were taken and without the mutex. A file replaced in between
  // is stored under its old stamp, so the next call sees a difference and reads again. Two threads
  // may do this work at once; the later one's result stays.
  for (const Stamp& stamp : stamps) {
    auto record = read_json_file(folder / stamp.name);
    if (!record) continue;
    const std::string* id = json_string_member(*record, "id");
    const Json* lock = json_member(*record, "lock");
    // The set holds the id written inside the record, not the one in the file name, and a lock
    // counts only when it is an object.
    if (id && lock && lock->is_object()) out.insert(*id);
  }
  std::lock_guard lock(cache_mutex);
  (*cache)[folder.string()] = Cached{std::move(stamps), out};
  return out;
}

bool notebook_lock_held(const Path& vault, std::string_view notebook_id) {
  HoldList& list = hold_list();
  std::lock_guard lock(list.mutex);
  for (const auto& [folder, id] : list.entries) {
    // Folders are compared with same_vault_folder rather than as text, so the answer does not hang
    // on how the path is spelled.
    if (id == notebook_id && same_vault_folder(folder, vault)) return true;
  }
  return false;
}

void hold_notebook_lock(const Path& vault, std::string_view notebook_id) {
  // Has to come before the mutex is taken: notebook_lock_held locks the same mutex, and std::mutex
  // must not be locked twice by one thread.
  if (notebook_lock_held(vault, notebook_id)) return;
  HoldList& list = hold_list();
  std::lock_guard lock(list.mutex);
  list.entries.emplace_back(vault, std::string(notebook_id));
}

void release_notebook_lock(const Path& vault, std::string_view notebook_id) {
  HoldList& list = hold_list();
  std::lock_guard lock(list.mutex);
  // Holds are not counted: one release ends the hold however often it was asked for.
  std::erase_if(list.entries, [&](const auto& entry) {
    return entry.second == notebook_id && same_vault_folder(entry.first, vault);
  });
}

bool locked_with_current_notebook_key(const Path& vault, const Json& note, std::string_view notebook_id) {
  // A fresh table for each call means the notebook's record is looked up anew, so a key changed
  // since the last call is noticed.
  CurrentKeys current(vault);
  return locked_for(note, notebook_id, current.of(std::string(notebook_id)));
}

std::expected<std::optional<EncryptedNote>, std::string> seal_conflict_copy(const Path& vault, const Json& stored,
                                                                            const Json& copy) {
  auto id = note_id(stored);
  if (!id) return std::unexpected(id.error());
  SecureBytes key = crypto::random_bytes(32);
  NoteLockKeyEntry entry;
  // The stored note decides whose key is used, not the copy. The notebook comes first, then the
  // vault's universal pair; with neither, the empty answer tells the caller that nothing was
  // encrypted.
  if (const std::string* nb = locking_notebook(stored)) {
    auto made = notebook_note_lock_entry(vault, key, *id, *nb);
    if (!made) return std::unexpected(made.error());
    entry = NoteLockKeyEntry{NoteLockKind::Notebook, std::move(*made)};
  } else if (has_universal_key_pair(vault)) {
    auto made = confirmed_universal_public_key(vault, key, *id);
    if (!made) return std::unexpected(made.error());
    entry = NoteLockKeyEntry{NoteLockKind::Universal, std::move(*made)};
  } else {
    return std::optional<EncryptedNote>();
  }
  Json plain = copy;
  if (plain.is_object()) {
    // The copy takes the stored note's id, the same id its key was wrapped under above, and loses
    // its own lock members so that they do not end up inside the encrypted content.
    plain["id"] = *id;
    plain.erase("locked");
    plain.erase("lockedView");
    plain.erase("lockKind");
  }
  auto sealed = encrypt_note(vault, key, entry.kind, entry.entry, plain);
  if (!sealed) return std::unexpected(sealed.error());
  return std::optional<EncryptedNote>(std::move(*sealed));
}

void seal_locked_notebook_notes(VaultSession& vault, const std::vector<std::string>& note_ids,
                                const NotesChanged& reindex, const std::vector<const Json*>& records) {
  const Path& root = vault.vault_root;
  const std::set<std::string> locked_notebooks = read_notebook_records(root);
  CurrentKeys current(root);
  for (size_t i = 0; i < note_ids.size(); ++i) {
    const std::string& id = note_ids[i];
    // records runs parallel to note_ids and may be shorter or hold nulls: with three ids and one
    // record, the second and third notes are read from their files.
    const Json* note = i < records.size() ? records[i] : nullptr;
    std::optional<Json> read;
    if (!note) {
      auto from_file = read_note_json(root, id);
      if (!from_file) continue;
      read = std::move(*from_file);
      // Points into read, which lives until the end of this turn of the loop and so outlasts the
      // call below.
      note = &*read;
    }
    auto sealed = seal_one(vault, id, *note, locked_notebooks, current, reindex);
    if (!sealed) diag_line("[notebook-lock] " + id + ": " + sealed.error());
  }
}

}  // namespace orvik
