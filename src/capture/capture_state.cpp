/*
 * Builds a JSON object holding its own copies of both texts.
 */
#include "capture/capture_state.hpp"

namespace orvik {

Json capture_warning(std::string_view kind, std::string_view label) {
  return Json{{"kind", std::string(kind)}, {"label", std::string(label)}};
}

}  // namespace orvik
