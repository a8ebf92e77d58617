// The command dispatcher: every command a page invokes reaches its handler through here.
//
// Handlers. A command's handler is a free function
//
//     CommandResult note_get(CommandCall& call);
//
// (CommandCall and CommandResult are in commands/call.hpp). It decodes its arguments with
// call.decode(...) (keys in camelCase, managed states such as `state_arg<AppState>("state")`,
// the application with call.app(), the calling window with call.window()), does its work, and
// returns the JSON answer or the error text; a handler with nothing to answer returns
// Json(nullptr). The dispatcher answers the page with what it returns, unchanged. A handler that
// throws answers "task aborted: <what>". Handlers run on the asynchronous executor, so they may
// block; file and database work goes further to the blocking pool (run_blocking in
// util/executor.hpp). The five inline commands (glass_active, window_state_get, window_state_set,
// open_files_take, menu_set_lang) instead run on the main thread inside dispatch_command and must
// not block.
//
// Adding a handler. Every command name is in the fixed table of dispatch.cpp from the start; its
// handler is bound in the file of its command group, src/commands/<group>.cpp, by one line in that
// file's binding list:
//
//     {"note_get", note_get},
//
// A name without a bound handler answers "<name>: not available yet".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "shell/invoke.hpp"

namespace orvik {

// Matches the message's command name against the table, byte for byte. On a match the command's
// arm takes the message over (answering it inline, or starting its handler detached on the
// asynchronous executor) and true is returned. Otherwise the message is left untouched and false
// is returned; the shell then answers "Command <name> not found". Called on the main thread.
bool dispatch_command(InvokeMessage&& message);

// The table's names, in table order.
std::span<const std::string_view> command_names();
// Whether the command is answered inline on the main thread.
bool command_is_inline(std::string_view name);
// Faults in the group files' bindings: a bound name that is not in the table, or one bound twice.
// Empty when the bindings are sound.
std::vector<std::string> command_binding_problems();

}  // namespace orvik
