// Command handlers of the notes and organisation.
#include "commands/groups.hpp"

#include <vector>

#include "app_state.hpp"
#include "notes/note_create.hpp"
#include "notes/note_read.hpp"
#include "notes/note_standing.hpp"
#include "notes/note_versions.hpp"
#include "util/executor.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

// ---- One note: read, save, create, standing, versions ----

// Every note command works on the open vault, taken before any work goes to the blocking pool.
template <typename... Specs>
auto decode_with_vault(CommandCall& call, const Specs&... specs)
    -> std::expected<std::tuple<std::shared_ptr<VaultSession>, typename Specs::value_type...>, std::string> {
  auto args = call.decode(state_arg<AppState>("state"), specs...);
  if (!args) return std::unexpected(args.error());
  auto vault = current_vault(*std::get<0>(*args));
  if (!vault) return std::unexpected(vault.error());
  return std::apply([&](auto&&, auto&&... rest) { return std::make_tuple(*vault, std::move(rest)...); },
                    std::move(*args));
}

CommandResult to_answer(std::expected<Json, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return OrderedJson(std::move(*result));
}

CommandResult to_null_answer(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return OrderedJson(nullptr);
}

CommandResult note_get(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  return to_answer(run_blocking([vault, id] { return get_note(*vault, id); }));
}

CommandResult note_save(CommandCall& call) {
  auto args = decode_with_vault(call, arg<Json>("note"));
  if (!args) return std::unexpected(args.error());
  auto [vault, note] = std::move(*args);
  return to_answer(
      run_blocking([vault, note = std::move(note)]() mutable { return save_note(*vault, std::move(note)); }));
}

CommandResult note_create(CommandCall& call) {
  auto args = decode_with_vault(call, optional_arg<std::string>("notebook"));
  if (!args) return std::unexpected(args.error());
  auto [vault, notebook] = std::move(*args);
  return to_answer(run_blocking([vault, notebook] { return create_note(*vault, notebook); }));
}

CommandResult note_pin(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"), arg<bool>("pinned"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id, pinned] = std::move(*args);
  return to_null_answer(run_blocking([vault, id, pinned] { return pin_note(*vault, id, pinned); }));
}

CommandResult note_trash(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  return to_null_answer(run_blocking([vault, id] { return set_note_trashed(*vault, id, true); }));
}

CommandResult note_restore(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  return to_null_answer(run_blocking([vault, id] { return set_note_trashed(*vault, id, false); }));
}

CommandResult note_trash_receipt(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  auto receipt = run_blocking([vault, id] { return trash_note_with_receipt(*vault, id); });
  if (!receipt) return std::unexpected(receipt.error());
  return trash_receipt_json(*receipt);
}

CommandResult note_history(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  auto versions = run_blocking([vault, id] { return list_note_versions(vault->vault_root, id); });
  if (!versions) return std::unexpected(versions.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : *versions) out.push_back(version_entry_json(entry));
  return out;
}

CommandResult note_version(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"), arg<int64_t>("at"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id, at] = std::move(*args);
  return to_answer(run_blocking([vault, id, at] { return read_version(vault->vault_root, id, at); }));
}

CommandResult note_restore_version(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"), arg<int64_t>("at"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id, at] = std::move(*args);
  return to_answer(run_blocking([vault, id, at] { return restore_version(*vault, id, at); }));
}

}  // namespace

std::span<const CommandBinding> notes_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      // One note: read, save, create, standing, versions.
      {"note_get", note_get},
      {"note_save", note_save},
      {"note_create", note_create},
      {"note_pin", note_pin},
      {"note_trash", note_trash},
      {"note_trash_receipt", note_trash_receipt},
      {"note_restore", note_restore},
      {"note_history", note_history},
      {"note_version", note_version},
      {"note_restore_version", note_restore_version},
  };
  return bindings;
}

}  // namespace orvik
