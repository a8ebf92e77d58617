// Command handlers of the merge and conflicts.
#include "commands/groups.hpp"

#include <vector>

#include "commands/app_state.hpp"
#include "commands/on_vault.hpp"
#include "merge/conflicts.hpp"
#include "merge/fingerprints.hpp"
#include "merge/merge_notes.hpp"
#include "merge/resolve.hpp"
#include "util/executor.hpp"
#include "util/secure_buffer.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// `expected` of a merge: note ids to fingerprint texts.
struct ExpectedFingerprints {
  Json map = Json::object();
};

}  // namespace

template <>
struct JsonDecoder<ExpectedFingerprints> {
  static std::expected<ExpectedFingerprints, std::string> decode(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "a map"));
    for (const auto& item : value) {
      if (!item.is_string()) return std::unexpected(invalid_type_text(item, "a string"));
    }
    return ExpectedFingerprints{value};
  }
};

namespace {

CommandResult notes_fingerprints_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, ids = std::move(ids)] { return notes_fingerprints(vault->vault_root, ids); });
}

// Needs no vault and reads no file: a lookup in the outcome list.
CommandResult notes_merge_outcome_command(CommandCall& call) {
  auto args = call.decode(arg<std::string>("op"));
  if (!args) return std::unexpected(args.error());
  return merge_outcome_answer(merge_outcomes(), std::get<0>(*args));
}

CommandResult notes_merge_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"),
                          arg<ExpectedFingerprints>("expected"), arg<std::string>("untitled"),
                          optional_arg<std::string>("op"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids, expected, untitled, op] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  MergeRequest request{std::move(ids), std::move(expected.map), std::move(untitled), op.value_or("")};
  std::string signature = merge_signature((*vault)->vault_root, request);
  if (!request.op.empty()) {
    // The lookup and the recording of "running" form one critical section, so two requests with
    // one operation number never both start a merge.
    MergeOutcomes& list = merge_outcomes();
    MutexLock lock(list.mutex);
    if (const MergeOutcome* entry = find_merge_outcome(list, request.op)) {
      if (entry->signature != signature) return std::unexpected("this operation number was used for a different merge");
      switch (entry->state) {
        case MergeState::running: return std::unexpected("this merge is already running");
        case MergeState::done: return entry->result;
        case MergeState::refused: return std::unexpected(entry->error);
      }
    }
    MergeOutcome running;
    running.state = MergeState::running;
    record_merge_outcome(list, request.op, signature, std::move(running));
  }
  // A task that fails unexpectedly answers "task aborted: <reason>" and leaves the entry "running".
  return run_blocking([vault = *vault, request = std::move(request)] { return merge_notes(*vault, request); });
}

CommandResult conflicts_list(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult { return list_conflicts(vault.vault_root); });
}

CommandResult conflicts_detail(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult { return conflict_details(vault.vault_root); });
}

CommandResult conflicts_tidy(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    auto settled = tidy_conflicts(vault.vault_root);
    if (!settled) return std::unexpected(settled.error());
    return *settled;
  });
}

// Settles one note copy by the side chosen. The password is moved into a wiping buffer at once and
// the decoded text wiped; both are gone when the call ends, whatever its outcome.
CommandResult conflict_resolve(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("path"), arg<bool>("take"),
                          optional_arg<std::string>("password"), optional_arg<bool>("allowLost"));
  if (!args) return std::unexpected(args.error());
  auto& [state, path, take, password, allow_lost] = *args;
  std::optional<SecureBytes> secret;
  if (password) {
    if (!password->empty()) secret.emplace(*password);
    secure_wipe(password->data(), password->size());
  }
  // The body finishes before the handler returns, so it may use the buffer in place.
  return on_open_vault(*state, [&path, take, &secret, allow = allow_lost.value_or(false)](
                                   VaultSession& vault) -> CommandResult {
    auto answer = resolve_conflict(vault, path, take, secret ? &*secret : nullptr, allow);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  });
}

}  // namespace

std::span<const CommandBinding> merge_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"notes_fingerprints", notes_fingerprints_command},
      {"notes_merge", notes_merge_command},
      {"notes_merge_outcome", notes_merge_outcome_command},
      {"conflicts_list", conflicts_list},
      {"conflicts_detail", conflicts_detail},
      {"conflicts_tidy", conflicts_tidy},
      {"conflict_resolve", conflict_resolve},
  };
  return bindings;
}

}  // namespace orvik
