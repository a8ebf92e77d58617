#include "sync_push.hpp"

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "support/server_process.hpp"
#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "sync/paths.hpp"
#include "sync/push.hpp"
#include "util/digest.hpp"
#include "vault/session.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMinAttachment = 4 * 1024;
constexpr size_t kMaxAttachment = 64 * 1024;
constexpr size_t kTransferWorkers = 16;  // the engine's width for a server

// Varied bytes of a length between the bounds, from a xorshift stream seeded by `i`.
std::string attachment_bytes(size_t i) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (i * 0xBF58476D1CE4E5B9ull);
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  const size_t size = kMinAttachment + next() % (kMaxAttachment - kMinAttachment + 1);
  std::string out(size, '\0');
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t v = next();
    std::memcpy(out.data() + at, &v, std::min<size_t>(8, size - at));
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<SyncPushRig>, std::string> SyncPushRig::start(std::shared_ptr<VaultSession> session,
                                                                           const fs::path& work,
                                                                           size_t attachments) {
  std::unique_ptr<SyncPushRig> rig(new SyncPushRig);
  rig->work_ = work;
  rig->copy_ = work / "sync-push-copy";
  const fs::path vault = session->vault_root;
  for (size_t i = 0; i < attachments; ++i) {
    const std::string bytes = attachment_bytes(i);
    const std::string name = sha256_hex(bytes);
    const fs::path file = vault / "blobs" / name.substr(0, 2) / name;
    std::error_code ec;
    if (fs::exists(file, ec)) continue;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return std::unexpected("writing " + file.string());
    rig->added_.push_back(file);
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = it->path().lexically_relative(vault).generic_string();
    if (!is_syncable_path(rel)) continue;
    rig->bytes_ += static_cast<int64_t>(it->file_size(ec));
    rig->syncable_.push_back(std::move(rel));
  }
  rig->files_ = rig->syncable_.size();

  auto server = testing::ServerProcess::start(work, {"--token", "bench"});
  if (!server) return std::unexpected(server.error());
  rig->server_ = std::move(*server);

  const fs::path db_path = work / "sync-push.sqlite";
  fs::remove(db_path, ec);
  auto db = open_sync_db(db_path.string());
  if (!db) return std::unexpected(db.error());
  auto engine = std::make_shared<SyncEngine>();
  engine->vault = std::move(session);
  engine->client = std::make_unique<SyncClient>(rig->server_->base_url(), "bench");
  engine->db = std::move(*db);
  engine->worker_count = kTransferWorkers;
  rig->engine_ = std::move(engine);
  return rig;
}

SyncPushRig::~SyncPushRig() {
  engine_.reset();
  server_.reset();
  std::error_code ec;
  for (const auto& file : added_) fs::remove(file, ec);
  fs::remove_all(copy_, ec);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work_ / (std::string("sync-push.sqlite") + suffix), ec);
}

std::expected<void, std::string> SyncPushRig::push() {
  auto pushed = push_changes(*engine_, true);
  if (!pushed) return std::unexpected("push: " + sync_error_text(pushed.error()));
  std::lock_guard lock(engine_->counters_mutex);
  if (engine_->counters.pushed != files_)
    return std::unexpected(fmt::format("push: {} of {} files went up", engine_->counters.pushed, files_));
  return {};
}

std::expected<void, std::string> SyncPushRig::bare_copy() {
  const fs::path vault = engine_->vault->vault_root;
  std::error_code ec;
  fs::remove_all(copy_, ec);
  for (const auto& rel : syncable_) {
    const fs::path target = copy_ / rel;
    fs::create_directories(target.parent_path(), ec);
    if (!fs::copy_file(vault / rel, target, fs::copy_options::overwrite_existing, ec))
      return std::unexpected(fmt::format("copying {}: {}", rel, ec.message()));
  }
  return {};
}

}  // namespace orvik::bench
