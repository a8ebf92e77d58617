/*
 * Runs the sync protocol's requests over libcurl. A method fills a Request with endpoint, query
 * and body rules, and perform takes a handle from the idle pool, sets it up, runs the transfer on
 * the calling thread and folds libcurl's result into an HttpAnswer. During the transfer the
 * callbacks work on that same Request: client_on_body collects or forwards the answer, while
 * on_upload and on_seek feed the body being sent. The method then turns status, size limit and
 * completeness, in that order, into a value or a SyncError. Calls share only the handle pool,
 * under its mutex, the atomic answer counter, and settings fixed in the constructor.
 */
#include "sync/client.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "crypto/sealed.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

constexpr long kConnectTimeoutMs = 15000;
constexpr long kClientMaxRedirects = 5;
constexpr size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

// Bundles searched when libcurl's own trust store is missing; verification is never turned off.
constexpr const char* kFallbackBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                            "/etc/ssl/cert.pem"};

// curl_global_init has to run before the first handle is made and should run once per process. The
// once_flag keeps that true when several clients are constructed, even from different threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Opens the file instead of only looking it up, so one that exists but may not be read counts as
// absent. Null and empty paths give false, which lets the constructor pass libcurl's built-in path
// unchecked.
bool readable_file(const char* path) {
  if (!path || !*path) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool existing_dir(const char* path) {
  struct stat st {};
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The environment's proxy exemptions with the loopback addresses always added.
std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      list = value;
      break;
    }
  }
  // libcurl takes "*" as "no proxy for any host" only when it is the whole list, so nothing may be
  // appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "127.0.0.1,localhost,::1";
}

}  // namespace

std::string form_encode(const QueryPairs& pairs) {
  auto encode = [](std::string_view text) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up format as two hex digits. UTF-8
    // text is escaped byte by byte: "a b/é" becomes "a+b%2F%C3%A9".
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // An encoded pair holds at least its "=", so `out` is empty only before the first pair, even
    // when a key and its value are both empty.
    if (!out.empty()) out += '&';
    out += encode(key) + "=" + encode(value);
  }
  return out;
}

std::string sync_base_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

bool is_loopback_base_url(std::string_view base_url) { return base_url.starts_with(kLoopbackPrefix); }

std::string redirect_protocols(std::string_view base_url) {
  return base_url.starts_with("https://") ? "https" : "http,https";
}

// The state of one transfer. libcurl's callbacks get its address, so it must stay in place until
// perform returns. It serves a single perform call, because nothing clears `answer`, `sink_error`
// or `stopped_at_limit` for a second one.
struct SyncClient::Request {
  const char* method = "GET";
  std::string endpoint;
  QueryPairs query;
  std::vector<std::string> headers;

  // Upload source: bytes in memory, or an open file.
  bool upload = false;
  // Borrowed from the caller, whose bytes must outlive perform. It is ignored when `upload_file`
  // is set.
  std::string_view upload_bytes;
  size_t upload_offset = 0;
  // Opened and closed by put_file_from_disk; perform and the callbacks only read it and move its
  // position.
  FILE* upload_file = nullptr;
  int64_t upload_size = 0;

  // Where a 2xx body goes: collected (up to `max_body` bytes) or handed to `sink`. An error body is
  // collected up to kMaxErrorBodyBytes. `stopped_at_limit`: more came than the limit, and the
  // transfer was ended there.
  const ChunkSink* sink = nullptr;
  // Applies to collected 2xx bodies only. With a sink set nothing is collected, and the sink ends
  // a transfer by returning an error.
  size_t max_body = kMaxJsonAnswerBytes;
  std::string sink_error;
  bool stopped_at_limit = false;

  // Set by perform just for the transfer, so that client_on_body can ask for the status of the
  // answer whose body is arriving.
  CURL* handle = nullptr;
  HttpAnswer answer;
};

