// Attachment names as they appear in note files: runs of exactly 64 lower-case hex characters.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orvik {

// Adds every maximal run of exactly 64 characters of 0-9 and a-f found in the bytes (a longer run
// holds no name).
void scan_sha256_refs(std::string_view bytes, std::set<std::string>& out);

}  // namespace orvik
