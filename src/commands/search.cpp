// Command handlers of the search.
#include "commands/groups.hpp"

#include <vector>

#include "app_state.hpp"
#include "search/duplicates.hpp"
#include "search/links.hpp"
#include "util/executor.hpp"
#include "vault/session.hpp"

namespace orvik {

// ---- Link lookups and duplicates ----
namespace {

constexpr uint64_t kDefaultTitleLimit = 20;

// Notes whose title has words beginning with the words of `q`, newest first; [{id, title}].
CommandResult notes_by_title(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("q"), optional_arg<uint64_t>("limit"));
  if (!args) return std::unexpected(args.error());
  auto& [state, q, limit] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, q = q, limit = limit.value_or(kDefaultTitleLimit)]()
                          -> std::expected<OrderedJson, std::string> {
    auto hits = lookup_notes_by_title(*vault, q, limit);
    if (!hits) return std::unexpected(hits.error());
    return title_hits_json(*hits);
  });
}

// The live notes that link to note `id`, newest first; [{id, title, updated}].
CommandResult note_backlinks(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, id = id]() -> std::expected<OrderedJson, std::string> {
    auto links = lookup_backlinks(*vault, id);
    if (!links) return std::unexpected(links.error());
    return backlinks_json(*links);
  });
}

// Exact and similar duplicate groups among the live notes; {exact, exactNotes, scanned, similar,
// similarNotes}.
CommandResult duplicates_find(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<uint64_t>("minChars"));
  if (!args) return std::unexpected(args.error());
  auto& [state, min_chars] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return run_blocking([vault = *vault, min = effective_min_chars(min_chars)]() -> std::expected<OrderedJson, std::string> {
    auto report = find_duplicates(*vault, min);
    if (!report) return std::unexpected(report.error());
    return duplicates_json(*report);
  });
}

}  // namespace

std::span<const CommandBinding> search_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      // Link lookups and duplicates.
      {"notes_by_title", notes_by_title},
      {"note_backlinks", note_backlinks},
      {"duplicates_find", duplicates_find},
  };
  return bindings;
}

}  // namespace orvik
