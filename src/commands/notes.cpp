// Command handlers of the notes and organisation.
#include "commands/groups.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "organize/favorites.hpp"
#include "organize/notebooks.hpp"
#include "organize/tag_merge.hpp"
#include "organize/tags.hpp"
#include "util/executor.hpp"
#include "vault/meta_records.hpp"
#include "vault/session.hpp"
#include "vault/tags.hpp"

namespace orvik {
namespace {

// ---- Notebooks, tags and favorites ----

// Takes the open vault and runs `body` on it as one task of the blocking pool.
template <typename Body>
CommandResult on_open_vault(AppState& state, Body body) {
  auto session = current_vault(state);
  if (!session) return std::unexpected(session.error());
  return run_blocking([session = std::move(*session), body = std::move(body)]() -> CommandResult {
    return body(*session);
  });
}

CommandResult notebooks_list(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    auto entries = notebooks_with_counts(vault);
    if (!entries) return std::unexpected(entries.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : *entries) out.push_back(notebook_list_entry_json(entry));
    return out;
  });
}

CommandResult notebook_save(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<Json>("notebook"));
  if (!args) return std::unexpected(args.error());
  auto& [state, notebook] = *args;
  return on_open_vault(*state, [notebook = std::move(notebook)](VaultSession& vault) -> CommandResult {
    return save_notebook_record(vault, notebook);
  });
}

CommandResult notebook_delete(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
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
    return Json(std::move(*tags));
  });
}

CommandResult tag_save(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<Json>("tag"));
  if (!args) return std::unexpected(args.error());
  auto& [state, tag] = *args;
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
    return OrderedJson{{"notesChanged", counts->notes_changed}, {"tagsDeleted", counts->tags_deleted}};
  });
}

CommandResult tag_merge(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::vector<std::string>>("from"),
                          arg<std::string>("into"));
  if (!args) return std::unexpected(args.error());
  auto& [state, from, into] = *args;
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
  return on_open_vault(*state, [ids = std::move(ids)](VaultSession& vault) -> CommandResult {
    if (auto r = reorder_favorites(vault, ids); !r) return std::unexpected(r.error());
    return OrderedJson(nullptr);
  });
}

}  // namespace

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
  };
  return bindings;
}

}  // namespace orvik
