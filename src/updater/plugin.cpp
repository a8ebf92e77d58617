/*
 * Serves the updater commands of a page: check, download, install and download_and_install.
 * updater_command picks the handler by name and runs it on the blocking pool; the handler answers
 * through the message's responder, on success or failure. State between commands lives in the
 * window's resource table: check stores an Update and returns its id, download uses that id and
 * stores the verified bytes under a second one, and install needs both. download_and_install goes
 * from the Update to the installed bundle without storing the bytes.
 */
#include "updater/plugin.hpp"
#include "shell/resource_ids.hpp"

#include <memory>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "updater/check.hpp"
#include "updater/config.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "util/executor.hpp"
#include "util/json_types.hpp"

namespace orvik::updater {
namespace {

using Call = std::shared_ptr<InvokeMessage>;

// A body that is not JSON counts as an empty object, so the command fails later with a missing-key
// text. The reference points into the message or to the static object, so the message must stay
// alive while it is used.
const Json& args_of(const InvokeMessage& message) {
  static const Json kEmpty = Json::object();
  const Json* args = std::get_if<Json>(&message.body);
  return args ? *args : kEmpty;
}

// Arguments that are not an object are treated like a missing key; a value that does not fit an
// unsigned 32-bit number gets the type error instead.
std::expected<uint32_t, std::string> rid_arg(const Json& args, const char* key, std::string_view command) {
  const Json* value = args.is_object() ? json_member(args, key) : nullptr;
  if (!value) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                                 key, command, command, key));
  auto id = u32_of(*value);
  if (!id) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                                       invalid_type_text(*value, "u32")));
  }
  return *id;
}

std::expected<uint32_t, std::string> channel_arg(const Json& args, std::string_view command) {
  const Json* value = args.is_object() ? json_member(args, "onEvent") : nullptr;
  if (!value) {
    return std::unexpected(fmt::format(
        "invalid args `onEvent` for command `{}`: command {} missing required key onEvent", command, command));
  }
  auto id = channel_id_of(*value);
  if (!id) return std::unexpected(fmt::format("invalid args `onEvent` for command `{}`: expected a channel", command));
  return *id;
}

// Turns a missing UpdaterState into an error text for the page, so the check handler can go on
// without testing for null.
std::expected<std::shared_ptr<UpdaterState>, std::string> state_of(const InvokeMessage& message) {
  auto state = message.app->state().get<UpdaterState>();
  if (!state) {
    return std::unexpected(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        message.command));
  }
  return state;
}

void plugin_run_check(const Call& call) {
  auto state = state_of(*call);
  if (!state) return call->responder.reject(state.error());
  auto request = read_check_args(args_of(*call));
  if (!request) return call->responder.reject(updater_error_to_text(request.error()));
  const CheckEnvironment env = this_environment(call->app->context().version);
  auto found = check_for_update(**state, env, *request);
  if (!found) return call->responder.reject(updater_error_to_text(found.error()));
  // No update available is a successful answer of null, not a rejection.
  if (!*found) return call->responder.resolve(nullptr);
  auto update = std::make_shared<Update>(std::move(**found));
  auto table = call->app->resources(call->window_label);
  // The update is stored before its metadata is built because the metadata carries the id.
  const uint32_t rid = table->add(update);
  auto metadata = update_metadata(rid, *update);
  // Without metadata the page never learns the id, so the entry is closed again here; otherwise it
  // would stay in the table with nobody able to name it.
  if (!metadata) {
    (void)table->close(rid);
    return call->responder.reject(updater_error_to_text(metadata.error()));
  }
  call->responder.resolve(std::move(*metadata));
}

// Checks all arguments before looking up the update, so a malformed call fails before any transfer
// starts.
void run_download(const Call& call) {
  const Json& args = args_of(*call);
  auto rid = rid_arg(args, "rid", "download");
  if (!rid) return call->responder.reject(rid.error());
  auto channel_id = channel_arg(args, "download");
  if (!channel_id) return call->responder.reject(channel_id.error());
  auto request = read_download_args(args, "download");
  if (!request) return call->responder.reject(updater_error_to_text(request.error()));
  auto table = call->app->resources(call->window_label);
  auto update = table->get<Update>(*rid);
  if (!update) return call->responder.reject(update.error());
  // The download works from its own copy of the Update, apart from the object held in the table.
  const Update copy = **update;
  const Channel channel(*call->app, call->window_label, *channel_id);
  // Progress events go to the page's channel while this call is still running; the final answer
  // comes separately through the responder.
  auto bytes = download_verified(copy, *request, [&channel](const OrderedJson& event) { channel.send(event); });
  if (!bytes) return call->responder.reject(updater_error_to_text(bytes.error()));
  // Only bytes that passed verification reach the table. The page receives their id, not the
  // bytes, and hands it back to install as bytesRid.
  const uint32_t bytes_rid = table->add(std::make_shared<DownloadedBytes>(DownloadedBytes{std::move(*bytes)}));
  call->responder.resolve(bytes_rid);
}

