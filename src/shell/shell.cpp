#include "shell/shell.hpp"

#include <fmt/format.h>

namespace orvik {

std::string setup_failed_text(std::string_view error) { return fmt::format("Failed to setup app: {}", error); }

}  // namespace orvik
