/*
 * Measures a new device's pull of a vault from a separate server process, with three plainer
 * transfers of the same files to compare. start() collects the files in files_, as pairs of source
 * path and vault path, and uploads them; afterwards pull(), bare_copy(), bare_get() and
 * bare_stream() just read that list. The pulls and the first two plain transfers write to folders
 * named by `run` under root_, so a device stays new only while its number is unused.
 * bench_device_engine() stands apart from the rig and builds the device for any caller with a
 * server address and token.
 */
#include "sync_pull.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/sync_hooks.hpp"
#include "app/vault_open.hpp"
#include "attach_queue/queue.hpp"
#include "generator.hpp"
#include "loopback.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/server_process.hpp"
#include "sync/client.hpp"
#include "sync/engine.hpp"
#include "sync/paths.hpp"
#include "sync/pull.hpp"
#include "util/digest.hpp"
#include "util/parallel.hpp"
#include "vault/session.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;

// Handed to the server process at its start and sent by each client, so both sides must use this
// one value.
constexpr const char* kSyncPullToken = "bench";
// Width of the untimed upload in start(); it has no part in the measured steps.
constexpr size_t kSenders = 4;
constexpr size_t kBareGetThreads = 16;  // the engine's transfer workers

std::expected<void, std::string> write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected("cannot create " + path.string());
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts as
  // well, because buffered bytes may fail to reach the disk only at that point.
  if (std::fclose(f) != 0 || !ok) return std::unexpected("writing " + path.string());
  return {};
}

}  // namespace

std::expected<std::shared_ptr<SyncEngine>, std::string> bench_device_engine(const fs::path& root, int run,
                                                                           const std::string& url,
                                                                           const std::string& token, FakeApp& app) {
  // Run 3 gets its vault in device-3 and its data in device-3-data, side by side, so the data
  // folder is never inside the synced one.
  const fs::path target = root / fmt::format("device-{}", run);
  const fs::path data = root / fmt::format("device-{}-data", run);
  std::error_code ec;
  fs::create_directories(data, ec);
  auto session = open_vault_session(data, target.string());
  if (!session) return std::unexpected("opening the device's vault: " + session.error());
  // As the program opens a vault: its attachment queue owns the session before sync starts.
  resume_attach_queue(*session);
  SyncConfig settings;
  settings.mode = "server";
  settings.url = url;
  settings.token = token;
  settings.device = "bench";
  settings.folder = target.string();
  auto engine = new_sync_engine(*session, data, settings, nullptr, app);
  if (!engine) return std::unexpected("sync engine: " + engine.error());
  (*engine)->integration = app_sync_integration();
  (*engine)->emit = [](std::string, OrderedJson) {};
  return engine;
}

