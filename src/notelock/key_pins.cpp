/*
 * Keeps a JSON file of public key digests and checks the vault's universal key against it before a
 * note key is wrapped. A key vouched for by the unlock session is pinned without comparison;
 * otherwise the key stored in the vault must match its pin, or becomes the pin when there is none.
 * Reads and updates of the file share one mutex.
 */
#include "notelock/key_pins.hpp"

#include <mutex>

#include "crypto/note_key.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/universal_key.hpp"
#include "notelock/unlock_session.hpp"
#include "util/digest.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr const char* kPinMismatchText =
    "the universal key in vault.json differs from the one this device knows; enter the universal password once to "
    "confirm it";
constexpr const char* kDamagedText = "the universal key in vault.json is damaged";

std::mutex& pins_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Callers hold pins_mutex(). A missing file yields an empty object, so the first pin can create
// it.
Json read_pins_file(const Path& path) {
  auto value = read_json_file(path);
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

void set_pin(const std::string& name, std::string_view public_key) {
  auto path = note_key_pins_path();
  if (!path || !path->has_parent_path()) return;
  // Covers read, change and write together, so a pin set by another thread in between is not lost.
  std::lock_guard lock(pins_mutex());
  Json pins = read_pins_file(*path);
  pins[name] = sha256_hex(public_key);
  (void)write_json_file(*path, pins, AtomicWriteOptions{.mode = 0600});
}

}  // namespace

Json read_key_pins() {
  auto path = note_key_pins_path();
  if (!path) return Json::object();
  std::lock_guard lock(pins_mutex());
  return read_pins_file(*path);
}

void pin_universal_key(const Path& vault, std::string_view public_key) { set_pin(vault_key_text(vault), public_key); }

void pin_key(const Path& vault, std::string_view name, std::string_view public_key) {
  set_pin(vault_key_text(vault) + "#" + std::string(name), public_key);
}

std::expected<Json, std::string> confirmed_universal_public_key(const Path& vault, const SecureBytes& note_key,
                                                                std::string_view note_id) {
  std::string public_key;
  // This overwrites a differing pin, which is how a changed key becomes accepted after its
  // password was entered.
  if (auto proven = session_universal_public_key(vault)) {
    public_key = std::move(*proven);
    pin_universal_key(vault, public_key);
  } else {
    auto stored = universal_public_key(vault);
    if (!stored) return std::unexpected(stored.error());
    public_key = std::move(*stored);
    if (note_key_pins_path()) {
      // Works on a copy, with the mutex released again; pin_universal_key below locks it itself
      // and would deadlock if it were still held.
      const Json pins = read_key_pins();
      auto pin = pins.find(vault_key_text(vault));
      // An entry that is not a string is treated like a missing one and replaced.
      if (pin == pins.end() || !pin->is_string()) {
        pin_universal_key(vault, public_key);
      } else if (pin->get_ref<const std::string&>() != sha256_hex(public_key)) {
        return std::unexpected(kPinMismatchText);
      }
    }
  }
  auto wrapped = crypto::wrap_note_key(public_key, note_key, note_id);
  // Any wrapping failure is answered with this one text, whichever branch supplied the key.
  if (!wrapped) return std::unexpected(kDamagedText);
  return std::move(*wrapped);
}

}  // namespace orvik
