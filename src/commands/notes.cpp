// Command handlers of the notes and organisation.
#include "commands/groups.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include "commands/app_state.hpp"
#include "commands/on_vault.hpp"
#include "notes/bulk.hpp"
#include "notes/note_create.hpp"
#include "notes/note_read.hpp"
#include "notes/note_standing.hpp"
#include "notes/note_versions.hpp"
#include "notes/purge.hpp"
#include "organize/favorites.hpp"
#include "organize/notebooks.hpp"
#include "organize/tag_merge.hpp"
#include "organize/tags.hpp"
#include "util/executor.hpp"
#include "vault/blobs.hpp"
#include "vault/meta_records.hpp"
#include "vault/session.hpp"
#include "vault/tags.hpp"
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

// ---- Notebooks, tags and favorites ----

CommandResult notebooks_list(CommandCall& call) {
  // The handlers of this group share one path: decode the state and the named arguments together,
  // return the decoding error if there is one, then run the body through on_open_vault. A bad
  // argument is therefore reported before the vault is looked at.
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    auto entries = notebooks_with_counts(vault);
    if (!entries) return std::unexpected(entries.error());
    // Starting from an array makes the answer [] when there are no notebooks; a default-made JSON
    // value would be null.
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : *entries) out.push_back(notebook_list_entry_json(entry));
    return out;
  });
}

CommandResult notebook_save(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<Json>("notebook"));
  if (!args) return std::unexpected(args.error());
  auto& [state, notebook] = *args;
  // The notebook travels as raw JSON and no field is checked here. What save_notebook_record
  // returns, value or error, is the answer unchanged.
  return on_open_vault(*state, [notebook = std::move(notebook)](VaultSession& vault) -> CommandResult {
    return save_notebook_record(vault, notebook);
  });
}

CommandResult notebook_delete(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  // The init-capture moves the id out of `args` into the closure, so the body owns its text. Code
  // added after this point must not read `id` from the handler's scope any more.
  return on_open_vault(*state, [id = std::move(id)](VaultSession& vault) -> CommandResult {
    if (auto r = delete_notebook(vault, id); !r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
  });
}

CommandResult tags_list(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    auto tags = list_tags(vault);
    if (!tags) return std::unexpected(tags.error());
    // The whole list is moved into one JSON value, where notebooks_list builds its array entry by
    // entry through a helper.
    return Json(std::move(*tags));
  });
}

CommandResult tag_save(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<Json>("tag"));
  if (!args) return std::unexpected(args.error());
  auto& [state, tag] = *args;
  // As with notebooks, the tag is passed on as raw JSON and create_tag judges it. Its own result
  // becomes the answer.
  return on_open_vault(*state, [tag = std::move(tag)](VaultSession& vault) -> CommandResult {
    return create_tag(vault, tag);
  });
}

CommandResult tag_delete(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  return on_open_vault(*state, [id = std::move(id)](VaultSession& vault) -> CommandResult {
    auto changed = delete_tag(vault, id);
    if (!changed) return std::unexpected(changed.error());
    // The nested braces make an object, not an array: a list of pairs whose first part is a string
    // is read as key and value. With 3 changed notes the answer is {"notesChanged":3}.
    return OrderedJson{{"notesChanged", *changed}};
  });
}

CommandResult tags_delete(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids] = *args;
  return on_open_vault(*state, [ids = std::move(ids)](VaultSession& vault) -> CommandResult {
    auto counts = delete_tags(vault, ids);
    if (!counts) return std::unexpected(counts.error());
    // One call covers several ids, so the number of deleted tags is reported beside the number of
    // changed notes. tag_delete, which takes a single id, leaves that second count out.
    return OrderedJson{{"notesChanged", counts->notes_changed}, {"tagsDeleted", counts->tags_deleted}};
  });
}

CommandResult tag_merge(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("from"),
                          arg<std::string>("into"));
  if (!args) return std::unexpected(args.error());
  auto& [state, from, into] = *args;
  // `from` is a list and `into` a single id, so several tags can be merged in one call: from
  // ["a","b"] into "c" reaches merge_tags as exactly those two arguments, in that order. Both are
  // strings or lists of them, so keep the order when editing.
  return on_open_vault(*state, [from = std::move(from), into = std::move(into)](VaultSession& vault) -> CommandResult {
    auto changed = merge_tags(vault, from, into);
    if (!changed) return std::unexpected(changed.error());
    return OrderedJson{{"notesChanged", *changed}};
  });
}

