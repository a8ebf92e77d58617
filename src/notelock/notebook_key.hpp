// What the organising commands need of the note-lock component: the kind of a record's lock and
// whether a locked notebook's key can be had right now.
//
// `lock_kind` is complete. `unlock_notebook_key` is a stand-in until the note-lock component
// lands: no universal key pair can be unlocked yet, so it never finds a key, and locked notebooks
// list as closed. Thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "notelock/note_lock.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {

struct VaultSession;

// The kind of a note's or notebook's `locked` object: Legacy when its `v` is 1, else by its `kind`
// text ("own", "universal", "notebook"); nothing when there is no `locked` object or its kind is
// unknown.
std::optional<NoteLockKind> lock_kind(const Json& record);

// The notebook's 32-byte key when the universal key pairs unlocked in this process unwrap it now
// (the lock entry is named by its public-key fingerprint); nothing otherwise. The caller wipes the
// key by dropping it. Takes the note-lock session's mutex inside.
std::optional<SecureBytes> unlock_notebook_key(VaultSession& session, std::string_view notebook_id,
                                               std::string_view fingerprint);

}  // namespace orvik
