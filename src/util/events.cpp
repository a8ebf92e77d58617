#include "util/events.hpp"

#include <memory>

#include "util/guarded.hpp"

namespace orvik {
namespace {

Guarded<std::shared_ptr<const EventSender>> g_sender;

}  // namespace

void set_event_sender(EventSender sender) {
  std::shared_ptr<const EventSender> next;
  if (sender) next = std::make_shared<const EventSender>(std::move(sender));
  g_sender.set(std::move(next));
}

bool offer_event_sender(EventSender sender) {
  if (!sender) return false;
  auto next = std::make_shared<const EventSender>(std::move(sender));
  return g_sender.with([&](std::shared_ptr<const EventSender>& current) {
    if (current) return false;
    current = std::move(next);
    return true;
  });
}

void emit_event(std::string name, OrderedJson payload) {
  std::shared_ptr<const EventSender> sender = g_sender.get();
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
