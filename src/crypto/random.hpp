// The one source of keys, salts, nonces and ephemeral secrets of the encrypted formats.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "util/secure_buffer.hpp"

namespace orvik::crypto {

// `n` bytes from the operating system's random source (`getentropy`, asked for at most 256 bytes at
// a time). Thread-safe. A failure of the source throws `CryptoFault` with `kRandomSourceFault`
// (crypto/fault.hpp): the operation stops and nothing is sealed or written. (The process-ending
// draw of util/random.hpp and libsodium's `randombytes_buf` are not used here for that reason.)
SecureBytes random_bytes(size_t n);

// For tests: replaces the system source for the whole process until called again with an empty
// function. The source fills its span (at most 256 bytes at a time) and answers false to report a
// failure of the system's source.
using RandomSource = std::function<bool(std::span<uint8_t> out)>;
void set_random_source_for_testing(RandomSource source);

}  // namespace orvik::crypto
