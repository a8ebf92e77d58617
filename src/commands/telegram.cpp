// Command handlers of the Telegram settings. Every command but the pull and the pairing answers
// the Telegram status object; receiving messages is not part of this program.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "commands/app_state.hpp"
#include "commands/groups.hpp"
#include "telegram/bot_lookup.hpp"
#include "telegram/telegram.hpp"
#include "util/executor.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// Gathers what the status needs to know about the application: whether an engine is in the sync
// slot and where the open vault lies. Missing pieces are no error. Without an AppState the default
// place is returned, and without an open vault `vault` keeps its default.
TelegramPlace telegram_place(AppHandle& app) {
  TelegramPlace place;
  auto state = app.state().get<AppState>();
  if (!state) return place;
  {
    // The inner block ends the lock before current_vault is called, so the sync mutex is not held
    // while the vault is looked up.
    std::lock_guard lock(state->sync_mutex);
    place.synced = state->sync != nullptr;
  }
  if (auto vault = current_vault(*state)) place.vault = (*vault)->vault_root;
  return place;
}

// Looks the clipper state up on each call and fails when it has not been registered, so handlers
// must check the result before they dereference it. The shared pointer keeps the state alive for
// the rest of the handler.
std::expected<std::shared_ptr<ClipperState>, std::string> clipper_of(CommandCall& call) {
  auto clipper = call.app().state().get<ClipperState>();
  if (!clipper) return std::unexpected(std::string("the clipper is not ready"));
  return clipper;
}

// Handlers that change a setting call this last, so the page gets the status as it is after the
// change and need not ask again.
CommandResult status_of(CommandCall& call, const ClipperState& clipper) {
  return telegram_status_object(clipper, telegram_place(call.app()));
}

CommandResult telegram_status_command(CommandCall& call) {
  auto clipper = clipper_of(call);
  if (!clipper) return std::unexpected(clipper.error());
  return status_of(call, **clipper);
}

// The bot is looked up before anything else, so a token the service refuses changes nothing.
CommandResult telegram_set_token_command(CommandCall& call) {
  auto args = call.decode(arg<std::string>("token"));
  if (!args) return std::unexpected(args.error());
  const std::string token = std::move(std::get<0>(*args));
  // The lambda borrows `token` by reference, which is possible because run_blocking returns only
  // with the task's result. The lookup goes to the pool because it waits on the network.
  auto bot = run_blocking([&token] { return TelegramBotLookup().look_up(token); });
  if (!bot) return std::unexpected(bot.error());
  auto clipper = clipper_of(call);
  if (!clipper) return std::unexpected(clipper.error());
  // The token is stored together with the bot that the lookup returned for it, so the two belong
  // to each other.
  store_telegram_token(**clipper, token, *bot);
  return status_of(call, **clipper);
}

// The switch is written to the settings in the clipper's data folder. The answer is the status
// taken afterwards, whatever the write returned.
CommandResult telegram_receive_command(CommandCall& call) {
  auto args = call.decode(arg<bool>("on"));
  if (!args) return std::unexpected(args.error());
  auto clipper = clipper_of(call);
  if (!clipper) return std::unexpected(clipper.error());
  (void)write_clipper_setting((*clipper)->data_dir, "telegramReceive", std::get<0>(*args));
  return status_of(call, **clipper);
}

// The notebook may be null, which is stored as an empty string; null and "" therefore end up as
// the same setting.
CommandResult telegram_set_notebook_command(CommandCall& call) {
  auto args = call.decode(arg<std::optional<std::string>>("notebook"));
  if (!args) return std::unexpected(args.error());
  auto clipper = clipper_of(call);
  if (!clipper) return std::unexpected(clipper.error());
  (void)write_clipper_setting((*clipper)->data_dir, "telegramNotebook", std::get<0>(*args).value_or(""));
  return status_of(call, **clipper);
}

// Takes no arguments. The status is read after the unlinking, so it describes the unlinked state.
CommandResult telegram_unlink_command(CommandCall& call) {
  auto clipper = clipper_of(call);
  if (!clipper) return std::unexpected(clipper.error());
  unlink_telegram(**clipper);
  return status_of(call, **clipper);
}

// Serves both telegram_pair and telegram_pull. It decodes nothing, so the answer is this message
// whatever arguments come with the call.
CommandResult telegram_not_received_command(CommandCall&) {
  return std::unexpected(std::string("receiving Telegram messages is not part of this program"));
}

}  // namespace

std::span<const CommandBinding> telegram_commands() {
  // Both commands that depend on receiving stay bound, so a page that calls them gets the
  // explaining message from the handler. The static vector keeps the returned span valid.
  static const std::vector<CommandBinding> bindings = {
      {"telegram_status", telegram_status_command},
      {"telegram_set_token", telegram_set_token_command},
      {"telegram_pair", telegram_not_received_command},
      {"telegram_receive", telegram_receive_command},
      {"telegram_set_notebook", telegram_set_notebook_command},
      {"telegram_unlink", telegram_unlink_command},
      {"telegram_pull", telegram_not_received_command},
  };
  return bindings;
}

}  // namespace orvik