std::expected<std::unique_ptr<SyncPullRig>, std::string> SyncPullRig::start(const fs::path& root,
                                                                           const fs::path& vault, size_t attachments) {
  std::unique_ptr<SyncPullRig> rig(new SyncPullRig);
  rig->root_ = root / "sync-pull";
  std::error_code ec;
  fs::remove_all(rig->root_, ec);
  fs::create_directories(rig->root_, ec);

  for (auto it = fs::recursive_directory_iterator(vault, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // The generic form uses forward slashes; the same string serves as the server path and, joined
    // to a target folder, as the local one.
    const std::string rel = fs::relative(it->path(), vault).generic_string();
    if (!is_syncable_path(rel)) continue;
    rig->files_.emplace_back(it->path(), rel);
    rig->bytes_ += static_cast<int64_t>(it->file_size());
  }
  // A fixed seed gives the same sizes and bytes on each start, so figures from different runs
  // compare.
  Prng rng(7);
  const fs::path blobs = rig->root_ / "attachments";
  for (size_t i = 0; i < attachments; ++i) {
    // Sizes are whole KiB, hence multiples of 8, and the 8-byte steps below fill the buffer with
    // no tail: 16 KiB takes 2048 steps.
    std::string bytes(rng.between(16, 64) * 1024, '\0');
    for (size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      const uint64_t x = rng.next();
      std::memcpy(bytes.data() + j, &x, 8);
    }
    // An attachment is named by the hash of its contents, so the bytes must be final before the
    // name is taken.
    const std::string name = sha256_hex(bytes);
    const std::string rel = attachment_server_path(name);
    if (auto w = write_file(blobs / rel, bytes); !w) return std::unexpected(w.error());
    rig->files_.emplace_back(blobs / rel, rel);
    rig->bytes_ += static_cast<int64_t>(bytes.size());
  }

  auto server = testing::ServerProcess::start(rig->root_, {"--token", kSyncPullToken});
  if (!server) return std::unexpected(server.error());
  rig->server_ = std::move(*server);
  rig->base_url_ = rig->server_->base_url();

  SyncClient client(rig->base_url_, kSyncPullToken);
  std::atomic<size_t> failed{0};
  std::string first_error;
  std::mutex error_mutex;
  // Each file index is one task, and the tasks share the client, the failure count and the first
  // error.
  auto sent = run_on_own_threads(kSenders, rig->files_.size(), [&](size_t i) {
    const auto& [source, rel] = rig->files_[i];
    auto put = client.put_file_from_disk(source, rel, std::nullopt);
    // A connection the loopback server reset under load is tried once more.
    if (!put && put.error().kind == SyncError::Kind::Offline) put = client.put_file_from_disk(source, rel, std::nullopt);
    // An answer from the server is not enough: any outcome other than Stored counts as a failure,
    // or later pulls would miss the file.
    if (put && put->kind == PutOutcome::Kind::Stored) return;
    // fetch_add returns the old value, so just the first failing task sees 0 and writes the
    // message; later failures raise the count alone.
    if (failed.fetch_add(1) == 0) {
      std::lock_guard lock(error_mutex);
      first_error = put ? rel + ": " + put->text : rel + ": " + sync_error_text(put.error());
    }
  });
  if (!sent) return std::unexpected(sent.error());
  if (failed.load() != 0) return std::unexpected(fmt::format("{} files not stored, first {}", failed.load(), first_error));

  auto app = FakeShell().build_fake(AppBuilder{}, AppContext{});
  if (!app) return std::unexpected(app.error());
  rig->app_ = std::move(*app);
  return rig;
}

SyncPullRig::~SyncPullRig() {
  // The server goes first, since it was started on root_ and should not be running while that
  // folder is removed.
  server_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::expected<SyncPullRig::Pulled, std::string> SyncPullRig::pull(int run) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  Pulled times;
  const auto start = Clock::now();
  auto engine = bench_device_engine(root_, run, base_url_, kSyncPullToken, *app_);
  if (!engine) return std::unexpected(engine.error());
  // Copied out now because the engine is released below, while the path is still needed for the
  // queue and the final check.
  const fs::path target = (*engine)->vault->vault_root;
  auto pulled = pull_changes(**engine);
  // Stopping and releasing the engine belong to the measured time, and both happen before the
  // pull's result is looked at, so a failed pull shuts down the same way.
  stop_sync(**engine);
  engine->reset();
  times.pull_ms = since(start);
  if (!pulled) return std::unexpected("pull: " + sync_error_text(pulled.error()));

  const auto ended = Clock::now();
  // With no queue for this vault there is nothing to wait for, and settled_ms stays close to zero.
  if (auto queue = find_attach_queue(target)) {
    for (;;) {
      {
        // The inner block frees the mutex before the sleep; holding it while asleep would shut out
        // whoever else needs the queue. The 1 ms poll is also the rough limit of how finely
        // settled_ms can tell.
        std::lock_guard lock(queue->mutex);
        if (!queue->prune_running) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  times.settled_ms = since(ended);

  std::error_code ec;
  for (const auto& [source, rel] : files_) {
    if (rel == "vault.json") continue;  // merged, not copied
    if (!fs::exists(target / rel, ec)) return std::unexpected("pull: " + rel + " did not arrive");
  }
  return times;
}

std::expected<void, std::string> SyncPullRig::bare_copy(int run) {
  const fs::path target = root_ / fmt::format("copy-{}", run);
  std::error_code ec;
  for (const auto& [source, rel] : files_) {
    // The error is not checked here, as a folder that could not be made lets copy_file fail just
    // below.
    fs::create_directories((target / rel).parent_path(), ec);
    if (!fs::copy_file(source, target / rel, fs::copy_options::overwrite_existing, ec))
      return std::unexpected("copy " + rel + ": " + ec.message());
  }
  return {};
}

std::expected<void, std::string> SyncPullRig::bare_get(int run) {
  const fs::path target = root_ / fmt::format("get-{}", run);
  const std::string auth = std::string("Authorization: Bearer ") + kSyncPullToken;
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  auto note_error = [&](std::string text) {
    std::lock_guard lock(error_mutex);
    if (first_error.empty()) first_error = std::move(text);
  };
  // Starts 16 tasks on 16 threads, and each task is a worker that takes many files, not one file.
  // That lets a worker keep its curl handle, and with it the connection, between files.
  auto sent = run_on_own_threads(kBareGetThreads, kBareGetThreads, [&](size_t) {
    CURL* curl = curl_easy_init();
    if (!curl) return note_error("curl_easy_init failed");
    struct curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Turns off any proxy set in the environment, so that requests go straight to the loopback
    // server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // curl_easy_setopt is variadic, so the plus sign is needed to turn the lambda into a plain
    // function pointer. Returning less than size * count would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
      static_cast<std::string*>(out)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Each fetch_add hands out a different index, so no file is fetched twice. With 3 files, three
    // draws get 0, 1 and 2, and a worker that draws 3 or more stops.
    for (size_t i; (i = next.fetch_add(1)) < files_.size();) {
      const std::string& rel = files_[i].second;
      char* escaped = curl_easy_escape(curl, rel.c_str(), static_cast<int>(rel.size()));
      const std::string url = base_url_ + "/v1/file?path=" + (escaped ? escaped : "");
      curl_free(escaped);
      body.clear();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      long status = 0;
      // The comma expression reads the status only after a completed transfer; when the transfer
      // itself failed, the message shows status 0.
      if (curl_easy_perform(curl) != CURLE_OK ||
          (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
        note_error(fmt::format("GET {}: status {}", rel, status));
        // Ends this worker alone and still passes the cleanup below; the others go on with the
        // remaining files.
        break;
      }
      if (auto w = write_file(target / rel, body); !w) {
        note_error(w.error());
        break;
      }
    }
    // curl does not copy the header list, so it may be freed only after the last transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  if (!sent) return std::unexpected(sent.error());
  if (!first_error.empty()) return std::unexpected(first_error);
  return {};
}

std::expected<void, std::string> SyncPullRig::bare_stream() {
  std::vector<fs::path> sources;
  sources.reserve(files_.size());
  for (const auto& [source, rel] : files_) sources.push_back(source);
  // bytes_ was summed from these same files in start(), so the total handed over fits the list as
  // long as the sources do not change.
  return stream_files_over_loopback(sources, bytes_);
}

}  // namespace orvik::bench
