// The two internal faults of the crypto core.
//
// They are not errors a caller handles: a failure of the system's random source, and a refusal by
// the authenticated cipher (which refuses only plaintexts of 256 GiB or more, never produced here).
// Either stops the whole operation: the function throws `CryptoFault` before anything is sealed or
// returned, and nothing below the command catches it. The dispatcher and the blocking pool answer
// the command with "task aborted: <text>"; a background thread that calls into this component must
// catch it at its top and end the step it was running.
#pragma once

#include <stdexcept>
#include <string_view>

namespace orvik::crypto {

inline constexpr std::string_view kRandomSourceFault = "системный генератор случайных чисел";
inline constexpr std::string_view kCipherRefusalFault = "XChaCha20-Poly1305 не отказывает на данных до 256 ГБ";

class CryptoFault : public std::runtime_error {
 public:
  explicit CryptoFault(std::string_view text) : std::runtime_error(std::string(text)) {}
};

}  // namespace orvik::crypto
