/*
 * Turns a progress record into its JSON payload and emits it through the application handle,
 * handing the emit result back unchanged.
 */
#include "commands/progress.hpp"

#include "shell/shell.hpp"

namespace orvik {

std::expected<void, std::string> emit_progress(AppHandle& app, std::string_view event, const Progress& progress) {
  return app.emit(event, progress_json(progress));
}

}  // namespace orvik
