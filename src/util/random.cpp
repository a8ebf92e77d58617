/*
 * Fills buffers from getrandom and builds version-4 UUIDs and their text forms from those bytes. A
 * failing source ends the process, so callers have no error to handle.
 */
#include "util/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include "util/hex.hpp"

namespace orvik {

void random_bytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness no id or key can be made safely.
      std::fputs("[random] the system random source failed\n", stderr);
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked for, so the loop moves on by what arrived until
    // nothing is left.
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::array<uint8_t, 16> uuid_v4_bytes() {
  std::array<uint8_t, 16> b{};
  random_bytes(b.data(), b.size());
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_simple(const std::array<uint8_t, 16>& bytes) { return to_hex(bytes); }

std::string uuid_hyphenated(const std::array<uint8_t, 16>& bytes) {
  std::string h = to_hex(bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string new_uuid_v4() { return uuid_hyphenated(uuid_v4_bytes()); }

}  // namespace orvik
