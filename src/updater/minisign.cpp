/*
 * Checks an update archive against a minisign signature and ties that signature to the announced
 * version. verify_update_signature decodes the key file, then the signature file, compares their
 * key ids, and verifies the signature over the archive and the global signature over the trusted
 * comment. Only then does check_signed_version read the version from that comment. The order
 * matters: the comment proves nothing until the global signature has passed. Each failure returns
 * at once with its own UpdaterError.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "updater/semver.hpp"
#include "util/base64.hpp"
#include "util/sodium_init.hpp"
#include "util/utf8.hpp"

namespace orvik::updater {
namespace {

constexpr size_t kKeyIdBytes = 8;
// Two algorithm bytes come first, then the key id, then the raw key, so the key starts at offset
// 10; the signature line has the same layout.
constexpr size_t kPublicKeyFileBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr size_t kSignatureLineBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;           // 74
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

UpdaterError signature_error(std::string_view text) { return UpdaterError{ErrorKind::Signature, std::string(text)}; }

// Lines as the file's reader splits them: at LF, a CR before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so the decoded string must outlive them. "a\r\nb\n" gives "a" and
  // "b": a final newline adds no empty line, while a blank line in the middle is kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The base64 text of a whole file, decoded to UTF-8 text.
std::expected<std::string, UpdaterError> decode_file(std::string_view base64_text) {
  auto decoded = base64_decode_explained(base64_text);
  if (!decoded) return std::unexpected(error_with(ErrorKind::Base64, decoded.error()));
  if (!utf8_valid(*decoded)) return std::unexpected(signature_not_utf8(base64_text));
  return std::move(*decoded);
}

// Reads two bytes without a length check; callers must have checked the decoded size first.
bool supported_algorithm(std::string_view bytes) { return bytes[0] == 'E' && (bytes[1] == 'd' || bytes[1] == 'D'); }

}  // namespace

std::expected<void, UpdaterError> verify_update_signature(std::string_view data, std::string_view signature_text,
                                                          std::string_view pubkey_text, std::string_view announced,
                                                          bool require_signed_version) {
  // libsodium has to be initialised before its functions are used.
  ensure_sodium();
  auto key_file = decode_file(pubkey_text);
  if (!key_file) return std::unexpected(key_file.error());
  const auto key_lines = lines_of(*key_file);
  // The first line, the untrusted comment, is never examined; only the line count matters, and
  // lines after the needed ones are ignored.
  if (key_lines.size() < 2) return std::unexpected(signature_error(kInvalidEncodingText));
  auto key = base64_decode(key_lines[1]);
  if (!key || key->size() != kPublicKeyFileBytes) return std::unexpected(signature_error(kInvalidEncodingText));
  if (!supported_algorithm(*key)) return std::unexpected(signature_error(kUnsupportedAlgorithmText));

  auto sig_file = decode_file(signature_text);
  if (!sig_file) return std::unexpected(sig_file.error());
  const auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4) return std::unexpected(signature_error(kInvalidEncodingText));
  auto sig = base64_decode(sig_lines[1]);
  if (!sig || sig->size() != kSignatureLineBytes) return std::unexpected(signature_error(kInvalidEncodingText));
  if (!sig_lines[2].starts_with(kTrustedPrefix)) return std::unexpected(signature_error(kInvalidEncodingText));
  auto global = base64_decode(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected(signature_error(kInvalidEncodingText));
  if (!supported_algorithm(*sig)) return std::unexpected(signature_error(kUnsupportedAlgorithmText));

  // Compares bytes 2 to 9 of both. A signature made with another key thus gets its own error
  // instead of a general verification failure.
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) return std::unexpected(signature_error(kOtherKeyText));

  const auto* public_key = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);
  int verified = -1;
  // The signature's second letter picks what was signed: with "D" the 64-byte BLAKE2b digest of
  // the archive, with "d" the archive bytes themselves.
  if ((*sig)[1] == 'D') {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, public_key);
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           public_key);
  }
  if (verified != 0) return std::unexpected(signature_error(kVerificationFailedText));

  // The global signature covers the 64 signature bytes followed by the comment without its
  // 17-character prefix. This binds the comment to this one signature, so it cannot be moved to
  // another.
  const std::string_view comment = sig_lines[2].substr(kTrustedPrefix.size());
  std::string global_message(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  global_message.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  public_key) != 0) {
    return std::unexpected(signature_error(kVerificationFailedText));
  }
  return check_signed_version(comment, announced, require_signed_version);
}

std::expected<void, UpdaterError> check_signed_version(std::string_view trusted_comment, std::string_view announced,
                                                       bool require_signed_version) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> signed_version;
  // Walks the tab-separated fields and stops at the first match: in "timestamp:1\tversion:1.2.3"
  // the first field is passed over and the second gives "1.2.3".
  for (std::string_view rest = trusted_comment;;) {
    const size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.size() >= kField.size() && field.starts_with(kField)) {
      signed_version = field.substr(kField.size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // Signatures without a version field are accepted unless the caller insists on one.
  if (!signed_version) {
    if (require_signed_version) return std::unexpected(fixed_error(ErrorKind::SignedVersionMissing));
    return {};
  }
  auto a = parse_version(without_leading_v(*signed_version));
  auto b = parse_version(without_leading_v(announced));
  // When both parse, "v1.2.3" equals "1.2.3". If either does not, the raw texts are compared, and
  // there a leading "v" counts.
  const bool same = a && b ? *a == *b : *signed_version == announced;
  if (!same) return std::unexpected(signed_version_mismatch(*signed_version, announced));
  return {};
}

}  // namespace orvik::updater
