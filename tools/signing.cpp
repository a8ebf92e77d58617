/*
 * Creates Ed25519 key pairs, reads the secret key back from its file, and formats public keys and
 * signatures as text. A key file holds one base64 line in which a two-byte tag and the key id
 * precede the key, so the writer and the reader must agree on the same byte offsets. The functions
 * that generate, read or sign first make sure libsodium is initialised; the others only format
 * bytes. File and parse failures come back as strings that start with the path, while a failed
 * libsodium start aborts the process.
 */
#include "signing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace orvik::signing {
namespace {

std::string base64(const void* data, size_t size) {
  // The macro's length includes the terminating NUL, which the resize below drops: 74 bytes need
  // 101 here and leave 100 characters.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number in upper-case hex.
  std::string out;
  // Testing before the decrement lets the unsigned index stop after 0 without wrapping. Bytes 01
  // 02 up to 08 print as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

void init_sodium() {
  // A repeated call returns 1, not a negative value, so each entry point can call this without
  // tracking state.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

// Declaring a destructor suppresses the implicit move, so a moved-from key is really copied, and
// each copy wipes its own bytes.
SecretKey::~SecretKey() { sodium_memzero(secret.data(), secret.size()); }

std::string public_key_text(const SecretKey& key) {
  std::vector<uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  // The secret array is the 32-byte seed followed by the public key, so offset 32 starts the
  // public half. The total is 2 + 8 + 32 = 42 bytes.
  bytes.insert(bytes.end(), key.secret.begin() + 32, key.secret.end());
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(key.key_id),
                     base64(bytes.data(), bytes.size()));
}

std::expected<void, std::string> generate_key_pair(const std::filesystem::path& secret_file,
                                                   const std::filesystem::path& public_file) {
  init_sodium();
  SecretKey key;
  randombytes_buf(key.key_id.data(), key.key_id.size());
  std::array<uint8_t, 32> pk{};
  crypto_sign_keypair(pk.data(), key.secret.data());
  std::vector<uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  // 2 + 8 + 64 = 74 bytes, the exact length read_secret_key demands.
  bytes.insert(bytes.end(), key.secret.begin(), key.secret.end());
  std::string text = fmt::format("untrusted comment: orvik-sign secret key {}\n{}\n", key_id_hex(key.key_id),
                                 base64(bytes.data(), bytes.size()));
  sodium_memzero(bytes.data(), bytes.size());
  // Private from the first byte: created with 0600 (the mask can only narrow it) and exclusively,
  // so an existing key is never overwritten.
  int fd = ::open(secret_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", secret_file.string(), io_error_text(errno)));
  int err = write_all_fd(fd, text);
  // Flushing only after a complete write keeps the first error, and errno is saved before close
  // can change it.
  if (err == 0 && full_flush(fd) != 0) err = errno;
  ::close(fd);
  sodium_memzero(text.data(), text.size());
  if (err != 0) return std::unexpected(fmt::format("{}: {}", secret_file.string(), io_error_text(err)));
  const std::string pub = public_key_text(key);
  // Unlike the secret file, this one may be replaced: its text can be rebuilt from the secret key.
  fd = ::open(public_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", public_file.string(), io_error_text(errno)));
  err = write_all_fd(fd, pub);
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("{}: {}", public_file.string(), io_error_text(err)));
  return {};
}

std::expected<SecretKey, std::string> read_secret_key(const std::filesystem::path& secret_file) {
  init_sodium();
  auto text = read_file_bytes(secret_file);
  if (!text) return std::unexpected(fmt::format("{}: {}", secret_file.string(), text.error()));
  auto bad = [&] { return std::unexpected(fmt::format("{}: not an orvik-sign secret key", secret_file.string())); };
  size_t first = text->find('\n');
  if (first == std::string::npos) return bad();
  size_t end = text->find('\n', first + 1);
  // The final newline is optional. With newlines at 10 and 111, this takes 100 characters from
  // position 11.
  std::string line = text->substr(first + 1, end == std::string::npos ? std::string::npos : end - first - 1);
  std::vector<uint8_t> bytes(74 + 8);
  size_t len = 0;
  // No characters are ignored in decoding, so a carriage return before the newline makes the key
  // invalid.
  if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 74 || bytes[0] != 'E' || bytes[1] != 'd') {
    sodium_memzero(bytes.data(), bytes.size());
    sodium_memzero(text->data(), text->size());
    return bad();
  }
  SecretKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(key.secret.data(), bytes.data() + 10, 64);
  sodium_memzero(bytes.data(), bytes.size());
  sodium_memzero(text->data(), text->size());
  return key;
}

std::string sign_text(const SecretKey& key, std::string_view data, bool prehashed, std::string_view trusted_comment) {
  init_sodium();
  std::array<uint8_t, 64> digest{};
  // The view may later point into digest, which is therefore declared outside the branch to
  // outlive it.
  std::string_view message = data;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  std::array<uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.secret.data());
  std::vector<uint8_t> line = {'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  // Signing the first signature together with the comment ties them, so a comment can't be moved
  // to another signature. The comment must hold no line break, since the output gives it one line.
  std::vector<uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), key.secret.data());
  return fmt::format("untrusted comment: signature from orvik-sign secret key\n{}\ntrusted comment: {}\n{}\n",
                     base64(line.data(), line.size()), trusted_comment, base64(global.data(), global.size()));
}

std::string default_trusted_comment(int64_t timestamp, std::string_view file_name, std::string_view version) {
  return fmt::format("timestamp:{}\tfile:{}\tversion:{}", timestamp, file_name, version);
}

std::string config_key(std::string_view public_file_text) {
  // The whole text is encoded, comment line included, so the key inside ends up base64-encoded
  // twice.
  return base64(public_file_text.data(), public_file_text.size());
}

}  // namespace orvik::signing