CommandResult tag_redirects(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    auto redirects = tag_redirect_map(vault);
    if (!redirects) return std::unexpected(redirects.error());
    OrderedJson out = OrderedJson::object();
    // Each redirect becomes one member, with the old id as key and its target as value: a pair (a,
    // c) gives {"a":"c"}. With no redirects the answer is {}, because `out` starts as an object.
    for (auto& [from, into] : *redirects) out[from] = into;
    return out;
  });
}

CommandResult favorites_list(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    auto entries = list_favorites(vault);
    if (!entries) return std::unexpected(entries.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : *entries) out.push_back(favorite_list_entry_json(entry));
    return out;
  });
}

CommandResult favorite_add(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("kind"), arg<std::string>("ref"));
  if (!args) return std::unexpected(args.error());
  auto& [state, kind, ref] = *args;
  // Neither `kind` nor `ref` is checked here beyond being a string; add_favorite accepts or
  // refuses the pair, and its result is the answer.
  return on_open_vault(*state, [kind = std::move(kind), ref = std::move(ref)](VaultSession& vault) -> CommandResult {
    return add_favorite(vault, kind, ref);
  });
}

CommandResult favorite_remove(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  return on_open_vault(*state, [id = std::move(id)](VaultSession& vault) -> CommandResult {
    if (auto r = remove_favorite(vault, id); !r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
  });
}

CommandResult favorites_reorder(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids] = *args;
  // The order of the ids is the payload of this command. The list is moved as it came, neither
  // sorted nor stripped of duplicates before reorder_favorites gets it.
  return on_open_vault(*state, [ids = std::move(ids)](VaultSession& vault) -> CommandResult {
    if (auto r = reorder_favorites(vault, ids); !r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
  });
}

// ---- One note: read, save, create, standing, versions ----

// Every note command works on the open vault, taken before any work goes to the blocking pool.
template <typename... Specs>
auto decode_with_vault(CommandCall& call, const Specs&... specs)
    -> std::expected<std::tuple<std::shared_ptr<VaultSession>, typename Specs::value_type...>, std::string> {
  // The state is put in front of the caller's own specs, so it sits at index 0 of the decoded
  // tuple. The lookup below and the unpacking in std::apply both rely on that position.
  auto args = call.decode(state_arg<AppState>("state"), specs...);
  if (!args) return std::unexpected(args.error());
  auto vault = current_vault(*std::get<0>(*args));
  // Reached only with valid arguments, so a call that has both a bad argument and no vault gets
  // the argument error.
  if (!vault) return std::unexpected(vault.error());
  // Swaps the state for the session and keeps the rest. For note_pin the decoded (state, id,
  // pinned) becomes (vault, id, pinned): the unnamed first parameter drops the state, `rest` is
  // moved along. The session pointer is copied into the tuple, so the caller shares ownership and
  // the session outlives a change of the open vault.
  return std::apply([&](auto&&, auto&&... rest) { return std::make_tuple(*vault, std::move(rest)...); },
                    std::move(*args));
}

// Takes the result by value so that a large note can be moved, not copied, into the ordered JSON
// type the commands answer with. Errors pass through as they are.
CommandResult to_answer(std::expected<Json, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return OrderedJson(std::move(*result));
}

// For operations that yield nothing but success or failure: success is sent as JSON null.
CommandResult to_null_answer(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return OrderedJson(nullptr);
}

CommandResult note_get(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  // The closure holds its own copy of the session pointer, which keeps the session alive while the
  // body runs on the pool. run_blocking hands back the body's result, which to_answer then turns
  // into the command's answer. The handlers below follow the same path.
  return to_answer(run_blocking([vault, id] { return get_note(*vault, id); }));
}

CommandResult note_save(CommandCall& call) {
  auto args = decode_with_vault(call, arg<Json>("note"));
  if (!args) return std::unexpected(args.error());
  auto [vault, note] = std::move(*args);
  // The lambda is `mutable` because captures are const otherwise, and moving from a const note
  // would quietly copy it. The body empties its capture, so it can run just once.
  return to_answer(
      run_blocking([vault, note = std::move(note)]() mutable { return save_note(*vault, std::move(note)); }));
}

CommandResult note_create(CommandCall& call) {
  auto args = decode_with_vault(call, optional_arg<std::string>("notebook"));
  if (!args) return std::unexpected(args.error());
  auto [vault, notebook] = std::move(*args);
  // An absent notebook stays an empty optional; what that means for the new note is left to
  // create_note.
  return to_answer(run_blocking([vault, notebook] { return create_note(*vault, notebook); }));
}

CommandResult note_pin(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"), arg<bool>("pinned"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id, pinned] = std::move(*args);
  // One command serves both directions: `pinned` true pins the note, false unpins it.
  return to_null_answer(run_blocking([vault, id, pinned] { return pin_note(*vault, id, pinned); }));
}

CommandResult note_trash(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  // Shares set_note_trashed with note_restore below; the last argument is the only difference
  // between the two, true here and false there.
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
  // Does the trashing through another function than note_trash, because the caller wants a receipt
  // back instead of null. The receipt is turned into JSON after the pool work has finished.
  auto receipt = run_blocking([vault, id] { return trash_note_with_receipt(*vault, id); });
  if (!receipt) return std::unexpected(receipt.error());
  return trash_receipt_json(*receipt);
}

CommandResult note_history(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id] = std::move(*args);
  // The listing needs just the vault's root path, not the session. The closure still holds the
  // session pointer, since the path is a member of it and must stay alive during the call.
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
  // `id` and `at` together name the version to read. Like the listing it works from the root path
  // alone.
  return to_answer(run_blocking([vault, id, at] { return read_version(vault->vault_root, id, at); }));
}

