// Helpers of the note-lock tests: universal key pairs with cheap key files, and a fixture that
// gives each test its own data folder for the device archive and pins, hand-driven clocks and
// empty sessions.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/key_file.hpp"
#include "crypto/labels.hpp"
#include "crypto/note_key.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/unlock_session.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"

namespace orvik::testing {

// A 32-byte key of `seed` repeated (distinct seeds, distinct keys).
inline SecureBytes test_key(int seed) { return SecureBytes(std::string(32, static_cast<char>(seed))); }

// A key file as the writer makes it, but at the smallest Argon2 cost the reader accepts, so that
// tests can open dozens of them. Salt and nonce derive from the key.
inline Json cheap_key_file(std::string_view password, const SecureBytes& key) {
  const crypto::Argon2Cost cost{8, 1, 1};
  const std::string salt = sha256_hex(key.view()).substr(0, 16);
  const std::string nonce = sha256_hex(std::string(key.view()) + "nonce").substr(0, 24);
  auto derived = crypto::derive_key_argon2id(password, salt, cost);
  EXPECT_TRUE(derived.has_value());
  std::string wrapped(48, '\0');
  EXPECT_TRUE(crypto::aead_encrypt(reinterpret_cast<uint8_t*>(wrapped.data()), key.view(),
                                   crypto::labels::kKeyFileAad, nonce, *derived));
  return Json{{"v", 1},
              {"kdf", Json{{"alg", "argon2id"}, {"m", cost.m}, {"t", cost.t}, {"p", cost.p}}},
              {"salt", base64_encode(salt)},
              {"nonce", base64_encode(nonce)},
              {"wrapped", base64_encode(wrapped)},
              {"kid", crypto::vault_key_id(key)}};
}

// A universal key-pair entry for the secret, its secret under the password (cheaply).
inline Json key_pair_entry(const SecureBytes& secret, std::string_view password, std::optional<int64_t> at = {}) {
  Json entry{{"public", base64_encode(crypto::x25519_public_key(secret))}, {"secret", cheap_key_file(password, secret)}};
  if (at) entry["at"] = *at;
  return entry;
}

inline std::string key_fingerprint(const SecureBytes& secret) { return sha256_hex(crypto::x25519_public_key(secret)); }

// Each test: a vault folder and a data folder of its own, the pins place in it, hand-driven clocks
// for the sessions (uptime) and the archive (wall time), no session, no memory blobs, no archive
// state, and the diagnostic lines collected.
class NotelockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(vault);
    std::filesystem::create_directories(data);
    set_note_key_pins_path_for_testing(pins_path());
    set_unlock_clock(&uptime);
    set_key_archive_clock(&wall);
    reset_key_archive_state_for_testing();
    note_lock_lock();
    set_diag_sink([this](std::string_view line, bool) { diag_lines.emplace_back(line); });
  }
  void TearDown() override {
    note_lock_lock();
    set_diag_sink(nullptr);
    set_unlock_clock(nullptr);
    set_key_archive_clock(nullptr);
    reset_key_archive_state_for_testing();
    set_note_key_pins_path_for_testing(std::nullopt);
  }

  std::filesystem::path pins_path() const { return data / "note-key-pins.json"; }
  std::filesystem::path archive_path() const { return data / "note-key-archive.json"; }
  void write_vault_json(const Json& value) const { write_bytes(vault / "vault.json", value.dump(2)); }
  Json vault_json() const { return read_json_file(vault / "vault.json").value(); }

  TempDir dir;
  std::filesystem::path vault = dir.path() / "vault";
  std::filesystem::path data = dir.path() / "data";
  ManualClock uptime{1'000'000};
  ManualClock wall{1'700'000'000'000};
  std::vector<std::string> diag_lines;
};

}  // namespace orvik::testing
