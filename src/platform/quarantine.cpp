#include "platform/quarantine.hpp"

namespace orvik {

void mark_quarantined(const std::filesystem::path&) {}

}  // namespace orvik
