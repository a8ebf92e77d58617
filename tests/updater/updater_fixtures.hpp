// Fixtures of the updater tests: signing keys made with the release signer's own code, and the
// updater's state for a configuration.
#pragma once

#include <sodium.h>

#include <memory>
#include <string>
#include <string_view>

#include "signing.hpp"
#include "updater/config.hpp"
#include "util/base64.hpp"
#include "util/sodium_init.hpp"

namespace orvik::testing {

struct TestKey {
  std::unique_ptr<signing::SecretKey> secret = std::make_unique<signing::SecretKey>();
  std::string pubkey;  // the updater's `pubkey` text for it

  // The base64 signature text (what a manifest's `signature` holds) of `data`.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view comment = "timestamp:1700000000\tfile:app.tar.gz") const {
    return base64_encode(signing::sign_text(*secret, data, prehashed, comment));
  }
  // The signature file's text (before base64).
  std::string sign_file(std::string_view data, bool prehashed, std::string_view comment) const {
    return signing::sign_text(*secret, data, prehashed, comment);
  }
};

inline TestKey make_test_key() {
  ensure_sodium();
  TestKey key;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, key.secret->secret.data());
  randombytes_buf(key.secret->key_id.data(), key.secret->key_id.size());
  key.pubkey = signing::config_key(signing::public_key_text(*key.secret));
  return key;
}

inline std::shared_ptr<updater::UpdaterState> state_for(updater::Config config) {
  auto state = std::make_shared<updater::UpdaterState>();
  state->config = std::move(config);
  return state;
}

}  // namespace orvik::testing
