/*
 * Implements a move-only byte buffer whose old contents are overwritten before their memory is
 * given back. Destruction, move assignment and growth all go through clear() for that.
 */
#include "util/secure_buffer.hpp"

#include <cstring>

#include <sodium.h>

namespace orvik {

void secure_wipe(void* data, size_t len) {
  if (data && len) sodium_memzero(data, len);
}

SecureBytes::SecureBytes(size_t size) : bytes_(size) {}

SecureBytes::SecureBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecureBytes::~SecureBytes() { clear(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecureBytes::clear() {
  // Must come before the two calls below: the vector's clear() only sets the size to 0, and
  // shrink_to_fit may free the memory as it stands.
  secure_wipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

void SecureBytes::resize(size_t size) {
  if (size <= bytes_.size()) {
    secure_wipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
    return;
  }
  std::vector<uint8_t> grown;
  // With the final size reserved first, neither assign nor resize has to reallocate.
  grown.reserve(size);
  grown.assign(bytes_.begin(), bytes_.end());
  grown.resize(size);
  clear();
  bytes_ = std::move(grown);
}

// `more` must not point into this buffer, since growing wipes and frees the old storage before the
// copy at the end reads it.
void SecureBytes::append(std::string_view more) {
  size_t old = bytes_.size();
  if (old + more.size() > bytes_.capacity()) {
    resize(old + more.size());
  } else {
    bytes_.resize(old + more.size());
  }
  if (!more.empty()) std::memcpy(bytes_.data() + old, more.data(), more.size());
}

}  // namespace orvik
