// Command handlers of the clipper, share inbox and Telegram.
#include "commands/groups.hpp"

#include <chrono>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "clipper/converter.hpp"
#include "clipper/inbox.hpp"
#include "commands/app_state.hpp"
#include "share/share_items.hpp"
#include "share/share_save.hpp"
#include "util/clock.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

// The answer is put together from four sources: the server fields in ClipperState, the settings
// file, the inbox listing and the clip history. They are read one after another, so the answer is
// not a single snapshot; a clip arriving in between can show up in one part and not in another.
CommandResult clipper_status_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"));
  if (!args) return std::unexpected(args.error());
  ClipperState& c = *std::get<0>(*args);
  OrderedJson out = OrderedJson::object();
  {
    // The inner block ends the lock after the two server fields are copied. The settings and inbox
    // reads below therefore do not hold up other users of server_mutex.
    std::lock_guard lock(c.server_mutex);
    out["running"] = c.server_running;
    out["port"] = c.server_port;
  }
  out["configPath"] = clipper_settings_path(c.data_dir).string();
  const Json settings = read_clipper_settings(c.data_dir);
  auto notebook = settings.find("notebook");
  // A settings file without the key answers null, the same value clipper_set_notebook takes to
  // forget the notebook. The page can then treat both alike.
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
  // The lambda carries the application as a plain pointer but the clipper state as a shared
  // pointer, so the state stays alive for as long as the pass holds it.
  AppHandle* app = &call.app();
  auto processed = run_blocking([app, c] { return process_clipper_inbox(*app, *c); });
  if (!processed) return std::unexpected(processed.error());
  OrderedJson out = OrderedJson::object();
  out["processed"] = *processed;
  // The inbox is listed again after the pass, so the number covers records that the pass left
  // behind as well as any that came in while it ran.
  out["queued"] = list_clipper_inbox(c->data_dir).size();
  return out;
}

// The notebook clips go to when a record names none; null forgets it. Like every write of the
// clipper's settings, a failed write is not the caller's concern.
CommandResult clipper_set_notebook_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"), arg<std::optional<std::string>>("notebook"));
  if (!args) return std::unexpected(args.error());
  auto& [c, notebook] = *args;
  // Only null forgets the notebook. An empty string is a present value and is written like any
  // other name.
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
  // Both optionals go on as they arrived, moved out of the decoded arguments. Telling a document
  // from an error, and finding the request that the id belongs to, is left to
  // clipper_convert_done.
  clipper_convert_done(*c, id, std::move(doc), std::move(error));
  return nullptr;
}

// ---- The share inbox ----

CommandResult share_pending_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  AppState& state = *std::get<0>(*args);
  // A closed vault is no error here, unlike in the note commands: it becomes a flag for the
  // listing, so shares can be listed before a vault is open.
  const bool vault_open = current_vault(state).has_value();
  // The local shared pointer keeps the clipper state alive while the listing works with the raw
  // pointer taken from it.
  auto clipper = call.app().state().get<ClipperState>();
  // The clock is handed over as a function, so the listing decides when to read the time.
  return share_pending_listing(state.data_dir, vault_open, clipper.get(), [] { return now_ms(); });
}

// Saving reads files, downloads pictures and waits for the converter: on the blocking pool.
CommandResult share_save_command(CommandCall& call) {
  auto args = call.decode(arg<std::string>("id"), optional_arg<std::string>("title"),
                          optional_arg<std::string>("notebook"), optional_arg<std::vector<std::string>>("tags"),
                          optional_arg<std::string>("mode"));
  if (!args) return std::unexpected(args.error());
  auto& [id, title, notebook, tags, mode] = *args;
  AppHandle* app = &call.app();
  std::shared_ptr<ClipperState> clipper = app->state().get<ClipperState>();
  // ShareChoices is filled by position. Three of the four values are optional strings, so swapping
  // title, notebook or mode here, or reordering the members, would still compile and mix them up.
  ShareChoices choices{std::move(title), std::move(notebook), std::move(tags), std::move(mode)};
  // The task owns its id and choices and holds the clipper state by shared pointer. The result of
  // save_shared_item is returned as it is, error included.
  return run_blocking([app, clipper, id = std::move(id), choices = std::move(choices)] {
    return save_shared_item(*app, clipper.get(), id, choices);
  });
}

CommandResult share_page_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  // The current time is passed in rather than read inside, so the state is judged against the
  // moment of this call. Nothing goes to the blocking pool here.
  return share_page_state(state->data_dir, id, now_ms());
}

CommandResult share_load_page_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  auto loaded = share_load_page(state->data_dir, id, now_ms());
  if (!loaded) return std::unexpected(loaded.error());
  // Success carries no data. The page learns how the load stands from share_page, which answers
  // with share_page_state for the same id.
  return nullptr;
}

// Works from the data folder and the id alone, so it needs neither an open vault nor the clipper
// state.
CommandResult share_discard_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  auto discarded = share_discard(state->data_dir, id);
  if (!discarded) return std::unexpected(discarded.error());
  return nullptr;
}

CommandResult share_temp_file_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("name"), arg<std::string>("text"));
  if (!args) return std::unexpected(args.error());
  auto& [state, name, text] = *args;
  // The folder is worked out before the task starts, so the lambda carries a path of its own and
  // does not have to keep AppState.
  const Path folder = state->cache_dir / "share";
  auto written = run_blocking([folder, name = std::move(name), text = std::move(text)] {
    return write_share_temp_file(folder, name, text, std::chrono::system_clock::now());
  });
  if (!written) return std::unexpected(written.error());
  // The page gets back the value the writer returned, not the name it sent.
  return OrderedJson(*written);
}

}  // namespace

// The vector is built on the first call and lives until the program ends, which keeps the returned
// span valid. Each name must also stand in the table of dispatch.cpp, since a binding without an
// arm there is not reachable. No telegram command is bound here.
std::span<const CommandBinding> clipper_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"clipper_status", clipper_status_command},
      {"clipper_retry", clipper_retry_command},
      {"clipper_set_notebook", clipper_set_notebook_command},
      {"clipper_convert_done", clipper_convert_done_command},
      {"share_pending", share_pending_command},
      {"share_save", share_save_command},
      {"share_page", share_page_command},
      {"share_load_page", share_load_page_command},
      {"share_discard", share_discard_command},
      {"share_temp_file", share_temp_file_command},
  };
  return bindings;
}

}  // namespace orvik
