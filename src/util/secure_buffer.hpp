// A byte buffer for key material and decrypted plaintext: wiped when dropped, never copied
// implicitly. Take `view()` only for as long as the buffer lives.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvik {

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t size);
  explicit SecureBytes(std::string_view bytes);
  ~SecureBytes();

  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;

  // An explicit copy, for the rare place that must keep two.
  SecureBytes clone() const { return SecureBytes(view()); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // Wipes and empties the buffer.
  void clear();
  // Grows or shrinks; bytes dropped by shrinking are wiped, and growing moves through a fresh
  // buffer so no unwiped copy is left behind by reallocation.
  void resize(size_t size);
  void append(std::string_view bytes);

 private:
  std::vector<uint8_t> bytes_;
};

// Wipes memory in a way the compiler cannot drop.
void secure_wipe(void* data, size_t len);

}  // namespace orvik
