// The HTTP client of the sync protocol (libcurl): one per engine, shared by all its threads.
//
// Every request goes to the base URL (the settings' URL without trailing slashes) followed by the
// endpoint path and a form-encoded query, and carries "Authorization: Bearer <token>". Redirects
// are followed up to 5 times; the token goes only to the base URL's own scheme, host and port
// (libcurl drops a custom Authorization header on a redirect elsewhere, and unrestricted
// authentication stays off), and an https base URL is never followed to http. Certificates are
// always verified. Proxies come from the environment; the loopback addresses never use one.
//
// Thread-safe: requests run in parallel on separate libcurl handles, idle ones kept in a small
// pool so their connections are reused. The answered-request counter is a relaxed atomic.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/cat_row.hpp"
#include "sync/change.hpp"
#include "sync/protocol.hpp"
#include "util/json.hpp"

namespace orvik {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Bounds on what a server may make this device hold. A JSON answer (a page, a PUT's answer) of
// more than kMaxJsonAnswerBytes is refused; an error body is read up to kMaxErrorBodyBytes and the
// rest left unread; a file is never taken past kMaxServerFileBytes, the largest file a vault holds
// (an attachment at its 200 MiB limit, sealed).
inline constexpr size_t kMaxJsonAnswerBytes = size_t{32} << 20;
inline constexpr size_t kMaxErrorBodyBytes = 4096;
inline constexpr size_t kMaxServerFileBytes = size_t{209715200} + 45;

// application/x-www-form-urlencoded text of the pairs, in the given order.
std::string form_encode(const QueryPairs& pairs);

// The settings' URL with every trailing "/" removed.
std::string sync_base_url(std::string_view url);

// True when the base URL begins with "http://127.0.0.1:" (the address, not the host name).
bool is_loopback_base_url(std::string_view base_url);

// The protocols a redirect may lead to: "https" for an https base URL, else "http,https".
std::string redirect_protocols(std::string_view base_url);

// An entry of `/v1/missing`.
struct MissingPath {
  std::string path;
  std::optional<std::string> sha256;
};

// The result of the 5-byte probe of a server file.
struct ProbeResult {
  bool found = false;
  bool sealed = false;  // five bytes came and the first four are the sealed-file magic "T4VE"
};

// Receives the body of a streamed download, one chunk at a time (at most 64 KiB); a failure ends
// the transfer and comes back as a Local error.
using ChunkSink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

class SyncClient {
 public:
  SyncClient(std::string_view url, std::string token);
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  bool loopback() const { return loopback_; }

  // Answers counted since the last reset (a transport failure and a cloud-unreachable 503 are
  // not answers of the server).
  uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }
  void reset_answered() { answered_.store(0, std::memory_order_relaxed); }

  // GET of a JSON answer. A 2xx body that cannot be read or parsed is Offline "answer cut short:";
  // one over kMaxJsonAnswerBytes is Offline "answer too large: ..." (also for the pages below).
  std::expected<Json, SyncError> server_get_json(std::string_view endpoint, const QueryPairs& query);

  // `/v1/wait`: true when the server says something changed.
  std::expected<bool, SyncError> wait_for_change(int64_t since, const std::optional<std::string>& epoch);
  // `/v1/changes` from `since`, 500 entries a page on a loopback base URL, else 5000.
  std::expected<ChangesPage, SyncError> changes_page(int64_t since);
  // `/v1/missing`: entries without a text `path` are skipped.
  std::expected<std::vector<MissingPath>, SyncError> missing_paths();
  // `/v1/catalog` from `since`, 20000 rows a page, read by read_catalog_page.
  std::expected<CatalogPage, SyncError> catalog_page(int64_t since);

  // The whole file; nothing when the server answers 400 or 404. A body of more than `max_bytes` is
  // cut there and refused: Local "download <path>: the server sent more than <n> bytes".
  std::expected<std::optional<std::string>, SyncError> server_get_file(std::string_view path,
                                                                       size_t max_bytes = kMaxServerFileBytes);
  // The file handed to `sink` in chunks as it arrives; false when the server answers 404.
  std::expected<bool, SyncError> server_get_file_streamed(std::string_view path, const ChunkSink& sink);
  // Reads at most five bytes of a success body (an error body within kMaxErrorBodyBytes, so that
  // its text can be shown); 404 and 416 mean not on the server.
  std::expected<ProbeResult, SyncError> probe_file(std::string_view path);

  // PUT with `base` the digest of the version replaced, or "new" when none is given.
  std::expected<PutOutcome, SyncError> put_file(std::string_view path, const std::optional<std::string>& base,
                                                std::string_view bytes);
  // PUT of a local file, streamed from disk (`held`: bytes the caller already has, sent instead).
  // A file that no longer exists gives Vanished; another failure to open is Local
  // "reading <file>: <error>".
  std::expected<PutOutcome, SyncError> put_file_from_disk(const std::filesystem::path& source, std::string_view path,
                                                          const std::optional<std::string>& base,
                                                          const std::string* held = nullptr);
  std::expected<DeleteOutcome, SyncError> server_delete_file(std::string_view path, std::string_view base);

  // One request in flight (used by the transfer callbacks).
  struct Request;

 private:
  static Request put_request(std::string_view path, const std::optional<std::string>& base);
  HttpAnswer perform(Request& request);
  void count(const HttpAnswer& answer);
  void* acquire_handle();
  void release_handle(void* handle);

  std::string base_url_;
  std::string auth_header_;
  bool loopback_ = false;
  long io_limit_seconds_ = 90;
  size_t max_idle_ = 32;  // one for every transfer worker, on loopback as to a remote server
  std::optional<std::string> ca_file_;  // set only when the system store is unavailable
  std::string no_proxy_;
  std::atomic<uint64_t> answered_{0};
  std::mutex idle_mutex_;
  std::vector<void*> idle_;  // under idle_mutex_
};

}  // namespace orvik
