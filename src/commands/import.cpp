// Command handlers of the import and sample content.
#include "commands/groups.hpp"

#include <vector>

#include "commands/app_state.hpp"
#include "commands/on_vault.hpp"
#include "import/folder_scan.hpp"
#include "import/text_files.hpp"
#include "platform/doc_convert.hpp"
#include "seed/relocalize.hpp"
#include "seed/seed_text.hpp"
#include "seed/seeding.hpp"
#include "util/executor.hpp"
#include "util/utf8.hpp"

namespace orvik {

// The seed text arrives as an object under `text`; a value that does not read as one fails with
// the argument error, carrying the reader's message.
template <>
struct JsonDecoder<SeedText> {
  static std::expected<SeedText, std::string> decode(const Json& value) { return read_seed_text(value); }
};

namespace {

CommandResult doc_to_html(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [path, state] = *args;
  auto html = run_blocking([path = std::move(path), cache_dir = state->cache_dir] {
    return convert_document_to_html(path, cache_dir);
  });
  if (!html) return std::unexpected(html.error());
  return OrderedJson(std::move(*html));
}

CommandResult doc_to_markdown(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"));
  if (!args) return std::unexpected(args.error());
  auto refused = run_blocking([]() -> std::expected<void, std::string> {
    return std::unexpected(std::string(kDocToMarkdownRefusal));
  });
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
  log_ui_line(line);
  return OrderedJson(nullptr);
}

CommandResult folder_scan_command(CommandCall& call) {
  auto args = call.decode(arg<std::vector<std::string>>("paths"), arg<bool>("deep"));
  if (!args) return std::unexpected(args.error());
  auto& [paths, deep] = *args;
  auto result = run_blocking([paths = std::move(paths), deep = deep] { return folder_scan(paths, deep); });
  if (!result) return std::unexpected(result.error());
  OrderedJson files = OrderedJson::array();
  for (const auto& file : result->scan.files) files.push_back(utf8_lossy(file));
  OrderedJson folders = OrderedJson::array();
  for (const auto& folder : result->folders) folders.push_back(utf8_lossy(folder));
  OrderedJson answer = OrderedJson::object();
  answer["folders"] = std::move(folders);
  answer["files"] = std::move(files);
  answer["skipped"] = result->scan.skipped;
  answer["subdirs"] = result->scan.subdirs;
  answer["capped"] = result->scan.capped;
  return answer;
}

// The self-test hooks of the front end: this system arms none of them.
CommandResult enex_autotest(CommandCall&) { return OrderedJson::array(); }

CommandResult enex_autotest_done(CommandCall& call) {
  auto args = call.decode(arg<Json>("report"));
  if (!args) return std::unexpected(args.error());
  return OrderedJson(nullptr);
}

CommandResult vault_seed_start(CommandCall& call) {
  auto args = call.decode(arg<SeedText>("text"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [text, state] = *args;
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
    return *lang ? OrderedJson(**lang) : OrderedJson(nullptr);
  });
}

CommandResult vault_seed_relocalize(CommandCall& call) {
  auto args = call.decode(arg<SeedText>("text"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [text, state] = *args;
  return on_open_vault(*state, [text = std::move(text)](VaultSession& vault) -> CommandResult {
    auto changed = seed_relocalize(vault, text);
    if (!changed) return std::unexpected(changed.error());
    return OrderedJson(*changed);
  });
}

CommandResult answer_null(CommandCall&) { return OrderedJson(nullptr); }

}  // namespace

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
      {"enex_autotest", enex_autotest},
      {"enex_autotest_done", enex_autotest_done},
      {"debug_open_note", answer_null},
      {"debug_insert_file", answer_null},
  };
  return bindings;
}

}  // namespace orvik
