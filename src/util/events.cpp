#include "util/events.hpp"

#include <memory>
#include <mutex>

namespace orvik {
namespace {

std::mutex g_mutex;
std::shared_ptr<const EventSender> g_sender;  // under g_mutex

}  // namespace

void set_event_sender(EventSender sender) {
  std::shared_ptr<const EventSender> next;
  if (sender) next = std::make_shared<const EventSender>(std::move(sender));
  std::lock_guard lock(g_mutex);
  g_sender = std::move(next);
}

bool offer_event_sender(EventSender sender) {
  if (!sender) return false;
  auto next = std::make_shared<const EventSender>(std::move(sender));
  std::lock_guard lock(g_mutex);
  if (g_sender) return false;
  g_sender = std::move(next);
  return true;
}

void emit_event(std::string name, OrderedJson payload) {
  std::shared_ptr<const EventSender> sender;
  {
    std::lock_guard lock(g_mutex);
    sender = g_sender;
  }
  if (sender) (*sender)(std::move(name), std::move(payload));
}

namespace {

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OrderedJson progress_json(const Progress& progress) {
  OrderedJson out = OrderedJson::object();
  out["done"] = progress.done;
  out["total"] = progress.total;
  out["rebuild"] = progress.rebuild;
  return out;
}

std::expected<void, std::string> emit_progress(std::string_view event, const Progress& progress) {
  if (!is_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  emit_event(std::string(event), progress_json(progress));
  return {};
}

}  // namespace orvik
