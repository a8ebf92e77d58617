// Command handlers of screen and app capture.
#include "commands/groups.hpp"

#include <variant>
#include <vector>

#include "capture/capture_save.hpp"
#include "capture/capture_settings.hpp"
#include "capture/capture_state.hpp"
#include "capture/capture_window.hpp"
#include "clipper/clipper_state.hpp"
#include "platform/capture_access.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

// The capture settings, the last registration's refusals and, when asked, the permission states.
OrderedJson capture_status_answer(AppHandle& app, bool permissions) {
  OrderedJson out(load_capture_settings(app));
  OrderedJson errors = OrderedJson::object();
  if (auto capture = app.state().get<Capture>()) {
    std::lock_guard lock(capture->shortcut_errors_mutex);
    for (const auto& [id, error] : capture->shortcut_errors) errors[id] = error;
  }
  out["errors"] = std::move(errors);
  // The probe only asks the session and looks for the screenshot program, so it is cheap enough
  // to answer even when the caller does not need it.
  (void)permissions;
  out["permissions"] = OrderedJson(capture_permissions(*desktop_session()));
  return out;
}

// {permissions}, true when absent.
CommandResult capture_status_command(CommandCall& call) {
  auto args = call.decode(optional_arg<bool>("permissions"));
  if (!args) return std::unexpected(args.error());
  auto& [permissions] = *args;
  return capture_status_answer(call.app(), permissions.value_or(true));
}

// The whole argument object: the settings keys it names are stored as given, the shortcuts are
// registered again, and the answer is the status.
CommandResult capture_config_set_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"));
  if (!args) return std::unexpected(args.error());
  auto& [c] = *args;
  const Json* given = std::get_if<Json>(&call.message().body);
  if (given) {
    if (auto stored = store_capture_settings(c->data_dir, *given); !stored) return std::unexpected(stored.error());
  }
  register_capture_shortcuts(call.app());
  return capture_status_answer(call.app(), true);
}

std::string pending_id(const std::optional<Json>& pending) {
  if (!pending || !pending->is_object()) return {};
  auto id = pending->find("id");
  return id != pending->end() && id->is_string() ? id->get<std::string>() : std::string();
}

// A copy of the capture the window shows, or null.
CommandResult capture_pending_command(CommandCall& call) {
  auto args = call.decode(state_arg<Capture>("capture"));
  if (!args) return std::unexpected(args.error());
  Capture& capture = *std::get<0>(*args);
  std::lock_guard lock(capture.mutex);
  if (!capture.pending) return OrderedJson(nullptr);
  return OrderedJson(*capture.pending);
}

// {id, title, notebook, tags, attach, mode}: saves the pending capture with the user's choices.
// Saved, it is finished as a close finishes it; failed, it stays with its error and the choices so
// the window can show them again.
CommandResult capture_commit_command(CommandCall& call) {
  auto args = call.decode(state_arg<Capture>("capture"), arg<std::optional<std::string>>("id"),
                          optional_arg<Json>("title"), optional_arg<Json>("notebook"), optional_arg<Json>("tags"),
                          optional_arg<Json>("attach"), optional_arg<Json>("mode"));
  if (!args) return std::unexpected(args.error());
  auto& [capture, id, title, notebook, tags, attach, mode] = *args;
  std::optional<Json> pending;
  {
    std::lock_guard lock(capture->mutex);
    if (id && pending_id(capture->pending) == *id) pending = capture->pending;
  }
  if (!pending) return std::unexpected(std::string("this capture is no longer pending"));
  Json fields = Json::object();
  fields["title"] = title.value_or(nullptr);
  fields["notebook"] = notebook.value_or(nullptr);
  fields["tags"] = tags.value_or(nullptr);
  fields["attach"] = attach.value_or(nullptr);
  fields["mode"] = mode.value_or(nullptr);

  AppHandle* app = &call.app();
  auto saved = run_blocking([app, pending, fields] { return save_capture(*app, *pending, fields); });
  if (!saved) {
    std::lock_guard lock(capture->mutex);
    if (capture->pending && pending_id(capture->pending) == *id) {
      (*capture->pending)["saveError"] = saved.error();
      (*capture->pending)["saveFields"] = fields;
    }
    return std::unexpected(saved.error());
  }
  finish_capture_with_id(*app, *capture, *id);
  return OrderedJson(nullptr);
}

// {id}: drops the pending capture when it has that id; {next} says whether another is pending.
CommandResult capture_cancel_command(CommandCall& call) {
  auto args = call.decode(state_arg<Capture>("capture"), arg<std::optional<std::string>>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [capture, id] = *args;
  bool next = false;
  if (id) {
    next = finish_capture_with_id(call.app(), *capture, *id);
  } else {
    std::lock_guard lock(capture->mutex);
    next = capture->pending.has_value();
  }
  OrderedJson out = OrderedJson::object();
  out["next"] = next;
  return out;
}

// Hides the window when nothing is pending.
CommandResult capture_hide_if_empty_command(CommandCall& call) {
  auto args = call.decode(state_arg<Capture>("capture"));
  if (!args) return std::unexpected(args.error());
  Capture& capture = *std::get<0>(*args);
  bool empty = false;
  {
    std::lock_guard lock(capture.mutex);
    empty = !capture.pending.has_value();
  }
  if (empty) {
    if (auto window = call.app().get_window("capture")) {
      if (auto hidden = window->hide(); !hidden) return std::unexpected(hidden.error());
    }
  }
  return OrderedJson(nullptr);
}

// {kind}: nothing on this system opens a settings pane, so the answer is what would help.
CommandResult capture_permission_fix_command(CommandCall& call) {
  auto args = call.decode(arg<std::string>("kind"));
  if (!args) return std::unexpected(args.error());
  auto& [kind] = *args;
  auto fixed = capture_permission_fix(*desktop_session(), kind);
  if (!fixed) return std::unexpected(fixed.error());
  return OrderedJson(nullptr);
}

}  // namespace

std::span<const CommandBinding> capture_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"capture_status", capture_status_command},
      {"capture_config_set", capture_config_set_command},
      {"capture_permission_fix", capture_permission_fix_command},
      {"capture_pending", capture_pending_command},
      {"capture_commit", capture_commit_command},
      {"capture_cancel", capture_cancel_command},
      {"capture_hide_if_empty", capture_hide_if_empty_command},
  };
  return bindings;
}

}  // namespace orvik