namespace {

size_t client_on_body(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<SyncClient::Request*>(userp);
  const size_t bytes = size * n;
  long status = 0;
  curl_easy_getinfo(r->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a success body reaches the sink. An error body is collected instead, so a caller's output
  // file does not receive the server's error text, and sync_error_from_answer can still read it.
  if (is_2xx(status) && r->sink) {
    if (auto done = (*r->sink)(std::string_view(data, bytes)); !done) {
      r->sink_error = done.error();
      // Returning a count other than the one offered makes libcurl end the transfer with
      // CURLE_WRITE_ERROR. perform tells this case from a stop at the limit by `sink_error`.
      return 0;
    }
    return bytes;
  }
  // A hostile server could send without end: nothing past the limit is kept or waited for.
  const size_t limit = is_2xx(status) ? r->max_body : kMaxErrorBodyBytes;
  // The room left is computed by subtraction so that no sum can overflow. With a limit of 4096,
  // 4000 bytes held and 200 arriving, 200 > 96, so 96 are kept and the transfer stops. A body of
  // exactly the limit passes without being marked as stopped.
  if (r->answer.body.size() >= limit || bytes > limit - r->answer.body.size()) {
    if (r->answer.body.size() < limit) r->answer.body.append(data, limit - r->answer.body.size());
    r->stopped_at_limit = true;
    return 0;
  }
  r->answer.body.append(data, bytes);
  return bytes;
}

// Drops a UTF-8 sequence the cut at the error-body limit left incomplete, so the text before it
// can still be shown.
void drop_cut_utf8_tail(std::string& text) {
  // Steps back over continuation bytes (10xxxxxx), at most four, until `lead` is one past the byte
  // that should start the last sequence.
  size_t lead = text.size();
  for (size_t back = 0; back < 4 && lead > 0; ++back) {
    const auto c = static_cast<unsigned char>(text[lead - 1]);
    if ((c & 0xC0) != 0x80) break;
    --lead;
  }
  if (lead == 0) return;
  const auto c = static_cast<unsigned char>(text[lead - 1]);
  // The lead byte tells how long its sequence must be. If the text ends in E2 82, the start of a
  // three-byte character, `need` is 3 but only 2 bytes are there, so both are dropped. A complete
  // last character is left alone.
  const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (text.size() - (lead - 1) < need) text.resize(lead - 1);
}

SyncError too_large(size_t limit) {
  // The shift turns bytes into whole MiB: the default limit of 32 << 20 is shown as 32.
  return SyncError::offline(fmt::format("answer too large: the server sent more than {} MiB", limit >> 20));
}

size_t on_upload(char* buffer, size_t size, size_t n, void* userp) {
  auto* r = static_cast<SyncClient::Request*>(userp);
  const size_t room = size * n;
  if (r->upload_file) {
    size_t got = std::fread(buffer, 1, room, r->upload_file);
    // A short read is passed on first; an error counts only once a read yields nothing. Returning
    // 0 there would tell libcurl that the upload had ended normally, so the transfer is aborted
    // instead.
    if (got == 0 && std::ferror(r->upload_file)) return CURL_READFUNC_ABORT;
    return got;
  }
  // Cannot wrap below zero: `upload_offset` grows only by what was left, and on_seek refuses
  // offsets past the end. When nothing is left the callback returns 0, which ends the body.
  size_t left = r->upload_bytes.size() - r->upload_offset;
  size_t take = left < room ? left : room;
  std::memcpy(buffer, r->upload_bytes.data() + r->upload_offset, take);
  r->upload_offset += take;
  return take;
}

// Rewinds the upload when a redirect makes libcurl send the body again.
int on_seek(void* userp, curl_off_t offset, int origin) {
  auto* r = static_cast<SyncClient::Request*>(userp);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (r->upload_file) return fseeko(r->upload_file, offset, SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  // An offset equal to the size is accepted and simply leaves nothing to send.
  if (offset < 0 || static_cast<size_t>(offset) > r->upload_bytes.size()) return CURL_SEEKFUNC_FAIL;
  r->upload_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

SyncClient::SyncClient(std::string_view url, std::string token)
    : base_url_(sync_base_url(url)), auth_header_("Authorization: Bearer " + token) {
  init_curl_once();
  // Reads base_url_ after the initializer list has stripped its trailing slashes. The flag has to
  // be set before the read limit on the next line is chosen from it.
  loopback_ = is_loopback_base_url(base_url_);
  io_limit_seconds_ = loopback_ ? 1200 : 90;
  no_proxy_ = no_proxy_list();
  if (base_url_.starts_with("https://")) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // Looks for the trust store at the paths built into libcurl. Either a readable bundle or an
    // existing directory is enough, and then ca_file_ stays empty and libcurl uses its defaults.
    // Otherwise the first readable fallback is taken. If none is readable, nothing is set and
    // verification stays on.
    if (!readable_file(info->cainfo) && !existing_dir(info->capath)) {
      for (const char* bundle : kFallbackBundles) {
        if (!readable_file(bundle)) continue;
        ca_file_ = bundle;
        diag_line(fmt::format("[tls] system certificate check unavailable, built-in list used: no trust store at {}",
                              info->cainfo ? info->cainfo : "(none)"));
        break;
      }
    }
  }
}

// Frees only the handles lying idle. One in use belongs to its perform call, which later locks the
// mutex to give it back, so all requests must have returned before the client is destroyed.
SyncClient::~SyncClient() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* SyncClient::acquire_handle() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connection is the one most likely to be
      // still open.
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  // Made outside the lock, so a new handle does not hold up other threads. The result can be null,
  // which perform checks.
  return curl_easy_init();
}

void SyncClient::release_handle(void* handle) {
  {
    std::lock_guard lock(idle_mutex_);
    // Bounds the idle handles, not the requests in parallel: with 32 already idle, a 33rd returned
    // handle is closed, along with its connection.
    if (idle_.size() < max_idle_) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

void SyncClient::count(const HttpAnswer& answer) {
  if (answer.status && !is_cloud_unreachable(answer)) answered_.fetch_add(1, std::memory_order_relaxed);
}

// Runs one request to its end and blocks meanwhile. HTTP error statuses and transport failures
// both come back inside the HttpAnswer, so callers must check `status` first, then
// `stopped_at_limit` and `body_complete`.
HttpAnswer SyncClient::perform(Request& r) {
  CURL* curl = static_cast<CURL*>(acquire_handle());
  if (!curl) return HttpAnswer{std::nullopt, "cannot start an HTTP request", {}, false};
  // A pooled handle still has the options of its last request, including pointers to a Request
  // that is gone. The reset clears them but keeps the open connection, which is what the pool is
  // for.
  curl_easy_reset(curl);
  r.handle = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string url = base_url_ + r.endpoint;
  if (!r.query.empty()) url += "?" + form_encode(r.query);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kClientMaxRedirects);
  // libcurl copies string options, so the temporary may end with this statement. The header list
  // below is not copied and has to live until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(base_url_).c_str());
  // The bearer token must not follow a redirect to another scheme, host or port.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Read and write limits: a transfer that moves less than one byte a second for the whole limit
  // is given up.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, io_limit_seconds_);
  // Each handle keeps at most one open connection, so the pool's size also bounds the idle
  // connections.
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy_.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file_) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_->c_str());
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, client_on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);

