// Random values from the system random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvik {

// Fills `len` bytes from the system random source (getrandom).
void random_bytes(void* out, size_t len);

// A version-4 UUID, as 16 bytes and in the hyphenated lower-case form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::array<uint8_t, 16> uuid_v4_bytes();
std::string new_uuid_v4();
// The same bytes written as 32 digits without hyphens.
std::string uuid_simple(const std::array<uint8_t, 16>& bytes);
std::string uuid_hyphenated(const std::array<uint8_t, 16>& bytes);

}  // namespace orvik
