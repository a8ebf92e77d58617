/*
 * Turns a command name sent by a page into a handler call and sends the handler's result back
 * through the message's responder. The fixed name table and the bindings of the groups are joined
 * once, on first use, into a table of arms that lookups then only read. dispatch_command finds the
 * arm and either runs it on the spot or submits it to the asynchronous executor; both ways end in
 * run_arm, which turns exceptions into error answers. command_binding_problems checks the same
 * bindings separately, because building the table reports nothing.
 */
#include "commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "commands/groups.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

// Every command of the program, grouped by the subsystem that answers it. The table is fixed:
// nothing registers commands at run time.
constexpr std::array<std::string_view, 157> kCommandNames = {
    // Answered inline on the main thread.
    "glass_active", "window_state_get", "window_state_set", "open_files_take", "menu_set_lang",
    // Vault store.
    "vault_get", "vault_probe", "vault_open", "index_sync",
    // Notes and organisation.
    "notebooks_list", "notebook_save", "tag_redirects", "notebook_delete", "tags_list", "tag_save",
    "tag_merge", "tags_delete", "tag_delete", "favorites_list", "favorite_add", "favorite_remove",
    "favorites_reorder", "note_get", "note_save", "note_history", "note_version",
    "note_restore_version", "note_create", "note_trash", "note_restore", "note_pin", "note_purge",
    "notes_purge", "trash_empty", "notes_bulk_update", "notes_restore_if", "notes_untrash_if",
    "note_trash_receipt",
    // Search.
    "searches_list", "search_save", "search_delete", "search", "search_advanced", "query_to_rows",
    "rows_to_query", "note_backlinks", "notes_by_title", "duplicates_find", "search_ids",
    "search_members", "search_history_list", "search_history_add", "search_history_clear",
    // UI shell.
    "file_write",
    // Attachments and text extraction.
    "attachments_index", "attach_queue_status", "blob_path", "blob_put", "blob_put_path",
    "blob_export",
    // Note lock and encrypted notebooks.
    "note_lock_status", "note_lock_universal_set", "note_lock_universal_change", "note_unlock",
    "note_lock_lock", "note_lock_touch", "note_encrypt", "note_decrypt",
    // Sync.
    "sync_config_get", "sync_config_set", "sync_status", "sync_migration_held", "sync_now",
    "sync_wake", "sync_note_download", "sync_note_remove", "sync_notebook_modes",
    "sync_notebook_sizes", "sync_notebook_mode_set",
    // Merge and conflicts.
    "notes_fingerprints", "notes_merge", "notes_merge_outcome", "conflicts_list", "conflicts_tidy",
    "conflicts_detail", "conflict_resolve",
    // Import and sample content.
    "vault_seed_start", "vault_seed_lang", "vault_seed_relocalize", "file_read_text", "folder_scan",
    "debug_folder_mode", "doc_to_html", "doc_to_markdown", "log_ui", "legacy_status",
    "legacy_migrate", "enex_open", "enex_next", "enex_commit", "enex_close", "enex_autotest",
    "debug_open_note", "debug_insert_file", "enex_autotest_done",
    // Clipper, share inbox and Telegram.
    "telegram_status", "telegram_set_token", "telegram_pair", "telegram_receive",
    "telegram_set_notebook", "telegram_unlink", "telegram_pull", "share_pending", "share_save",
    "share_discard", "share_page", "share_load_page", "clipper_status", "clipper_retry",
    "clipper_convert_done", "share_temp_file", "clipper_set_notebook",
    // Desktop answers to phone-only commands.
    "storage_permission_status", "storage_permission_request", "android_pick_directory",
    "android_import_tree", "android_pick_files", "android_picker_caps", "android_open_file",
    "android_share", "android_copy_image", "android_clipboard_image", "android_clip_wipe",
    "android_read_content_uri", "android_pin_note", "android_widget_publish", "android_openers",
    "android_open_with",
    // Updates and application placement.
    "update_mobile_info", "update_apk_open", "update_installer_open", "update_log", "app_location",
    "app_fix_translocation", "app_move_to_applications", "app_relaunch_updated", "app_txn_begin",
    "app_txn_confirm", "app_txn_abort", "app_txn_pending",
    // Screen and app capture.
    "capture_permission_fix", "capture_status", "capture_config_set", "capture_pending",
    "capture_commit", "capture_cancel", "capture_hide_if_empty",
};

// Only marks names that are already in kCommandNames. A name listed here alone gets no arm and is
// not found by a lookup.
constexpr std::array<std::string_view, 5> kInlineCommands = {
    "glass_active", "window_state_get", "window_state_set", "open_files_take", "menu_set_lang",
};

// The length of the longest names in the table, such as note_lock_universal_change with 26
// characters. A longer name needs this raised: arm_table would leave it out of by_length, and
// find_arm would turn it down before comparing.
constexpr size_t kMaxNameLength = 26;

using GroupBindings = std::span<const CommandBinding> (*)();
// The order matters only when two groups bind the same name: the earlier group then keeps it.
constexpr std::array<GroupBindings, 14> kGroups = {
    app_commands,  vault_commands,  notes_commands,  search_commands,
    attachments_commands, notelock_commands, sync_commands, merge_commands,
    import_commands, clipper_commands, mobile_commands, updates_commands,
    capture_commands, telegram_commands,
};