// `restartAfterInstall` is accepted and changes nothing: the page relaunches the program itself.
std::optional<std::string> restart_flag_error(const Json& args, std::string_view command) {
  const Json* flag = args.is_object() ? json_member(args, "restartAfterInstall") : nullptr;
  // Absent, null, true and false all pass; anything else is rejected, a number or the text "true"
  // included.
  if (flag && !flag->is_null() && !flag->is_boolean()) {
    return fmt::format("invalid args `restartAfterInstall` for command `{}`: {}", command,
                       invalid_type_text(*flag, "a boolean"));
  }
  return std::nullopt;
}

// Needs the ids from an earlier check and download of the same window, since both are looked up in
// that window's table.
void run_install(const Call& call) {
  const Json& args = args_of(*call);
  auto update_rid = rid_arg(args, "updateRid", "install");
  if (!update_rid) return call->responder.reject(update_rid.error());
  auto bytes_rid = rid_arg(args, "bytesRid", "install");
  if (!bytes_rid) return call->responder.reject(bytes_rid.error());
  if (auto bad = restart_flag_error(args, "install")) return call->responder.reject(*bad);
  auto table = call->app->resources(call->window_label);
  auto update = table->get<Update>(*update_rid);
  if (!update) return call->responder.reject(update.error());
  auto bytes = table->get<DownloadedBytes>(*bytes_rid);
  if (!bytes) return call->responder.reject(bytes.error());
  // Nothing is downloaded or verified in this handler; it relies on the verification done before
  // the bytes were stored.
  auto installed = install_update(**update, (*bytes)->bytes);
  if (!installed) return call->responder.reject(updater_error_to_text(installed.error()));
  // Freed only now: a failed install leaves both ids usable for another attempt.
  (void)table->take<DownloadedBytes>(*bytes_rid);
  call->responder.resolve(nullptr);
}

// Does both steps in one command. The bytes stay local to this call, so a failed install means
// downloading again, unlike separate download and install commands.
void run_download_and_install(const Call& call) {
  const Json& args = args_of(*call);
  auto rid = rid_arg(args, "rid", "download_and_install");
  if (!rid) return call->responder.reject(rid.error());
  auto channel_id = channel_arg(args, "download_and_install");
  if (!channel_id) return call->responder.reject(channel_id.error());
  auto request = read_download_args(args, "download_and_install");
  if (!request) return call->responder.reject(updater_error_to_text(request.error()));
  // Checked before the transfer, so a bad flag does not cost a whole download.
  if (auto bad = restart_flag_error(args, "download_and_install")) return call->responder.reject(*bad);
  auto update = call->app->resources(call->window_label)->get<Update>(*rid);
  if (!update) return call->responder.reject(update.error());
  const Update copy = **update;
  const Channel channel(*call->app, call->window_label, *channel_id);
  auto bytes = download_verified(copy, *request, [&channel](const OrderedJson& event) { channel.send(event); });
  if (!bytes) return call->responder.reject(updater_error_to_text(bytes.error()));
  // Reached only with verified bytes, and given the same copy of the Update that the download
  // used.
  auto installed = install_update(copy, *bytes);
  if (!installed) return call->responder.reject(updater_error_to_text(installed.error()));
  call->responder.resolve(nullptr);
}

}  // namespace

// Returns whether the command is one of the four, not whether it succeeded; the outcome reaches
// the page later through the responder.
bool updater_command(InvokeMessage&& message) {
  void (*body)(const Call&) = nullptr;
  if (message.command == "check") body = plugin_run_check;
  else if (message.command == "download") body = run_download;
  else if (message.command == "install") body = run_install;
  else if (message.command == "download_and_install") body = run_download_and_install;
  // Leaves before the message is moved from, so after false the caller still has it intact.
  if (!body) return false;
  // The shared pointer keeps the message alive for the queued job after this function has
  // returned.
  auto call = std::make_shared<InvokeMessage>(std::move(message));
  // Network waits (and installs) hold their thread for long: the growing pool, not the command workers.
  blocking_pool().submit([call, body] { body(call); });
  return true;
}

}  // namespace orvik::updater