CommandResult note_restore_version(CommandCall& call) {
  auto args = decode_with_vault(call, arg<std::string>("id"), arg<int64_t>("at"));
  if (!args) return std::unexpected(args.error());
  auto [vault, id, at] = std::move(*args);
  // Takes the same pair as note_version but passes the whole session, not only its root path. The
  // answer is the JSON that restore_version returns.
  return to_answer(run_blocking([vault, id, at] { return restore_version(*vault, id, at); }));
}

}  // namespace

// ---- Argument objects of the bulk update and the undo commands ----

namespace {

// Reads `key` of an object through the decoder of T; absent and null give nothing.
template <typename T>
std::expected<std::optional<T>, std::string> optional_member(const Json& object, const char* key) {
  // There are three outcomes: a value, nothing, or an error when the member is present with a
  // wrong type. `object` must really be a JSON object: on another kind of value find() matches
  // nothing and every member would look absent, so the decoders below check is_object() first.
  auto it = object.find(key);
  if (it == object.end()) return std::optional<T>();
  return JsonDecoder<std::optional<T>>::decode(*it);
}

// Reads `key` of an object, or `fallback` when it is absent or null.
template <typename T>
std::expected<T, std::string> member_or(const Json& object, const char* key, T fallback) {
  auto value = optional_member<T>(object, key);
  if (!value) return std::unexpected(value.error());
  // Two layers are unwrapped: the outer one says whether decoding worked, the inner one whether
  // the member was there. Hence `**value`. With fallback 0, {"expectDeletedAt":5} gives 5, while
  // {} and {"expectDeletedAt":null} give 0, so a caller cannot tell an absent member from one sent
  // as 0.
  return value->has_value() ? std::move(**value) : std::move(fallback);
}

}  // namespace

// This is what makes arg<BulkSet>("set") work in notes_bulk_update. A specialization has to be
// declared before the first use that needs it and in the template's own namespace, so these
// decoders stand above the handlers and the unnamed namespace is closed around them.
template <>
struct JsonDecoder<BulkSet> {
  static std::expected<BulkSet, std::string> decode(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct BulkSet"));
    BulkSet set;
    // Members are read one after another and the first bad one ends the decoding. Each field keeps
    // "absent" apart from "empty": {"addTags":[]} stores an empty list, {} stores nothing. Keys
    // other than the four read here are ignored.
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
    // Tests whether decoding worked, not the flag: {"trash":false} passes and is stored as a
    // present false, which differs from a missing "trash".
    if (!trash) return std::unexpected(trash.error());
    set.trash = *trash;
    return set;
  }
};

