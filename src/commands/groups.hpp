// The command groups: each src/commands/<group>.cpp lists the handlers it binds to command names.
#pragma once

#include <span>
#include <string_view>

#include "commands/call.hpp"

namespace orvik {

using CommandHandler = CommandResult (*)(CommandCall& call);

struct CommandBinding {
  std::string_view name;
  CommandHandler handler;
};

std::span<const CommandBinding> app_commands();          // application core and UI shell
std::span<const CommandBinding> vault_commands();        // vault store
std::span<const CommandBinding> notes_commands();        // notes and organisation
std::span<const CommandBinding> search_commands();       // search
std::span<const CommandBinding> attachments_commands();  // attachments and text extraction
std::span<const CommandBinding> notelock_commands();     // note lock and encrypted notebooks
std::span<const CommandBinding> sync_commands();         // sync
std::span<const CommandBinding> merge_commands();        // merge and conflicts
std::span<const CommandBinding> import_commands();       // import and sample content
std::span<const CommandBinding> clipper_commands();      // clipper, share inbox and Telegram
std::span<const CommandBinding> mobile_commands();       // desktop answers to phone-only commands
std::span<const CommandBinding> updates_commands();      // updates and application placement
std::span<const CommandBinding> capture_commands();      // screen and app capture
std::span<const CommandBinding> telegram_commands();     // Telegram settings

}  // namespace orvik
