// The common shape of a command that works on the open vault.
#pragma once

#include <utility>

#include "commands/app_state.hpp"
#include "commands/call.hpp"
#include "util/executor.hpp"
#include "vault/session.hpp"

namespace orvik {

// Takes the open vault ("no vault is open" without one) and runs `body` on it as one task of the
// blocking pool; `body` takes the VaultSession& and answers a CommandResult.
template <typename Body>
CommandResult on_open_vault(AppState& state, Body body) {
  auto session = current_vault(state);
  if (!session) return std::unexpected(session.error());
  return run_blocking([session = std::move(*session), body = std::move(body)]() mutable -> CommandResult {
    return body(*session);
  });
}

}  // namespace orvik
