// Command handlers of the desktop answers to phone-only commands.
//
// The page is shared with a phone layout whose controls call the system pickers, storage
// permission, content addresses, the share sheet, the native clipboard, home-screen shortcuts and
// the widget. A desktop build cannot honour them, but the commands exist so that the command
// interface is complete and a stray call gets a clear answer. The phone build keeps these in its
// picker and storage components; here those components would hold nothing but the constant answers
// below, so the whole table lives in this file. No handler touches a file, a setting or a lock.
//
// Each handler still decodes its arguments by key first: a call the phone build would reject for a
// missing or mistyped argument gets the same argument error here, before the desktop's answer.
#include "commands/groups.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace orvik {
namespace {

// The one place the refusal text is built: "<command> works only on Android".
CommandResult phone_only(const CommandCall& call) {
  return std::unexpected(fmt::format("{} works only on Android", call.name()));
}

// Answers the refusal once the arguments decoded; their first failure is the answer otherwise.
template <typename Decoded>
CommandResult refuse_after(const CommandCall& call, const Decoded& decoded) {
  if (!decoded) return std::unexpected(decoded.error());
  return phone_only(call);
}

// Storage access needs no asking on the desktop: it is granted.
CommandResult storage_permission_status(CommandCall&) { return OrderedJson(true); }
CommandResult storage_permission_request(CommandCall&) { return OrderedJson(true); }

CommandResult android_pick_directory(CommandCall& call) { return phone_only(call); }

CommandResult android_import_tree(CommandCall& call) {
  return refuse_after(call, call.decode(arg<bool>("deep")));
}

CommandResult android_pick_files(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("kind")));
}

// The picker offers no camera, no recorder and no scanner, so the page offers none of them.
CommandResult android_picker_caps(CommandCall&) {
  OrderedJson caps = OrderedJson::object();
  caps["camera"] = false;
  caps["recorder"] = false;
  caps["scanner"] = false;
  return caps;
}

CommandResult android_open_file(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("path"), optional_arg<std::string>("mime"),
                                        optional_arg<std::string>("mode")));
}

CommandResult android_share(CommandCall& call) {
  return refuse_after(call, call.decode(optional_arg<std::string>("subject"), optional_arg<std::string>("text"),
                                        arg<std::vector<std::string>>("paths"), optional_arg<std::string>("mime")));
}

CommandResult android_copy_image(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("data"), arg<bool>("secure")));
}

CommandResult android_clipboard_image(CommandCall& call) { return phone_only(call); }

// Nothing of ours is on a native clipboard to wipe: the wipe succeeds as it is.
CommandResult android_clip_wipe(CommandCall&) { return OrderedJson(nullptr); }

CommandResult android_read_content_uri(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("uri")));
}

CommandResult android_pin_note(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("id"), optional_arg<std::string>("title")));
}

CommandResult android_widget_publish(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("json")));
}

CommandResult android_openers(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("path"), optional_arg<std::string>("mime")));
}

CommandResult android_open_with(CommandCall& call) {
  return refuse_after(call, call.decode(arg<std::string>("path"), arg<std::string>("pkg"),
                                        arg<std::string>("activity"), optional_arg<std::string>("mime"),
                                        optional_arg<std::string>("mode")));
}

}  // namespace

std::span<const CommandBinding> mobile_commands() {
  static const std::vector<CommandBinding> bindings = {
      {"storage_permission_status", storage_permission_status},
      {"storage_permission_request", storage_permission_request},
      {"android_pick_directory", android_pick_directory},
      {"android_import_tree", android_import_tree},
      {"android_pick_files", android_pick_files},
      {"android_picker_caps", android_picker_caps},
      {"android_open_file", android_open_file},
      {"android_share", android_share},
      {"android_copy_image", android_copy_image},
      {"android_clipboard_image", android_clipboard_image},
      {"android_clip_wipe", android_clip_wipe},
      {"android_read_content_uri", android_read_content_uri},
      {"android_pin_note", android_pin_note},
      {"android_widget_publish", android_widget_publish},
      {"android_openers", android_openers},
      {"android_open_with", android_open_with},
  };
  return bindings;
}

}  // namespace orvik
