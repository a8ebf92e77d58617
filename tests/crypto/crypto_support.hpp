// Helpers of the crypto tests: fixed bytes, a scripted random source, the committed vectors.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "crypto/random.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "support/test_paths.hpp"

namespace orvik::testing {

inline std::string unhex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::string());
}

inline SecureBytes secure_hex(std::string_view text) { return SecureBytes(unhex(text)); }

// Bytes start, start+1, ... (mod 256).
inline std::string seq(int start, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((start + static_cast<int>(i)) & 0xFF);
  return out;
}

// While it lives, the random source hands out the given bytes in order (and fails once they are
// used up, or from the start when `fail` is set). Records the size of every draw.
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::string bytes = {}, bool fail = false) : bytes_(bytes.begin(), bytes.end()), fail_(fail) {
    crypto::set_random_source_for_testing([this](std::span<uint8_t> out) {
      std::lock_guard lock(mutex_);
      draws_.push_back(out.size());
      if (fail_ || bytes_.size() < out.size()) return false;
      for (auto& b : out) {
        b = static_cast<uint8_t>(bytes_.front());
        bytes_.pop_front();
      }
      return true;
    });
  }
  ~ScriptedRandom() { crypto::set_random_source_for_testing(nullptr); }
  ScriptedRandom(const ScriptedRandom&) = delete;
  ScriptedRandom& operator=(const ScriptedRandom&) = delete;

  std::vector<size_t> draws() {
    std::lock_guard lock(mutex_);
    return draws_;
  }
  size_t left() {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<char> bytes_;
  bool fail_;
  std::vector<size_t> draws_;
};

inline Json load_crypto_vectors(const std::string& name) {
  auto json = read_json_file(std::string(ORVIK_TEST_DATA_DIR) + "/crypto/" + name);
  EXPECT_TRUE(json.has_value()) << (json ? "" : json.error());
  return json.value_or(Json());
}

}  // namespace orvik::testing
