/*
 * Keeps one process-wide lookup function and asks it for a vault's sink.
 */
#include "index/attach_sink.hpp"

#include <mutex>

namespace orvik {
namespace {

std::mutex g_lookup_mutex;
std::shared_ptr<const AttachSinkLookup> g_lookup;  // under g_lookup_mutex

}  // namespace

void set_attach_sink_lookup(AttachSinkLookup lookup) {
  auto next = lookup ? std::make_shared<const AttachSinkLookup>(std::move(lookup)) : nullptr;
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(next);
}

std::shared_ptr<AttachJobSink> find_attach_sink(const Path& vault) {
  std::shared_ptr<const AttachSinkLookup> lookup;
  {
    // The call below runs on a copy outside the lock, so a lookup may itself take locks or be
    // replaced meanwhile.
    std::lock_guard lock(g_lookup_mutex);
    lookup = g_lookup;
  }
  return lookup ? (*lookup)(vault) : nullptr;
}

}  // namespace orvik
