// Command handlers of the attachments and text extraction.
#include "commands/groups.hpp"

#include <vector>

#include "app_state.hpp"
#include "attach_text/bulk.hpp"
#include "util/executor.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// Sends "attach-progress" {done, total}; it only informs the page, so a failure to send is ignored.
void emit_attach_progress(AppHandle& app, uint64_t done, uint64_t total) {
  (void)app.emit("attach-progress", Json{{"done", done}, {"total", total}});
}

OrderedJson attach_index_json(const AttachIndexSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["done"] = summary.done;
  out["pending"] = summary.pending;
  out["notesReindexed"] = summary.notes_reindexed;
  out["ocr"] = summary.ocr;
  return out;
}

// Extracts the text of up to `limit` (default 200) attachments that have none yet and answers
// {done, pending, notesReindexed, ocr}, sending "attach-progress" after each extraction.
CommandResult attachments_index(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<uint64_t>("limit"));
  if (!args) return std::unexpected(args.error());
  auto& [state, limit] = *args;
  auto session = current_vault(*state);
  if (!session) return std::unexpected(session.error());
  AppHandle* app = &call.app();  // outlives every call
  return run_blocking([app, session = std::move(*session), limit = limit.value_or(kAttachIndexDefaultLimit)]()
                          -> CommandResult {
    auto summary = index_attachments(*session, limit, [app](uint64_t done, uint64_t total) {
      emit_attach_progress(*app, done, total);
    });
    if (!summary) return std::unexpected(summary.error());
    return attach_index_json(*summary);
  });
}

}  // namespace

std::span<const CommandBinding> attachments_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"attachments_index", attachments_index},
  };
  return bindings;
}

}  // namespace orvik
