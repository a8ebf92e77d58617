/*
 * Walks the bytes once and measures each hex run to its end before judging its length, so 65 hex
 * characters add nothing; repeated names collapse in the set.
 */
#include "util/sha_refs.hpp"

namespace orvik {

void scan_sha256_refs(std::string_view bytes, std::set<std::string>& out) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  size_t i = 0;
  while (i < bytes.size()) {
    if (!is_hex(bytes[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < bytes.size() && is_hex(bytes[i])) ++i;
    if (i - start == 64) out.emplace(bytes.substr(start, 64));
  }
}

}  // namespace orvik
