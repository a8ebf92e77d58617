// What the notebook listing needs of the note-lock component: whether a locked notebook's key can
// be had right now.
//
// A stand-in until the note-lock component's unlock session lands: no universal key pair can be
// unlocked yet, so no notebook key is ever found and locked notebooks list as closed. Thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "util/secure_buffer.hpp"

namespace orvik {

struct VaultSession;

// The notebook's 32-byte key when the universal key pairs unlocked in this process unwrap it now
// (the lock entry is named by its public-key fingerprint); nothing otherwise. The caller wipes the
// key by dropping it. Takes the note-lock session's mutex inside.
std::optional<SecureBytes> unlock_notebook_key(VaultSession& session, std::string_view notebook_id,
                                               std::string_view fingerprint);

}  // namespace orvik