// Decodes one element of the "items" list of notes_untrash_if. Missing members do not fail, they
// take the fallback given here; a value that is no object, or a member of a wrong type, does.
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
    // The values are matched by position, so their order has to follow UntrashItem: id, expected
    // deletion time, expected trash id.
    return UntrashItem{std::move(*id), *at, std::move(*trash_id)};
  }
};

// Decodes one element of the "items" list of notes_restore_if, with the same leniency for missing
// members as UntrashItem.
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
    // Three of the four values are strings, so swapping two of them would still compile. For
    // example {"id":"n1","expectNotebook":"b2","expectUpdated":7,"restoreNotebook":"b1"} becomes
    // {"n1","b2",7,"b1"}: the expected notebook comes second, the one to go back to last.
    return RestoreItem{std::move(*id), std::move(*notebook), *updated, std::move(*restore)};
  }
};

namespace {

// The running sync engine, taken under the sync mutex and released at once; null while sync is off.
std::shared_ptr<SyncEngine> running_sync(AppState& state) {
  std::lock_guard lock(state.sync_mutex);
  // The returned copy is made before the guard unlocks, so it cannot race with another holder of
  // the mutex. The copy also shares ownership: the engine stays alive for the caller even if
  // `state.sync` is replaced right afterwards.
  return state.sync;
}

CommandResult notes_bulk_update(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"), arg<BulkSet>("set"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids, set] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  // The return type is spelled out because the body returns both std::unexpected and JSON, from
  // which a lambda could not deduce one type. The undo handlers below need it for the same reason.
  return run_blocking([vault = *vault, ids = std::move(ids), set = std::move(set)]()
                          -> std::expected<OrderedJson, std::string> {
    // Called by bulk_update to send progress to the page. The result of sending is dropped on
    // purpose, so a lost event does not stop the update.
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
    // The expected values in each item are not compared here; they go to untrash_if together with
    // the ids. The handler only turns its outcome, or its error, into the answer.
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
    // Same shape as the untrash command, with the same outcome type in JSON, so the page can read
    // both answers alike.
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
  // Fetched after the vault check, so a call without a vault does not take the sync mutex. It is
  // null while sync is off.
  auto engine = running_sync(*state);
  // The purge body gets a raw engine pointer, so the closure captures the shared one to keep the
  // engine alive until the body ends. With sync off, engine.get() passes null and the body has to
  // cope with that.
  return run_blocking([vault = *vault, engine, id = std::move(id)] { return note_purge_body(engine.get(), *vault, id); });
}

CommandResult notes_purge(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("ids"));
  if (!args) return std::unexpected(args.error());
  auto& [state, ids] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  // One engine is taken for the whole list, so every id of this call is purged against the same
  // one, even if sync is restarted meanwhile.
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
  // No ids come from the page: which notes to delete is decided inside trash_empty_body, on the
  // pool, not at the time of the call.
  return run_blocking([vault = *vault, engine] { return trash_empty_body(engine.get(), *vault); });
}

}  // namespace

// A handler can be reached through this table only, so a new one needs its line here. The vector
// is built on the first call, is const and lives until the program ends, which keeps the returned
// span valid.
std::span<const CommandBinding> notes_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      // Notebooks, tags and favorites.
      {"notebooks_list", notebooks_list},
      {"notebook_save", notebook_save},
      {"notebook_delete", notebook_delete},
      {"tags_list", tags_list},
      {"tag_save", tag_save},
      {"tag_delete", tag_delete},
      {"tags_delete", tags_delete},
      {"tag_merge", tag_merge},
      {"tag_redirects", tag_redirects},
      {"favorites_list", favorites_list},
      {"favorite_add", favorite_add},
      {"favorite_remove", favorite_remove},
      {"favorites_reorder", favorites_reorder},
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
