#include "notelock/notebook_key.hpp"

namespace orvik {

// No universal key pair can be unlocked before the unlock session lands, so no notebook key
// unwraps.
std::optional<SecureBytes> unlock_notebook_key(VaultSession&, std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace orvik
