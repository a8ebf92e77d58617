// Command handlers of the notes and organisation.
#include "commands/groups.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "app_state.hpp"
#include "notes/bulk.hpp"
#include "notes/purge.hpp"
#include "util/executor.hpp"
#include "vault/blobs.hpp"
#include "vault/session.hpp"

namespace orvik {

// ---- Argument objects of the bulk update and the undo commands ----

namespace {

// Reads `key` of an object through the decoder of T; absent and null give nothing.
template <typename T>
std::expected<std::optional<T>, std::string> optional_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<T>();
  return JsonDecoder<std::optional<T>>::decode(*it);
}

// Reads `key` of an object, or `fallback` when it is absent or null.
template <typename T>
std::expected<T, std::string> member_or(const Json& object, const char* key, T fallback) {
  auto value = optional_member<T>(object, key);
  if (!value) return std::unexpected(value.error());
  return value->has_value() ? std::move(**value) : std::move(fallback);
}

}  // namespace

template <>
struct JsonDecoder<BulkSet> {
  static std::expected<BulkSet, std::string> decode(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct BulkSet"));
    BulkSet set;
    auto notebook = optional_member<std::string>(value, "notebook");
    if (!notebook) return std::unexpected(notebook.error());
    set.notebook = std::move(*notebook);
    auto add = optional_member<std::vector<std::string>>(value, "addTags");
    if (!add) return std::unexpected(add.error());
    set.add_tags = std::move(*add);
    auto remove = optional_member<std::vector<std::string>>(value, "removeTags");
    if (!remove) return std::unexpected(remove.error());
    set.remove_tags = std::move(*remove);
    auto trash = optional_member<bool>(value, "trash");
    if (!trash) return std::unexpected(trash.error());
    set.trash = *trash;
    return set;
  }
};

template <>
struct JsonDecoder<UntrashItem> {
  static std::expected<UntrashItem, std::string> decode(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct UntrashItem"));
    UntrashItem item;
    auto id = member_or<std::string>(value, "id", "");
    if (!id) return std::unexpected(id.error());
    auto at = member_or<int64_t>(value, "expectDeletedAt", 0);
    if (!at) return std::unexpected(at.error());
    auto trash_id = member_or<std::string>(value, "expectTrashId", "");
    if (!trash_id) return std::unexpected(trash_id.error());
    return UntrashItem{std::move(*id), *at, std::move(*trash_id)};
  }
};

template <>
struct JsonDecoder<RestoreItem> {
  static std::expected<RestoreItem, std::string> decode(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct RestoreItem"));
    auto id = member_or<std::string>(value, "id", "");
    if (!id) return std::unexpected(id.error());
    auto notebook = member_or<std::string>(value, "expectNotebook", "");
    if (!notebook) return std::unexpected(notebook.error());
    auto updated = member_or<int64_t>(value, "expectUpdated", 0);
    if (!updated) return std::unexpected(updated.error());
    auto restore = member_or<std::string>(value, "restoreNotebook", "");
    if (!restore) return std::unexpected(restore.error());
    return RestoreItem{std::move(*id), std::move(*notebook), *updated, std::move(*restore)};
  }
};

namespace {

// The running sync engine, taken under the sync mutex and released at once; null while sync is off.
std::shared_ptr<SyncEngine> running_sync(AppState& state) {
  std::lock_guard lock(state.sync_mutex);
  return state.sync;
}

CommandResult notes_bulk_update(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"), arg<BulkSet>("set"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids, set] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, ids = std::move(ids), set = std::move(set)]()
                          -> std::expected<OrderedJson, std::string> {
    auto report = [](const Progress& p) { (void)emit_progress("bulk-progress", p); };
    auto result = bulk_update(*vault, ids, set, report, MonotonicClock::instance());
    if (!result) return std::unexpected(result.error());
    return bulk_result_json(*result);
  });
}

CommandResult notes_untrash_if(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<UntrashItem>>("items"));
  if (!args) return std::unexpected(args.error());
  auto& [state, items] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, items = std::move(items)]() -> std::expected<OrderedJson, std::string> {
    auto outcome = untrash_if(*vault, items);
    if (!outcome) return std::unexpected(outcome.error());
    return undo_outcome_json(*outcome);
  });
}

CommandResult notes_restore_if(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<RestoreItem>>("items"));
  if (!args) return std::unexpected(args.error());
  auto& [state, items] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, items = std::move(items)]() -> std::expected<OrderedJson, std::string> {
    auto outcome = restore_if(*vault, items);
    if (!outcome) return std::unexpected(outcome.error());
    return undo_outcome_json(*outcome);
  });
}

CommandResult note_purge(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  auto engine = running_sync(*state);
  return run_blocking([vault = *vault, engine, id = std::move(id)] { return note_purge_body(engine.get(), *vault, id); });
}

CommandResult notes_purge(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  auto engine = running_sync(*state);
  return run_blocking(
      [vault = *vault, engine, ids = std::move(ids)] { return notes_purge_body(engine.get(), *vault, ids); });
}

CommandResult trash_empty(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  auto engine = running_sync(*state);
  return run_blocking([vault = *vault, engine] { return trash_empty_body(engine.get(), *vault); });
}

}  // namespace

std::span<const CommandBinding> notes_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      // Bulk update, conditional undo, permanent deletion.
      {"notes_bulk_update", notes_bulk_update},
      {"notes_untrash_if", notes_untrash_if},
      {"notes_restore_if", notes_restore_if},
      {"note_purge", note_purge},
      {"notes_purge", notes_purge},
      {"trash_empty", trash_empty},
  };
  return bindings;
}

}  // namespace orvik
