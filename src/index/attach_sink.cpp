#include "index/attach_sink.hpp"

#include <map>
#include <mutex>

namespace orvik {
namespace {

struct SinkRegistry {
  std::mutex mutex;
  std::map<Path, std::shared_ptr<AttachJobSink>> sinks;  // by attach_vault_key
};

SinkRegistry& sink_registry() {
  static SinkRegistry* registry = new SinkRegistry;  // lives as long as the process's threads
  return *registry;
}

}  // namespace

Path attach_vault_key(const Path& vault) {
  // Iterating a path yields its components with repeated separators folded; a trailing separator
  // shows up as one last empty component.
  Path key;
  for (const auto& part : vault) {
    if (!part.empty()) key /= part;
  }
  return key;
}

void set_attach_sink(const Path& vault, std::shared_ptr<AttachJobSink> sink) {
  auto& registry = sink_registry();
  std::lock_guard lock(registry.mutex);
  registry.sinks[attach_vault_key(vault)] = std::move(sink);
}

std::shared_ptr<AttachJobSink> find_attach_sink(const Path& vault) {
  auto& registry = sink_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.sinks.find(attach_vault_key(vault));
  return it == registry.sinks.end() ? nullptr : it->second;
}

}  // namespace orvik