  struct curl_slist* headers = curl_slist_append(nullptr, auth_header_.c_str());
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  if (r.upload) {
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    // An empty value removes the "Expect: 100-continue" libcurl may add by itself, so the body is
    // sent without first waiting for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    // This option alone makes the request a PUT. `method` is looked at only when there is no
    // upload, which in practice means DELETE.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunkBytes));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &r);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &r);
    // Giving the size up front lets the body go out with a known length instead of in chunked
    // encoding.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(r.upload_file ? r.upload_size : static_cast<int64_t>(r.upload_bytes.size())));
  } else if (std::strcmp(r.method, "GET") != 0) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when the transfer ended before any response came, which the branches below use to tell
  // a broken answer from no answer.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // The buffer is on this function's stack while the handle may go back to the pool, so libcurl
  // must not keep its address.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  r.handle = nullptr;

  HttpAnswer& answer = r.answer;
  std::string transport = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Stopping at the limit was this side's decision, so it is not treated as a transport failure.
  // The answer then looks complete, which is why callers have to test `stopped_at_limit`
  // themselves. Only error bodies have their tail trimmed, since those are shown as text.
  if (rc == CURLE_WRITE_ERROR && r.stopped_at_limit) {
    rc = CURLE_OK;
    if (!is_2xx(status)) drop_cut_utf8_tail(answer.body);
  }
  if (status > 0 && rc != CURLE_OK && !r.sink_error.empty()) {
    // A sink failure keeps the status and sets no transport error, so server_get_file_streamed can
    // report the sink's own text.
    answer.status = status;
  } else if (status > 0 && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                            rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_WRITE_ERROR)) {
    // The server did answer but the body may have broken off. A 200 whose connection drops halfway
    // keeps status 200 with `body_complete` false, and callers report it as cut short or as a
    // failed download.
    answer.status = status;
    if (rc != CURLE_OK) {
      answer.body_complete = false;
      answer.transport_error = transport;
    }
  } else if (rc != CURLE_OK) {
    // Reached when no response came or libcurl failed in another way, for example by too many
    // redirects. The status is not filled in here even if one had been received.
    answer.transport_error = transport;
  } else {
    answer.status = status;
  }
  // A connection that failed is not kept for reuse.
  if (rc == CURLE_OK) release_handle(curl);
  else curl_easy_cleanup(curl);
  count(answer);
  return answer;
}

