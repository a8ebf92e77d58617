// Checking an update archive's minisign signature against the configured public key, and the
// version the signature's trusted comment names against the version the server announced.
//
// Key (base64 of the public-key file): an untrusted comment line, then base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 key. Signature (base64 of the signature file): an untrusted
// comment; base64 of "Ed" (over the archive) or "ED" (over its BLAKE2b-512 digest), the key id and
// the 64-byte signature; "trusted comment: <text>"; base64 of the global signature over the
// signature bytes and the comment text. Lines end in LF or CRLF.
#pragma once

#include <expected>
#include <string_view>

#include "updater/errors.hpp"

namespace orvik::updater {

// Nothing on success. `announced` is the manifest's version.
std::expected<void, UpdaterError> verify_update_signature(std::string_view data, std::string_view signature_text,
                                                          std::string_view pubkey_text, std::string_view announced,
                                                          bool require_signed_version);

// The trusted comment's tab-separated fields: the first "version:<v>" field (fields under 8 bytes
// skipped) must name the announced version (every leading "v" aside, build metadata included;
// byte for byte when either is no semantic version). No version field passes unless
// `require_signed_version`.
std::expected<void, UpdaterError> check_signed_version(std::string_view trusted_comment, std::string_view announced,
                                                       bool require_signed_version);

}  // namespace orvik::updater
