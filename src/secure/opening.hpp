// Opening an encrypted notebook with its password. Its `notebook.json` is a key file (the format of
// crypto/key_file.hpp) holding the notebook's 32-byte key under the notebook password.
//
// No command of the program opens, creates or locks an encrypted notebook; this is the opening step
// those commands would call, used by the test tools.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vault/paths.hpp"

namespace orvik {

// Reads the notebook key from `notebook.json` with the password (the derivation runs before any
// lock is taken), starts the encrypted-notebook session for the vault when there is none (a stale
// one or one of another vault is closed first), puts the notebook in it (a notebook opened before is
// replaced) and refreshes it once. Errors: "encrypted notebook not found", "reading <path>: ...",
// "parsing <path>: ...", and the key file's own ("wrong password", ...).
std::expected<void, std::string> unlock_secure_notebook(const Path& vault, std::string_view notebook_id,
                                                        std::string_view password);

}  // namespace orvik