std::expected<Json, SyncError> SyncClient::server_get_json(std::string_view endpoint, const QueryPairs& query) {
  Request r;
  r.endpoint = endpoint;
  r.query = query;
  HttpAnswer answer = perform(r);
  if (!answer.status || !is_2xx(*answer.status)) return std::unexpected(sync_error_from_answer(answer));
  // Must come before the parse: a body stopped at the limit passes as complete, and its cut JSON
  // would otherwise be reported as "answer cut short".
  if (r.stopped_at_limit) return std::unexpected(too_large(r.max_body));
  if (!answer.body_complete) return std::unexpected(SyncError::offline("answer cut short: " + answer.transport_error));
  auto parsed = parse_json_text(answer.body);
  if (!parsed) return std::unexpected(SyncError::offline("answer cut short: " + parsed.error()));
  return std::move(*parsed);
}

std::expected<bool, SyncError> SyncClient::wait_for_change(int64_t since, const std::optional<std::string>& epoch) {
  // If the server holds the request for 55 seconds, that is still under the shorter read limit of
  // 90 seconds, so a quiet wait is not given up by perform.
  QueryPairs query{{"since", std::to_string(since)}, {"timeout", "55"}};
  if (epoch) query.emplace_back("epoch", *epoch);
  auto answer = server_get_json("/v1/wait", query);
  if (!answer) return std::unexpected(answer.error());
  auto changed = answer->find("changed");
  // Anything but a boolean true in an object reads as no change: a missing key, the text "true" or
  // the number 1 gives false, not an error.
  return answer->is_object() && changed != answer->end() && changed->is_boolean() && changed->get<bool>();
}

