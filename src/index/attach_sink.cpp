#include "index/attach_sink.hpp"

#include <map>
#include <mutex>

namespace orvik {
namespace {

struct SinkRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AttachJobSink>> sinks;  // by vault root as given
};

SinkRegistry& sink_registry() {
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

}  // namespace

void set_attach_sink(const Path& vault, std::shared_ptr<AttachJobSink> sink) {
  auto& registry = sink_registry();
  std::lock_guard lock(registry.mutex);
  registry.sinks[vault.string()] = std::move(sink);
}

std::shared_ptr<AttachJobSink> find_attach_sink(const Path& vault) {
  auto& registry = sink_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.sinks.find(vault.string());
  return it == registry.sinks.end() ? nullptr : it->second;
}

}  // namespace orvik
