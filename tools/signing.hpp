// Signing release archives in the minisign format, so that Debian's `minisign -V` and the
// program's updater accept them.
//
// Public-key file (minisign's own form): an untrusted-comment line, then base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 public key. Secret-key file (ours): an untrusted-comment line, then
// base64 of "Ed", the key id and the 64-byte Ed25519 secret key; written with mode 0600 from its
// first byte and never printed. Signature file, four lines: an untrusted comment; base64 of the
// algorithm ("ED": the signature covers the file's BLAKE2b-512 digest, "Ed": the file itself), the
// key id and the signature; "trusted comment: <text>"; base64 of the global signature over the
// signature bytes followed by the comment text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::signing {

struct SecretKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> secret{};  // libsodium's Ed25519 secret key (seed and public key)
  ~SecretKey();
};

// A new key pair in a random key id: the secret key file (refused when it exists) and the public
// key file.
std::expected<void, std::string> generate_key_pair(const std::filesystem::path& secret_file,
                                                   const std::filesystem::path& public_file);
std::expected<SecretKey, std::string> read_secret_key(const std::filesystem::path& secret_file);
// The public-key file's text for a secret key.
std::string public_key_text(const SecretKey& key);

// The whole text of a signature of `data`.
std::string sign_text(const SecretKey& key, std::string_view data, bool prehashed, std::string_view trusted_comment);

// The default trusted comment: "timestamp:<s>\tfile:<name>\tversion:<v>".
std::string default_trusted_comment(int64_t timestamp, std::string_view file_name, std::string_view version);

// The updater's `pubkey` setting: base64 of the public-key file's text.
std::string config_key(std::string_view public_file_text);

}  // namespace orvik::signing