std::expected<ChangesPage, SyncError> SyncClient::changes_page(int64_t since) {
  Request r;
  r.endpoint = "/v1/changes";
  r.query = {{"since", std::to_string(since)}, {"limit", loopback_ ? "500" : "5000"}};
  HttpAnswer answer = perform(r);
  if (!answer.status || !is_2xx(*answer.status)) return std::unexpected(sync_error_from_answer(answer));
  if (r.stopped_at_limit) return std::unexpected(too_large(r.max_body));
  if (!answer.body_complete) return std::unexpected(SyncError::offline("answer cut short: " + answer.transport_error));
  // Hands over the raw text instead of going through server_get_json, because a key given twice
  // can be noticed only while parsing.
  return read_changes_page(answer.body);
}

std::expected<std::vector<MissingPath>, SyncError> SyncClient::missing_paths() {
  auto answer = server_get_json("/v1/missing", {});
  if (!answer) return std::unexpected(answer.error());
  std::vector<MissingPath> out;
  // An answer of another shape gives an empty list, not an error, so an empty result does not
  // prove that the server sent a `paths` array.
  if (!answer->is_object()) return out;
  auto paths = answer->find("paths");
  if (paths == answer->end() || !paths->is_array()) return out;
  for (const auto& entry : *paths) {
    const auto* path = json_string_member(entry, "path");
    if (!path) continue;
    const auto* sha = json_string_member(entry, "sha256");
    // An entry whose `sha256` is absent or not text is still listed, just without a digest.
    out.push_back({*path, sha ? std::optional<std::string>(*sha) : std::nullopt});
  }
  return out;
}

std::expected<CatalogPage, SyncError> SyncClient::catalog_page(int64_t since) {
  Request r;
  r.endpoint = "/v1/catalog";
  r.query = {{"since", std::to_string(since)}, {"limit", "20000"}};
  HttpAnswer answer = perform(r);
  if (!answer.status || !is_2xx(*answer.status)) return std::unexpected(sync_error_from_answer(answer));
  if (r.stopped_at_limit) return std::unexpected(too_large(r.max_body));
  if (!answer.body_complete) return std::unexpected(SyncError::offline("answer cut short: " + answer.transport_error));
  return read_catalog_page(answer.body);
}

std::expected<std::optional<std::string>, SyncError> SyncClient::server_get_file(std::string_view path,
                                                                                 size_t max_bytes) {
  Request r;
  r.endpoint = "/v1/file";
  r.query = {{"path", std::string(path)}};
  r.max_body = max_bytes;
  HttpAnswer answer = perform(r);
  if (answer.status && is_2xx(*answer.status)) {
    // Exactly `max_bytes` is accepted and one byte more is refused. The part already collected is
    // dropped with the request.
    if (r.stopped_at_limit)
      return std::unexpected(
          SyncError::local(fmt::format("download {}: the server sent more than {} bytes", path, max_bytes)));
    if (!answer.body_complete)
      return std::unexpected(SyncError::offline(fmt::format("download {}: {}", path, answer.transport_error)));
    // An empty file comes back as a present, empty string, which differs from the empty optional
    // returned for 400 and 404.
    return std::optional<std::string>(std::move(answer.body));
  }
  if (answer.status == 400 || answer.status == 404) return std::optional<std::string>();
  return std::unexpected(sync_error_from_answer(answer));
}

// The sink runs on the calling thread, inside perform. It may have received part of the file
// before an error is returned, so its output is whole only when the result is true. Unlike
// server_get_file, a 400 is an error here.
std::expected<bool, SyncError> SyncClient::server_get_file_streamed(std::string_view path, const ChunkSink& sink) {
  Request r;
  r.endpoint = "/v1/file";
  r.query = {{"path", std::string(path)}};
  r.sink = &sink;
  HttpAnswer answer = perform(r);
  if (answer.status && is_2xx(*answer.status)) {
    if (!r.sink_error.empty()) return std::unexpected(SyncError::local(r.sink_error));
    if (!answer.body_complete)
      return std::unexpected(SyncError::offline(fmt::format("download {}: {}", path, answer.transport_error)));
    return true;
  }
  if (answer.status == 404) return false;
  return std::unexpected(sync_error_from_answer(answer));
}

