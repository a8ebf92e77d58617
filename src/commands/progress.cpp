#include "commands/progress.hpp"

#include "shell/shell.hpp"

namespace orvik {

std::expected<void, std::string> emit_progress(AppHandle& app, std::string_view event, const Progress& progress) {
  return app.emit(event, Json{{"done", progress.done}, {"total", progress.total}, {"rebuild", progress.rebuild}});
}

}  // namespace orvik
