// Native objects a page holds by number, and the channels a page hands to a command.
//
// Resource table: a command keeps an object for the calling page under an unsigned 32-bit id
// (from 1 upward) and the page passes the id back to later commands. Each window has one table; it
// is emptied when the window's page loads again or the window goes, so a page never reaches what an
// earlier page left behind. Lookups name the type they expect: a missing id or an object of another
// type fails with invalid_resource_text.
//
// Channel: a command argument {"channel": <id>} names a channel the page opened; the native side
// sends each message as the event "vessa://channel" with the payload {id, message} to the calling
// window only. Messages of one channel reach the page in the order they were sent; a failed send
// (the page went away) is ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "util/json.hpp"

namespace orvik {

class AppHandle;

// "The resource id <rid> is invalid."
std::string invalid_resource_text(uint32_t rid);

// Thread-safe; the lock is held only while an id is added, looked up or removed.
class ResourceTable {
 public:
  template <typename T>
  uint32_t add(std::shared_ptr<T> value) {
    return add_erased(std::type_index(typeid(T)), std::move(value));
  }

  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> get(uint32_t rid) const {
    auto found = get_erased(rid, std::type_index(typeid(T)));
    if (!found) return std::unexpected(found.error());
    return std::static_pointer_cast<T>(*found);
  }

  // Removes the object only when it has the type T.
  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> take(uint32_t rid) {
    auto found = take_erased(rid, std::type_index(typeid(T)));
    if (!found) return std::unexpected(found.error());
    return std::static_pointer_cast<T>(*found);
  }

  // Removes the object of any type.
  std::expected<void, std::string> close(uint32_t rid);
  size_t size() const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };

  uint32_t add_erased(std::type_index type, std::shared_ptr<void> value);
  std::expected<std::shared_ptr<void>, std::string> get_erased(uint32_t rid, std::type_index type) const;
  std::expected<std::shared_ptr<void>, std::string> take_erased(uint32_t rid, std::type_index type);

  mutable std::mutex mutex_;
  uint32_t next_ = 1;
  std::map<uint32_t, Entry> entries_;
};

// The tables of every window, by window label. Thread-safe.
class ResourceTables {
 public:
  // The window's table, made on first use.
  std::shared_ptr<ResourceTable> table(std::string_view window_label);
  // The window's page loaded again or the window went: its objects are dropped (a command still
  // running keeps only its own references) and the next table starts again at 1.
  void forget(std::string_view window_label);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> tables_;
};

// The channel id of a command argument {"channel": <u32>}; nothing for anything else.
std::optional<uint32_t> channel_id_of(const Json& argument);

inline constexpr std::string_view kChannelEvent = "vessa://channel";

// One channel of one window.
class Channel {
 public:
  Channel(AppHandle& app, std::string window_label, uint32_t id)
      : app_(&app), window_(std::move(window_label)), id_(id) {}
  uint32_t id() const { return id_; }
  // Sends {id, message}; a failed send is ignored.
  void send(const OrderedJson& message) const;

 private:
  AppHandle* app_;
  std::string window_;
  uint32_t id_;
};

}  // namespace orvik