std::expected<ProbeResult, SyncError> SyncClient::probe_file(std::string_view path) {
  Request r;
  r.endpoint = "/v1/file";
  r.query = {{"path", std::string(path)}};
  r.headers = {"Range: bytes=0-4"};
  // Covers a server that ignores the Range header and sends the whole file with status 200:
  // client_on_body keeps five bytes and stops. perform counts that as complete, so
  // `stopped_at_limit` needs no check here.
  r.max_body = 5;
  HttpAnswer answer = perform(r);
  if (answer.status && is_2xx(*answer.status)) {
    if (!answer.body_complete)
      return std::unexpected(SyncError::offline(fmt::format("probe {}: {}", path, answer.transport_error)));
    // Asks for all five bytes, so a file holding nothing but the four-byte magic is not taken as
    // sealed.
    bool sealed = answer.body.size() == 5 && answer.body.starts_with(crypto::kSealedMagic);
    return ProbeResult{true, sealed};
  }
  if (answer.status == 404 || answer.status == 416) return ProbeResult{};
  return std::unexpected(sync_error_from_answer(answer));
}

// Builds the part both uploads share. The caller must still set either `upload_bytes` or
// `upload_file` with its size before calling perform.
SyncClient::Request SyncClient::put_request(std::string_view path, const std::optional<std::string>& base) {
  Request r;
  r.method = "PUT";
  r.endpoint = "/v1/file";
  r.query = {{"path", std::string(path)}, {"base", base.value_or("new")}};
  r.upload = true;
  return r;
}

std::expected<PutOutcome, SyncError> SyncClient::put_file(std::string_view path, const std::optional<std::string>& base,
                                                          std::string_view bytes) {
  Request r = put_request(path, base);
  r.upload_bytes = bytes;
  return read_put_answer(perform(r));
}

std::expected<PutOutcome, SyncError> SyncClient::put_file_from_disk(const std::filesystem::path& source,
                                                                    std::string_view path,
                                                                    const std::optional<std::string>& base,
                                                                    const std::string* held) {
  // With `held` the disk is not touched, so a source that has disappeared is uploaded all the same
  // and does not give Vanished.
  if (held) return put_file(path, base, *held);
  FILE* file = std::fopen(source.c_str(), "rb");
  if (!file) {
    if (errno == ENOENT) return PutOutcome{PutOutcome::Kind::Vanished, {}, std::nullopt};
    return std::unexpected(SyncError::local(fmt::format("reading {}: {}", source.string(), std::strerror(errno))));
  }
  struct stat st {};
  Request r = put_request(path, base);
  r.upload_file = file;
  // Takes the size from the open file, not from its name, so it belongs to the file being sent
  // even if another one is put at that path meanwhile.
  r.upload_size = fstat(fileno(file), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  HttpAnswer answer = perform(r);
  // Only now, since on_upload and on_seek use the file until perform returns.
  std::fclose(file);
  return read_put_answer(answer);
}

std::expected<DeleteOutcome, SyncError> SyncClient::server_delete_file(std::string_view path, std::string_view base) {
  Request r;
  r.method = "DELETE";
  r.endpoint = "/v1/file";
  r.query = {{"path", std::string(path)}, {"base", std::string(base)}};
  HttpAnswer answer = perform(r);
  if (answer.status && is_2xx(*answer.status)) return DeleteOutcome{};
  if (answer.status == 409) {
    // The conflict is a normal outcome, not an error, and carries the digest current_digest_of
    // reads from the error body, which was collected up to kMaxErrorBodyBytes.
    return DeleteOutcome{DeleteOutcome::Kind::Conflict, current_digest_of(answer.body)};
  }
  return std::unexpected(sync_error_from_answer(answer));
}

}  // namespace orvik
