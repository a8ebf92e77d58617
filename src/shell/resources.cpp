/*
 * Keeps native objects under numeric ids in one table per window label, and turns ids in page JSON
 * back into numbers. The header's templates pass a type_index beside a type-erased pointer, and
 * their cast back is valid only because the lookups here compare that type first. The map of
 * tables and each table have separate mutexes.
 */
#include "shell/resources.hpp"
#include "shell/resource_ids.hpp"

#include <fmt/format.h>

#include "shell/shell.hpp"

namespace orvik {

std::string invalid_resource_text(uint32_t rid) { return fmt::format("The resource id {} is invalid.", rid); }

uint32_t ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  // Ids are never handed out twice in one table; wrapping past 2^32 - 1 skips ids still held.
  uint32_t rid = next_;
  while (rid == 0 || entries_.contains(rid)) ++rid;
  // Unsigned wrap is expected: after id 4294967295 this stores 0, which the next search skips to
  // reach 1.
  next_ = rid + 1;
  entries_.emplace(rid, Entry{type, std::move(value)});
  return rid;
}

std::expected<std::shared_ptr<void>, std::string> ResourceTable::get_erased(uint32_t rid, std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  // A missing id and a type mismatch give the same error, so callers cannot tell them apart.
  if (it == entries_.end() || it->second.type != type) return std::unexpected(invalid_resource_text(rid));
  return it->second.value;
}

std::expected<std::shared_ptr<void>, std::string> ResourceTable::take_erased(uint32_t rid, std::type_index type) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.type != type) return std::unexpected(invalid_resource_text(rid));
  auto value = std::move(it->second.value);
  entries_.erase(it);
  return value;
}

std::expected<void, std::string> ResourceTable::close(uint32_t rid) {
  // Locals are destroyed in reverse order, so declaring this before the guard lets the object's
  // destructor run with the mutex free, even if it calls back into the table.
  std::shared_ptr<void> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::unexpected(invalid_resource_text(rid));
  dropped = std::move(it->second.value);
  entries_.erase(it);
  return {};
}

size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<ResourceTable> ResourceTables::table(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  auto it = tables_.find(window_label);
  if (it == tables_.end()) it = tables_.emplace(std::string(window_label), std::make_shared<ResourceTable>()).first;
  return it->second;
}

void ResourceTables::forget(std::string_view window_label) {
  // Declared before the guard for the same reason as in close(): destroying a table may run many
  // object destructors.
  std::shared_ptr<ResourceTable> dropped;
  std::lock_guard lock(mutex_);
  auto it = tables_.find(window_label);
  if (it == tables_.end()) return;
  dropped = std::move(it->second);
  tables_.erase(it);
}

std::optional<uint32_t> u32_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
  } else if (value.is_number_integer()) {
    // The sign test must precede the cast, which would turn -1 into 4294967295. Floating-point
    // numbers such as 3.0 match neither branch.
    const int64_t n = value.get<int64_t>();
    if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<uint32_t> channel_id_of(const Json& argument) {
  if (!argument.is_object()) return std::nullopt;
  auto it = argument.find("channel");
  if (it == argument.end()) return std::nullopt;
  return u32_of(*it);
}

void Channel::send(const OrderedJson& message) const {
  OrderedJson payload = OrderedJson::object();
  payload["id"] = id_;
  payload["message"] = message;
  (void)app_->emit_to(window_, kChannelEvent, payload);
}

}  // namespace orvik
