// Command handlers of the clipper, share inbox and Telegram.
#include "commands/groups.hpp"

#include <vector>

#include "clipper/clipper_state.hpp"
#include "clipper/converter.hpp"
#include "clipper/inbox.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

CommandResult clipper_status_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"));
  if (!args) return std::unexpected(args.error());
  ClipperState& c = *std::get<0>(*args);
  OrderedJson out = OrderedJson::object();
  {
    std::lock_guard lock(c.server_mutex);
    out["running"] = c.server_running;
    out["port"] = c.server_port;
  }
  out["configPath"] = clipper_settings_path(c.data_dir).string();
  const Json settings = read_clipper_settings(c.data_dir);
  auto notebook = settings.find("notebook");
  out["notebook"] = notebook == settings.end() ? OrderedJson(nullptr) : OrderedJson(*notebook);
  out["queued"] = list_clipper_inbox(c.data_dir).size();
  OrderedJson log = OrderedJson::array();
  for (const ClipHistoryEntry& entry : clipper_history(c)) {
    OrderedJson item = OrderedJson::object();
    item["at"] = entry.at;
    item["kind"] = entry.kind;
    item["text"] = entry.text;
    log.push_back(std::move(item));
  }
  out["log"] = std::move(log);
  return out;
}

// A pass may wait for the converter for half a minute per record: it runs on the blocking pool,
// never on a thread of the command executor.
CommandResult clipper_retry_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"));
  if (!args) return std::unexpected(args.error());
  std::shared_ptr<ClipperState> c = std::get<0>(*args);
  AppHandle* app = &call.app();
  auto processed = run_blocking([app, c] { return process_clipper_inbox(*app, *c); });
  if (!processed) return std::unexpected(processed.error());
  OrderedJson out = OrderedJson::object();
  out["processed"] = *processed;
  out["queued"] = list_clipper_inbox(c->data_dir).size();
  return out;
}

// The notebook clips go to when a record names none; null forgets it. Like every write of the
// clipper's settings, a failed write is not the caller's concern.
CommandResult clipper_set_notebook_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"), arg<std::optional<std::string>>("notebook"));
  if (!args) return std::unexpected(args.error());
  auto& [c, notebook] = *args;
  if (notebook) {
    (void)write_clipper_setting(c->data_dir, "notebook", *notebook);
  } else {
    (void)remove_clipper_setting(c->data_dir, "notebook");
  }
  return nullptr;
}

// The converter page's answer to one request.
CommandResult clipper_convert_done_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"), arg<uint64_t>("id"), optional_arg<Json>("doc"),
                          optional_arg<std::string>("error"));
  if (!args) return std::unexpected(args.error());
  auto& [c, id, doc, error] = *args;
  clipper_convert_done(*c, id, std::move(doc), std::move(error));
  return nullptr;
}

}  // namespace

std::span<const CommandBinding> clipper_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"clipper_status", clipper_status_command},
      {"clipper_retry", clipper_retry_command},
      {"clipper_set_notebook", clipper_set_notebook_command},
      {"clipper_convert_done", clipper_convert_done_command},
  };
  return bindings;
}

}  // namespace orvik
