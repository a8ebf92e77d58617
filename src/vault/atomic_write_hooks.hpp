// Test hooks of the atomic write rule (vault/atomic_write.hpp).
#pragma once

#include <filesystem>
#include <functional>

namespace orvik {

// `observer` sees every folder fsync_dir is about to flush (empty to stop). Set it while no write
// runs: it is not guarded against running writes.
void set_folder_flush_observer_for_testing(std::function<void(const std::filesystem::path&)> observer);

}  // namespace orvik