// One command, ready to run. The name is a view of a string literal, so it stays valid for the
// whole run.
struct Arm {
  std::string_view name;
  bool inline_arm = false;
  CommandHandler handler = nullptr;  // nullptr: not available yet
};

// The arms by name length, so a lookup compares only names of the same length.
struct ArmTable {
  // by_length points into this array, so an ArmTable must stay where it was built; a copy would
  // still point to the arms of the first one.
  std::array<Arm, kCommandNames.size()> arms;
  std::array<std::vector<const Arm*>, kMaxNameLength + 1> by_length;
};

// Builds the table on the first call; the language makes other threads wait until that is done.
// The table is not freed, so the Arm pointers held by detached tasks stay valid however late those
// run.
const ArmTable& arm_table() {
  static const ArmTable* table = [] {
    auto* t = new ArmTable;
    for (size_t i = 0; i < kCommandNames.size(); ++i) {
      Arm& arm = t->arms[i];
      arm.name = kCommandNames[i];
      arm.inline_arm = std::find(kInlineCommands.begin(), kInlineCommands.end(), arm.name) != kInlineCommands.end();
    }
    for (GroupBindings group : kGroups) {
      for (const CommandBinding& binding : group()) {
        for (Arm& arm : t->arms) {
          // The first binding of a name wins, and a name that is not in the table matches no arm
          // and changes nothing. Both cases are reported by command_binding_problems.
          if (arm.name == binding.name && !arm.handler) arm.handler = binding.handler;
        }
      }
    }
    for (const Arm& arm : t->arms) {
      // Filled only after the arms are complete. The length is the index, so the check keeps it
      // within the slots 0 to 26.
      if (arm.name.size() <= kMaxNameLength) t->by_length[arm.name.size()].push_back(&arm);
    }
    return t;
  }();
  return *table;
}

// For "note_get" only the names with eight characters are compared, such as "note_pin" and
// "blob_put". Upper and lower case differ, and an unknown name gives nullptr.
const Arm* find_arm(std::string_view name) {
  // The name comes from the page and may have any length; without this check it could index past
  // the end of by_length.
  if (name.size() > kMaxNameLength) return nullptr;
  for (const Arm* arm : arm_table().by_length[name.size()]) {
    if (std::memcmp(arm->name.data(), name.data(), name.size()) == 0) return arm;
  }
  return nullptr;
}

CommandResult not_available_yet(CommandCall& call) {
  // A known name without a handler still gets an error answer that names the command. An unknown
  // name does not get this far, since dispatch_command returns false for it.
  return std::unexpected(fmt::format("{}: not available yet", call.name()));
}

// Runs the handler and answers with what it returns; a throwing handler still answers.
void run_arm(const Arm& arm, InvokeMessage& message) {
  CommandResult result;
  try {
    // The call is built inside the try, so an exception from its construction or from decoding is
    // answered too.
    CommandCall call(message);
    result = arm.handler ? arm.handler(call) : not_available_yet(call);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("task aborted: {}", e.what()));
  } catch (...) {
    result = std::unexpected(std::string("task aborted: unknown error"));
  }
  // Stands after the try block, so each of the three outcomes, a result, a standard exception or
  // an unknown one, reaches this one answer.
  message.responder.answer(std::move(result));
}

}  // namespace

bool dispatch_command(InvokeMessage&& message) {
  // The lookup only reads the name. Nothing has been moved yet when false is returned, so the
  // caller can still answer with the message.
  const Arm* arm = find_arm(message.command);
  if (!arm) return false;
  if (arm->inline_arm) {
    // The message is taken into a local that lives until run_arm has answered.
    InvokeMessage taken = std::move(message);
    run_arm(*arm, taken);
    return true;
  }
  // The command runs detached: nothing waits for it, and its answer goes out through the message.
  auto taken = std::make_shared<InvokeMessage>(std::move(message));
  // The task shares ownership of the message, which therefore outlives this function. The arm is
  // captured as a plain pointer, which is enough because the table stays in place.
  async_executor().submit([arm, taken] { run_arm(*arm, *taken); });
  return true;
}

std::span<const std::string_view> command_names() { return kCommandNames; }

// False also comes back for a name that is not in the table, so it does not prove that the command
// exists.
bool command_is_inline(std::string_view name) {
  const Arm* arm = find_arm(name);
  return arm && arm->inline_arm;
}

// Goes through the bindings themselves rather than the finished table, where duplicates and
// unknown names no longer show. One binding can add several lines. Names that no group binds are
// not reported.
std::vector<std::string> command_binding_problems() {
  std::vector<std::string> problems;
  std::set<std::string_view> bound;
  for (GroupBindings group : kGroups) {
    for (const CommandBinding& binding : group()) {
      if (std::find(kCommandNames.begin(), kCommandNames.end(), binding.name) == kCommandNames.end()) {
        problems.push_back(fmt::format("{}: bound but not a command", binding.name));
      }
      // The set is shared by the groups, so a name bound in two different files is found as well
      // as one repeated in a single file.
      if (!bound.insert(binding.name).second) problems.push_back(fmt::format("{}: bound twice", binding.name));
      if (!binding.handler) problems.push_back(fmt::format("{}: bound to no handler", binding.name));
    }
  }
  return problems;
}

}  // namespace orvik
