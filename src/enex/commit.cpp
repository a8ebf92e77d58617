#include "enex/commit.hpp"

#include <utility>
#include <vector>

namespace orvik {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

size_t json_nesting_depth(const Json& value, size_t limit) {
  if (!value.is_structured()) return 0;
  size_t deepest = 1;
  // Each entry: a container and its depth; its children are pushed when it is popped.
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    if (deepest > limit) return deepest;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

bool is_lower_case_uuid(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id) {
      if (!is_lower_hex(c)) return false;
    }
    return true;
  }
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

}  // namespace orvik
