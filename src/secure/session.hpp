// The encrypted-notebook session: the process-wide record of the encrypted notebooks opened with
// their passwords, bound to one vault, under its own mutex, lapsing 330 seconds after its last
// touch on the uptime clock (which stands still while the computer sleeps). Nothing ends it by
// timer: a stale session lies in memory until the next operation looks at it and closes it.
//
// Every operation on an encrypted notebook goes through `access_secure_notebook`: it holds the
// session's mutex for the whole operation, ends a stale session or one of another vault, answers
// "SECURE_LOCKED:<notebook id>" when the notebook is not open, and brings the opened notebook up to
// date with its folder before the operation runs.
//
// Lock order: the session's mutex, then the blob owner map's, then (after releasing it) the
// memory-blob map's. Keys and decrypted notes are wiped when an opened notebook is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

// How long an unlock session lives after its last touch.
inline constexpr int64_t kUnlockSessionMs = 330'000;

// The clock of both unlock sessions' lifetimes (this one and the note-lock session) and of the key
// archive's back-off; the uptime clock unless a test set another. Pass nullptr to go back to the
// uptime clock. The clock must outlive its use.
void set_unlock_clock(const Clock* clock);
const Clock& unlock_clock();

// Whether two vault folders are the same path, compared component by component.
bool same_vault_folder(const Path& a, const Path& b);

// A file's modification time (whole seconds and nanoseconds) and size: a file replaced by a whole
// new file (the only way files of a notebook change) gets another stamp.
struct FileStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file (a symbolic link followed); nothing when it does not stat.
std::optional<FileStamp> secure_file_stamp(const Path& path);

// One opened encrypted notebook: its key and the decrypted picture of its folder. Dropping it
// wipes the key and every string of its notes and tags.
struct OpenedNotebook {
  SecureBytes key;                                        // the notebook key (32 bytes)
  std::vector<Json> tags;                                 // the last tag list that read well
  std::optional<FileStamp> tags_stamp;                    // stamp of tags.json when `tags` was read
  bool tags_unreadable = false;                           // tags.json missing or not read; no tag changes
  std::map<std::string, Json, std::less<>> notes;         // note id -> decrypted note
  std::map<std::string, FileStamp, std::less<>> stamps;   // note id -> stamp when last read
  std::set<std::string, std::less<>> unreadable;          // note files that failed at their last reading
  bool complete = false;                                  // the last listing read every entry of notes/

  OpenedNotebook() = default;
  explicit OpenedNotebook(SecureBytes notebook_key) : key(std::move(notebook_key)) {}
  ~OpenedNotebook();
  OpenedNotebook(OpenedNotebook&&) = default;
  OpenedNotebook& operator=(OpenedNotebook&&) = default;

  // Puts the note under the id, wiping the note it replaces.
  void put_note(std::string_view id, Json note);
  // Drops the note of the id (wiped), if any.
  void drop_note(std::string_view id);
  // Replaces the tag list, wiping the old one.
  void set_tags(std::vector<Json> list);
};

struct SecureSession {
  Path vault;
  int64_t last_touch = 0;
  std::map<std::string, OpenedNotebook, std::less<>> notebooks;  // notebook id -> opened notebook
};

// Runs `fn` on the session slot (empty when no session exists) under the session's mutex. `fn` may
// take the blob owner map's and memory-blob map's mutexes, no other.
void with_secure_session(const std::function<void(std::optional<SecureSession>&)>& fn);

// Whether the session is 330 seconds or more past its last touch (a clock that reads earlier than
// the last touch counts as fresh).
bool secure_session_expired(const SecureSession& session, int64_t now);

// Ends a session: wipes every opened notebook (key, notes, tags), withdraws the notebooks as owners
// from the blob owner map and removes from memory the names no owner is left for.
void close_secure_session(SecureSession session);

// The opened notebook of that id in the session, or nullptr. The caller holds the session's mutex.
OpenedNotebook* unlocked_secure_notebook(std::optional<SecureSession>& session, std::string_view notebook_id);

// Under the session's mutex: closes a session that lapsed or belongs to another vault; otherwise
// renews it. `fn` then gets the live session of `vault` (nullptr when there is none).
void with_live_secure_session(const Path& vault, const std::function<void(SecureSession*)>& fn);

// The live session of `vault` in the slot, renewed; a stale session or one of another vault is
// closed and an empty one started. The caller holds the session's mutex (`with_secure_session`).
SecureSession& ensure_secure_session(std::optional<SecureSession>& slot, const Path& vault);

// "SECURE_LOCKED:<notebook id>", the answer the page recognises to ask for a notebook's password.
std::string secure_locked_text(std::string_view notebook_id);

// The access sequence: under the session's mutex, with the session live for `vault` (a stale one is
// closed) and renewed, and the notebook open in it and refreshed from its folder, runs `fn` on it.
// Answers false, having run nothing, when the notebook is not open.
bool access_secure_notebook(const Path& vault, std::string_view notebook_id,
                            const std::function<void(OpenedNotebook&)>& fn);

// `access_secure_notebook` for an operation with an answer; "SECURE_LOCKED:<notebook id>" when the
// notebook is not open.
template <typename T>
std::expected<T, std::string> with_opened_notebook(
    const Path& vault, std::string_view notebook_id,
    const std::function<std::expected<T, std::string>(OpenedNotebook&)>& fn) {
  std::optional<std::expected<T, std::string>> out;
  if (!access_secure_notebook(vault, notebook_id, [&](OpenedNotebook& notebook) { out.emplace(fn(notebook)); })) {
    return std::unexpected(secure_locked_text(notebook_id));
  }
  return std::move(*out);
}

}  // namespace orvik
