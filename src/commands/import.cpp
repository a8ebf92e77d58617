// Command handlers of the import and sample content.
#include "commands/groups.hpp"

#include <vector>

#include "commands/app_state.hpp"
#include "enex/commit.hpp"
#include "enex/session.hpp"
#include "commands/on_vault.hpp"
#include "import/folder_scan.hpp"
#include "import/text_files.hpp"
#include "legacy/legacy.hpp"
#include "notelock/notebook_lock.hpp"
#include "platform/doc_convert.hpp"
#include "platform/legacy_probe.hpp"
#include "seed/relocalize.hpp"
#include "seed/seed_text.hpp"
#include "seed/seeding.hpp"
#include "util/executor.hpp"
#include "util/utf8.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

// The seed text arrives as an object under `text`; a value that does not read as one fails with
// the argument error, carrying the reader's message.
template <>
struct JsonDecoder<SeedText> {
  // This specialization has to come before the first arg<SeedText> below, and outside the unnamed
  // namespace, because it belongs to the namespace of JsonDecoder.
  static std::expected<SeedText, std::string> decode(const Json& value) { return read_seed_text(value); }
};

namespace {

CommandResult doc_to_html(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [path, state] = *args;
  // The task gets the path by move and a copy of the cache folder, so it does not refer back to
  // the decoded arguments or to AppState.
  auto html = run_blocking([path = std::move(path), cache_dir = state->cache_dir] {
    return convert_document_to_html(path, cache_dir);
  });
  if (!html) return std::unexpected(html.error());
  return OrderedJson(std::move(*html));
}

// A call with a readable path always ends in an error. The path is decoded only so that a missing
// or mistyped one gets the usual argument error.
CommandResult doc_to_markdown(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"));
  if (!args) return std::unexpected(args.error());
  auto refused = run_blocking([]() -> std::expected<void, std::string> {
    return std::unexpected(std::string(kDocToMarkdownRefusal));
  });
  // There is no success branch: the task body can only return the refusal, so error() is always
  // there to read.
  return std::unexpected(refused.error());
}

CommandResult file_read_text_command(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"));
  if (!args) return std::unexpected(args.error());
  auto& [path] = *args;
  auto text = run_blocking([path = std::move(path)] { return file_read_text(path); });
  if (!text) return std::unexpected(text.error());
  return OrderedJson(std::move(*text));
}

CommandResult log_ui(CommandCall& call) {
  auto args = call.decode(arg<std::string>("line"));
  if (!args) return std::unexpected(args.error());
  auto& [line] = *args;
  // Written directly on the handler's thread, without the blocking pool, and any result of the
  // call is not looked at.
  log_ui_line(line);
  return OrderedJson(nullptr);
}

// Scans on the blocking pool, then builds the JSON answer on the handler's own thread from the
// returned lists.
CommandResult folder_scan_command(CommandCall& call) {
  auto args = call.decode(arg<std::vector<std::string>>("paths"), arg<bool>("deep"));
  if (!args) return std::unexpected(args.error());
  auto& [paths, deep] = *args;
  auto result = run_blocking([paths = std::move(paths), deep = deep] { return folder_scan(paths, deep); });
  if (!result) return std::unexpected(result.error());
  OrderedJson files = OrderedJson::array();
  // File names may hold bytes that are not valid UTF-8, while JSON text must be UTF-8, so names
  // are converted before they go into the answer.
  for (const auto& file : result->scan.files) files.push_back(utf8_lossy(file));
  OrderedJson folders = OrderedJson::array();
  for (const auto& folder : result->folders) folders.push_back(utf8_lossy(folder));
  OrderedJson answer = OrderedJson::object();
  answer["folders"] = std::move(folders);
  answer["files"] = std::move(files);
  answer["skipped"] = result->scan.skipped;
  answer["subdirs"] = result->scan.subdirs;
  // Passed on beside the lists, so that the page can see from the answer whether the scan was
  // capped.
  answer["capped"] = result->scan.capped;
  return answer;
}

// The file is opened and its head read here, before the session mutex is taken for the swap; a
// failure leaves the session that was open.
CommandResult enex_open(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [path, state] = *args;
  // The vault itself is not used here. The check comes first so that an import cannot begin, nor
  // replace the open session, while no vault is open.
  if (auto vault = current_vault(*state); !vault) return std::unexpected(vault.error());
  auto session = EnexSession::open(path);
  if (!session) return std::unexpected(session.error());
  // Read before the session is moved into place on the next line; after that the local pointer no
  // longer owns it.
  uint64_t total = (*session)->total();
  install_enex_session(std::move(*session));
  OrderedJson answer = OrderedJson::object();
  answer["total"] = total;
  return answer;
}

// Reads the next notes of the session that enex_open installed. The session is not an argument, so
// enex_open has to come first. The notebook is only checked here and is not passed on to the
// reader.
CommandResult enex_next(CommandCall& call) {
  auto args = call.decode(optional_arg<uint64_t>("max"), optional_arg<std::string>("notebook"),
                          state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [max, notebook, state] = *args;
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  const Path root = (*vault)->vault_root;
  if (notebook) {
    // Both notebook checks stand before the batch is read, so a refused call takes no notes from
    // the session. Without a notebook in the call they are skipped.
    if (is_secure_notebook(root, *notebook)) {
      return std::unexpected(std::string("encrypted notebooks take notes only with Move to notebook"));
    }
    if (load_notebook_record(root, *notebook).lock) {
      return std::unexpected(std::string("notes cannot be moved into a notebook encrypted by an earlier version"));
    }
  }
  // The optional limit is turned into a definite batch size here, so the task below does not deal
  // with a missing value.
  const size_t batch = enex_batch_size(max);
  // The vault pointer is moved into the task, which keeps the vault session alive while the batch
  // is read.
  auto answer = run_blocking([vault = std::move(*vault), batch]() -> CommandResult {
    return next_enex_batch(vault->vault_root, batch);
  });
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

// Decodes nothing and needs no vault, so an import can be closed even after the vault is gone.
CommandResult enex_close(CommandCall&) {
  close_enex_session();
  return OrderedJson(nullptr);
}

// The self-test hooks of the front end: this system arms none of them.
CommandResult enex_autotest(CommandCall&) { return OrderedJson::array(); }

CommandResult enex_autotest_done(CommandCall& call) {
  // The report must be present and readable as JSON, but its content is then dropped.
  auto args = call.decode(arg<Json>("report"));
  if (!args) return std::unexpected(args.error());
  return OrderedJson(nullptr);
}

// Writes the notes the page sends back into the open vault and answers with their ids. It does not
// touch the import session itself; the notes come wholly from the arguments.
CommandResult enex_commit(CommandCall& call) {
  auto args = call.decode(arg<std::vector<Json>>("notes"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [notes, state] = *args;
  auto session = current_vault(*state);
  if (!session) return std::unexpected(session.error());
  // The lambda is mutable because its captured notes are moved on into commit_enex_notes; in a
  // plain lambda they would be const and could not be moved from.
  auto ids = run_blocking([session = std::move(*session), notes = std::move(notes)]() mutable {
    return commit_enex_notes(*session, std::move(notes));
  });
  if (!ids) return std::unexpected(ids.error());
  OrderedJson answer = OrderedJson::object();
  // Must stay above the next line, which moves the ids away. Three ids give written 3 and a list
  // of three.
  answer["written"] = ids->size();
  answer["ids"] = std::move(*ids);
  return answer;
}

CommandResult vault_seed_start(CommandCall& call) {
  auto args = call.decode(arg<SeedText>("text"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [text, state] = *args;
  // on_open_vault supplies the vault session, so the body has no check of its own for an open
  // vault. The seed text is moved into the closure, which owns it from then on.
  return on_open_vault(*state, [text = std::move(text)](VaultSession& vault) -> CommandResult {
    auto seeded = seed_start(vault, text);
    if (!seeded) return std::unexpected(seeded.error());
    return OrderedJson(*seeded);
  });
}

CommandResult vault_seed_lang(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  return on_open_vault(*std::get<0>(*args), [](VaultSession& vault) -> CommandResult {
    auto lang = seed_lang(vault.vault_root);
    if (!lang) return std::unexpected(lang.error());
    // There are two layers: the outer one tells failure from success, the inner one whether a
    // language is known. A vault without one answers null, which is not an error.
    return *lang ? OrderedJson(**lang) : OrderedJson(nullptr);
  });
}

CommandResult vault_seed_relocalize(CommandCall& call) {
  auto args = call.decode(arg<SeedText>("text"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [text, state] = *args;
  // Has the same shape as vault_seed_start and takes the same text object, but answers with what
  // seed_relocalize reports as changed.
  return on_open_vault(*state, [text = std::move(text)](VaultSession& vault) -> CommandResult {
    auto changed = seed_relocalize(vault, text);
    if (!changed) return std::unexpected(changed.error());
    return OrderedJson(*changed);
  });
}

// Shared by debug_folder_mode, debug_open_note and debug_insert_file. It does not decode the
// arguments, so these commands succeed whatever the page sends.
CommandResult answer_null(CommandCall&) { return OrderedJson(nullptr); }

// Lists two folders and reads two small files: small enough for the asynchronous worker.
CommandResult legacy_status(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  // The check for a running legacy program is passed as a function, so the reader decides whether
  // and when to make it.
  return read_legacy_status(state->data_dir, [] { return is_legacy_running(); }).to_json();
}

CommandResult legacy_migrate(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  // Unlike the status query, this goes to the blocking pool. Only a copy of the data folder is
  // captured, and the result, error or answer, is returned unchanged.
  return run_blocking([data_dir = state->data_dir] {
    return migrate_legacy_data(data_dir, [] { return is_legacy_running(); });
  });
}

}  // namespace

// Built once and kept for the whole run, as the returned span needs. Some handlers end in _command
// where the plain name is already a function they call, such as folder_scan and file_read_text;
// the string on the left is what pages use.
std::span<const CommandBinding> import_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"doc_to_html", doc_to_html},
      {"doc_to_markdown", doc_to_markdown},
      {"file_read_text", file_read_text_command},
      {"log_ui", log_ui},
      {"folder_scan", folder_scan_command},
      {"vault_seed_start", vault_seed_start},
      {"vault_seed_lang", vault_seed_lang},
      {"vault_seed_relocalize", vault_seed_relocalize},
      {"debug_folder_mode", answer_null},
      {"enex_open", enex_open},
      {"enex_next", enex_next},
      {"enex_close", enex_close},
      {"enex_autotest", enex_autotest},
      {"enex_autotest_done", enex_autotest_done},
      {"enex_commit", enex_commit},
      {"debug_open_note", answer_null},
      {"debug_insert_file", answer_null},
      {"legacy_status", legacy_status},
      {"legacy_migrate", legacy_migrate},
  };
  return bindings;
}

}  // namespace orvik
