/*
 * Measures an engine's upload of a whole vault to a server process, with a folder copy, a loopback
 * stream and parallel PUTs of the same files to compare. start() adds attachments to the caller's
 * own vault, lists what can be synced in syncable_, then starts two servers and builds the engine
 * by hand. The measured steps read that list and find the vault through engine_, which owns the
 * session from then on. Since the vault is borrowed, the destructor takes the added files out
 * again.
 */
#include "sync_push.hpp"

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "loopback.hpp"

#include "support/server_process.hpp"
#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "sync/paths.hpp"
#include "sync/push.hpp"
#include "util/digest.hpp"
#include "util/parallel.hpp"
#include "vault/session.hpp"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMinAttachment = 4 * 1024;
constexpr size_t kMaxAttachment = 64 * 1024;
// Used for the engine and for bare_put() alike, so that the two uploads differ in their work and
// not in their width.
constexpr size_t kTransferWorkers = 16;  // the engine's width for a server

// Varied bytes of a length between the bounds, from a xorshift stream seeded by `i`.
std::string attachment_bytes(size_t i) {
  // Depends on `i` alone, so a given attachment has the same bytes, and therefore the same name,
  // on each run.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (i * 0xBF58476D1CE4E5B9ull);
  auto next = [&] {
    // A xorshift state of zero would stay zero forever; for i = 0 the seed is the first constant
    // itself, which is not zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  // The + 1 makes both bounds reachable: the remainder runs from 0 to 61440, giving sizes from
  // 4096 to 65536.
  const size_t size = kMinAttachment + next() % (kMaxAttachment - kMinAttachment + 1);
  std::string out(size, '\0');
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t v = next();
    // The last step copies just what is left. A size of 4099 takes 512 full words for 4096 bytes
    // and then 3 bytes of one more, so the copy never runs past the end.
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
  // A copy of the path, needed because the session is moved into the engine further down.
  const fs::path vault = session->vault_root;
  for (size_t i = 0; i < attachments; ++i) {
    const std::string bytes = attachment_bytes(i);
    const std::string name = sha256_hex(bytes);
    const fs::path file = vault / "blobs" / name.substr(0, 2) / name;
    std::error_code ec;
    // A blob that is already in the vault is left alone and not recorded in added_; otherwise the
    // destructor would delete a file the rig did not write.
    if (fs::exists(file, ec)) continue;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The flush pushes buffered bytes out so that a write error shows here, before the file is
    // recorded as added.
    if (!out.flush()) return std::unexpected("writing " + file.string());
    rig->added_.push_back(file);
  }
  std::error_code ec;
  // Runs after the attachments are written, so that they are listed and counted with the vault's
  // own files.
  for (fs::recursive_directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = it->path().lexically_relative(vault).generic_string();
    if (!is_syncable_path(rel)) continue;
    // The size is added before the path is moved into the list, and bytes_ and files_ so describe
    // exactly what syncable_ holds.
    rig->bytes_ += static_cast<int64_t>(it->file_size(ec));
    rig->syncable_.push_back(std::move(rel));
  }
  rig->files_ = rig->syncable_.size();

  auto server = testing::ServerProcess::start(work, {"--token", "bench"});
  if (!server) return std::unexpected(server.error());
  rig->server_ = std::move(*server);
  // The bare PUTs go to a server of their own, so they store every file as new too.
  rig->bare_root_ = work / "sync-push-bare";
  fs::remove_all(rig->bare_root_, ec);
  fs::create_directories(rig->bare_root_, ec);
  auto bare_server = testing::ServerProcess::start(rig->bare_root_, {"--token", "bench"});
  if (!bare_server) return std::unexpected(bare_server.error());
  rig->bare_server_ = std::move(*bare_server);

  const fs::path db_path = work / "sync-push.sqlite";
  // Removes the database of an earlier run, whose records could otherwise make files look as if
  // they had gone up already.
  fs::remove(db_path, ec);
  auto db = open_sync_db(db_path.string());
  if (!db) return std::unexpected(db.error());
  auto engine = std::make_shared<SyncEngine>();
  // From here `session` is empty; the vault is reached through engine_->vault.
  engine->vault = std::move(session);
  engine->client = std::make_unique<SyncClient>(rig->server_->base_url(), "bench");
  engine->db = std::move(*db);
  engine->worker_count = kTransferWorkers;
  rig->engine_ = std::move(engine);
  return rig;
}

SyncPushRig::~SyncPushRig() {
  // The engine holds the client and the database, so it goes before the server it talks to and
  // before the database files are deleted. The servers in turn end before their folders are
  // cleaned.
  engine_.reset();
  server_.reset();
  bare_server_.reset();
  std::error_code ec;
  fs::remove_all(bare_root_, ec);
  // Takes away the files alone; folders made for them under blobs stay.
  for (const auto& file : added_) fs::remove(file, ec);
  fs::remove_all(copy_, ec);
  // The suffixes cover the database itself and the two side files SQLite keeps in WAL mode.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work_ / (std::string("sync-push.sqlite") + suffix), ec);
}

std::expected<void, std::string> SyncPushRig::push() {
  auto pushed = push_changes(*engine_, true);
  if (!pushed) return std::unexpected("push: " + sync_error_text(pushed.error()));
  // The counters are shared with the engine's own threads, so they are read under their mutex.
  std::lock_guard lock(engine_->counters_mutex);
  // A push that reports success but left files out would give too good a time: 99 of 100 files is
  // an error here.
  if (engine_->counters.pushed != files_)
    return std::unexpected(fmt::format("push: {} of {} files went up", engine_->counters.pushed, files_));
  return {};
}

std::expected<void, std::string> SyncPushRig::bare_copy() {
  const fs::path vault = engine_->vault->vault_root;
  std::error_code ec;
  // Starting from no folder lets each call copy into an empty place, so repeated runs do the same
  // work.
  fs::remove_all(copy_, ec);
  for (const auto& rel : syncable_) {
    const fs::path target = copy_ / rel;
    fs::create_directories(target.parent_path(), ec);
    if (!fs::copy_file(vault / rel, target, fs::copy_options::overwrite_existing, ec))
      return std::unexpected(fmt::format("copying {}: {}", rel, ec.message()));
  }
  return {};
}

std::expected<void, std::string> SyncPushRig::bare_stream() {
  const fs::path vault = engine_->vault->vault_root;
  std::vector<fs::path> files;
  files.reserve(syncable_.size());
  for (const auto& rel : syncable_) files.push_back(vault / rel);
  return stream_files_over_loopback(files, bytes_);
}

std::expected<void, std::string> SyncPushRig::bare_put() {
  const fs::path vault = engine_->vault->vault_root;
  const std::string base_url = bare_server_->base_url();
  const std::string auth = "Authorization: Bearer bench";
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  auto note_error = [&](std::string text) {
    std::lock_guard lock(error_mutex);
    if (first_error.empty()) first_error = std::move(text);
  };
  // As many workers as the engine has, each keeping its connection from one file to the next.
  auto sent = run_on_own_threads(kTransferWorkers, kTransferWorkers, [&](size_t) {
    CURL* curl = curl_easy_init();
    if (!curl) return note_error("curl_easy_init failed");
    struct curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    // Collects the server's reply, which is used for the error text; without a write function curl
    // would print it to standard output.
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Makes curl send a PUT whose body comes from READDATA. No read function is set, so curl's
    // default reads it as a FILE*.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
      static_cast<std::string*>(out)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    for (size_t i; (i = next.fetch_add(1)) < syncable_.size();) {
      const std::string& rel = syncable_[i];
      FILE* in = std::fopen((vault / rel).c_str(), "rb");
      if (!in) {
        note_error("cannot read " + rel);
        break;
      }
      std::error_code ec;
      const auto size = fs::file_size(vault / rel, ec);
      char* escaped = curl_easy_escape(curl, rel.c_str(), static_cast<int>(rel.size()));
      // The path is escaped so that slashes and other special characters stay inside the query
      // value.
      const std::string url = base_url + "/v1/file?path=" + (escaped ? escaped : "") + "&base=new";
      curl_free(escaped);
      answer.clear();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_READDATA, in);
      // The cast matters because the variadic call takes the argument as it comes and curl expects
      // a curl_off_t for this option.
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ec ? 0 : size));
      long status = 0;
      const CURLcode rc = curl_easy_perform(curl);
      // Closed before the result is judged, so the break below cannot leave the file open.
      std::fclose(in);
      // Any status from 200 to 299 is accepted. It is read only after a completed transfer, so a
      // failed one reports status 0.
      if (rc != CURLE_OK || (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status < 200 || status > 299)) {
        note_error(fmt::format("PUT {}: status {} {}", rel, status, answer));
        break;
      }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  if (!sent) return std::unexpected(sent.error());
  if (!first_error.empty()) return std::unexpected("bare PUT: " + first_error);
  return {};
}

}  // namespace orvik::bench
