#include "tools/sync_server.hpp"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <httplib.h>

#include <fmt/format.h>

#include "crypto/sealed.hpp"
#include "index/note_text.hpp"
#include "sync/paths.hpp"
#include "util/digest.hpp"
#include "vault/paths.hpp"

namespace orvik::testing {
namespace {

// Entries per page when a request gives no `limit`, an unreadable one, or one that is zero or
// negative. The catalog has its own, larger default.
constexpr int64_t kDefaultPage = 5000;
constexpr int64_t kCatalogPage = 20000;
constexpr int kListenBacklog = 1024;

void json_answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void error_answer(httplib::Response& res, int status, const std::string& message) {
  json_answer(res, status, Json{{"error", message}});
}

// An absent parameter and an empty one both come back as an empty string. Callers that must tell
// them apart ask has_param first, as the `base` and `epoch` checks do.
std::string param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

// Reads a whole number or nothing. Empty, non-numeric and out-of-range text makes stoll throw,
// which the catch turns into nullopt, so callers fall back to the same default as for an absent
// parameter.
std::optional<int64_t> int_param(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  try {
    size_t used = 0;
    auto text = req.get_param_value(key);
    int64_t v = std::stoll(text, &used);
    // stoll stops at the first character it cannot use: "12abc" gives 12 with `used` at 3 of 5
    // characters, and is refused here.
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// The paths a store accepts: the syncable ones, the key file, and catalog files of valid note ids.
bool is_accepted_path(std::string_view path) {
  if (is_syncable_path(path) || path == "keys/vault-key.json") return true;
  if (!path.starts_with("catalog/") || !path.ends_with(".json")) return false;
  // 8 is the length of "catalog/" and 5 that of ".json". The prefix and the suffix cannot overlap,
  // so a path that got this far has at least 13 characters and the subtraction does not wrap.
  auto id = path.substr(8, path.size() - 8 - 5);
  return is_record_id(id);
}

// Compares two tokens in time independent of where they differ.
bool same_token(const std::string& a, const std::string& b) {
  // Hashing first gives both sides the same length, which sodium_memcmp needs; the tokens
  // themselves may differ in length.
  auto da = sha256(a);
  auto db = sha256(b);
  return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string bearer_of(const httplib::Request& req) {
  auto header = req.get_header_value("Authorization");
  return header.starts_with("Bearer ") ? header.substr(7) : std::string();
}

// The query as it stood in the request line, still percent-encoded and without the '?'. Fault
// patterns are matched against this form, and redirects pass it on unchanged.
std::string raw_query(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// One journal entry as /v1/changes sends it. A deletion carries no hash, so its "sha256" is null
// rather than left out.
Json entry_json(int64_t seq, const std::string& path, const std::optional<std::string>& sha, int64_t size,
                bool deleted) {
  return Json{{"seq", seq}, {"path", path}, {"sha256", sha ? Json(*sha) : Json(nullptr)}, {"size", size},
              {"deleted", deleted}};
}

// Sends `body` in ten pieces with `delay_ms` between them.
void trickle_body(httplib::Response& res, std::string body, const std::string& type, int delay_ms) {
  // The content provider runs after the handler has returned, so the lambda must share ownership
  // of the body instead of referring to a local.
  auto shared = std::make_shared<std::string>(std::move(body));
  // At least one byte per piece, or a body shorter than ten bytes would never advance. The
  // division rounds down: 105 bytes go out as ten pieces of 10 and a last one of 5.
  size_t piece = std::max<size_t>(1, shared->size() / 10);
  res.set_content_provider(shared->size(), type,
                           [shared, piece, delay_ms](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                             size_t n = std::min(piece, length);
                             return sink.write(shared->data() + offset, n);
                           });
}

// Sends `body` `times` times over, each piece made as it is sent.
void repeated_body(httplib::Response& res, std::string body, int64_t times, const std::string& type) {
  auto shared = std::make_shared<std::string>(std::move(body));
  // Only one copy of the body is held, however large the announced total. The body must not be
  // empty, because the provider takes the offset modulo its size; route_v1 checks that before
  // calling.
  const size_t total = shared->size() * static_cast<size_t>(times);
  res.set_content_provider(total, type, [shared](size_t offset, size_t length, httplib::DataSink& sink) {
    // A piece ends at the end of a copy. With "abc" three times, offset 4 falls on index 1, so
    // "bc" is written and the next call starts at offset 6, index 0.
    const size_t at = offset % shared->size();
    return sink.write(shared->data() + at, std::min(length, shared->size() - at));
  });
}

// Announces the whole body, sends its first half and stops.
void cut_body(httplib::Response& res, std::string body, const std::string& type) {
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), type, [shared](size_t offset, size_t, httplib::DataSink& sink) {
    // For 10 bytes the length header says 10 and 5 are written. Returning false makes httplib give
    // up on the answer, so the client sees the body end early.
    size_t half = shared->size() / 2;
    if (offset < half) sink.write(shared->data() + offset, half - offset);
    return false;
  });
}

// Lets page_after walk either a plain sequence of entries or a map keyed by number. For a map
// element both overloads fit, and the pair version wins as the more specialized one.
template <typename E>
const E& entry_of(const E& e) {
  return e;
}
template <typename E>
const E& entry_of(const std::pair<const int64_t, E>& e) {
  return e.second;
}

// One page of a feed. `next` is the cursor the client sends as its following `since`, and `more`
// says that entries remain past it.
struct Page {
  Json items = Json::array();
  int64_t next = 0;
  bool more = false;
};

// The entries after the request's `since`, at most its `limit` (else `default_limit`) of them.
// `first_after(since)` is where the entries past `since` begin (they are in `seq` order).
template <typename Entries, typename FirstAfter, typename ToJson>
Page page_after(const httplib::Request& req, const Entries& entries, FirstAfter first_after, int64_t default_limit,
                ToJson to_json) {
  const int64_t since = int_param(req, "since").value_or(0);
  int64_t limit = int_param(req, "limit").value_or(default_limit);
  if (limit <= 0) limit = default_limit;
  Page page;
  // An empty page hands the client's own cursor back, so polling at the end of the feed does not
  // move it.
  page.next = since;
  for (auto it = first_after(since); it != entries.end(); ++it) {
    const auto& e = entry_of(*it);
    // `more` is set only on meeting an entry that no longer fits. With entries 1 to 3 and a limit
    // of 2, `since` 0 gives 1 and 2, next 2, more true; `since` 2 then gives 3 and more false.
    if (static_cast<int64_t>(page.items.size()) >= limit) {
      page.more = true;
      break;
    }
    page.items.push_back(to_json(e));
    page.next = e.seq;
  }
  return page;
}

// A page that never ends: `items` entries numbered on from `since`, the cursor after them, and
// more promised. Journal entries delete tags no vault holds; catalog rows are bare.
void endless_page(const httplib::Request& req, httplib::Response& res, int items) {
  const int64_t since = int_param(req, "since").value_or(0);
  // With `since` 10 and 3 items the entries are 11 to 13 and the cursor is 13. A negative `items`
  // counts as none, which leaves the cursor where it was.
  const int64_t next = since + std::max(items, 0);
  Json entries = Json::array();
  const bool catalog = req.path == "/v1/catalog";
  for (int64_t seq = since + 1; seq <= next; ++seq) {
    if (catalog) entries.push_back(Json{{"id", fmt::format("endless-{}", seq)}, {"title", "endless"}});
    else entries.push_back(entry_json(seq, fmt::format("tags/endless-{}.json", seq), std::nullopt, 0, true));
  }
  if (catalog) return json_answer(res, 200, Json{{"rows", entries}, {"next", next}, {"more", true}});
  // The reported "seq" stays one ahead of the cursor, so a client that compares the two also finds
  // itself behind.
  json_answer(res, 200, Json{{"changes", entries}, {"next", next}, {"more", true}, {"seq", next + 1}});
}

// The note whose catalog row a file at `path` makes: a note folder's note.json only.
std::optional<std::string> catalog_note_id(const std::string& path) {
  // An empty result tells put_locked and erase_locked that the path does not touch the catalog.
  if (!is_note_json_path(path) || !path.ends_with("/note.json")) return std::nullopt;
  return note_id_of_path(path);
}

}  // namespace

// Builds a fault from the admin request's JSON. Members that are absent keep the defaults of
// FaultSpec, and an absent "kind" means "status"; an unknown kind is refused instead of being
// replaced by a default.
std::expected<FaultSpec, std::string> fault_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected("fault: not an object");
  FaultSpec f;
  f.method = v.value("method", f.method);
  f.path = v.value("path", f.path);
  f.query = v.value("query", f.query);
  f.count = v.value("count", f.count);
  f.status = v.value("status", f.status);
  f.body = v.value("body", f.body);
  f.repeat = v.value("repeat", f.repeat);
  f.content_type = v.value("content_type", f.content_type);
  f.delay_ms = v.value("delay_ms", f.delay_ms);
  f.trickle = v.value("trickle", f.trickle);
  f.location = v.value("location", f.location);
  f.items = v.value("items", f.items);
  std::string kind = v.value("kind", std::string("status"));
  if (kind == "status") f.kind = FaultSpec::Kind::Status;
  else if (kind == "drop") f.kind = FaultSpec::Kind::Drop;
  else if (kind == "cut") f.kind = FaultSpec::Kind::CutShort;
  else if (kind == "slow") f.kind = FaultSpec::Kind::Slow;
  else if (kind == "redirect") f.kind = FaultSpec::Kind::Redirect;
  else if (kind == "endless") f.kind = FaultSpec::Kind::Endless;
  else return std::unexpected("fault: unknown kind " + kind);
  return f;
}

SyncServer::SyncServer(SyncServerOptions options) : options_(std::move(options)) {
  // Creating the stores up front is what makes the configured tokens valid: store_for_bearer
  // accepts a token by finding its store. The tokens are read from options_ because the parameter
  // has been moved from.
  for (const auto& token : options_.tokens) stores_[token];
}

SyncServer::~SyncServer() { stop(); }

// Meaningful once start() has succeeded, since with a configured port of 0 the real number is
// known only after binding.
std::string SyncServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Sets everything up in a fixed order: options and routes first, then the bind, then the threads.
// Each error return comes before a thread is started, so a failed start leaves nothing running.
std::expected<int, std::string> SyncServer::start() {
  if (sodium_init() < 0) return std::unexpected("sync server: libsodium did not start");
  server_ = std::make_unique<httplib::Server>();
  const int threads = options_.threads;
  // A request in handle_wait keeps its pool thread until it is answered, so `threads` has to
  // exceed the number of waits open at once or other requests queue behind them.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_payload_max_length(options_.max_body);
  // A client keeps a few connections open and sends many requests on each; a connection the
  // server closes (after a handful of requests, or idle) races with the next request the client
  // sends on it, which then fails "Connection reset by peer".
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(5);
  // cpp-httplib listens with a backlog of 5. Parallel transfers that start together open their
  // connections together; beyond five waiting to be accepted the kernel drops the handshake, and
  // the request stalls for a SYN retry or is reset when the half-open connection expires. The listening socket is noted
  // as it is made and given a deeper queue once bound (listen() again only resizes the queue).
  // Answers go out as a header write and a body write: without TCP_NODELAY (which accepted
  // sockets inherit) the body waits for the client's delayed acknowledgement, about 40 ms.
  server_->set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    listen_socket_ = sock;
  });
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    // Handlers that wrote their own error body keep it. The texts below are for errors the library
    // raises itself, such as an unmatched route or an upload over the payload limit.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) error_answer(res, 413, "body too large");
    else if (res.status == 404) error_answer(res, 404, "no such endpoint");
    else return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  }));
  auto v1 = [this](const httplib::Request& req, httplib::Response& res) { route_v1(req, res); };
  auto admin = [this](const httplib::Request& req, httplib::Response& res) { route_admin(req, res); };
  server_->Get("/v1/.*", v1);
  server_->Put("/v1/.*", v1);
  server_->Delete("/v1/.*", v1);
  server_->Post("/v1/.*", v1);
  // Without an admin token the admin routes are not registered at all, so such requests end as an
  // unknown endpoint.
  if (!options_.admin_token.empty()) {
    server_->Get("/admin/.*", admin);
    server_->Post("/admin/.*", admin);
    server_->Put("/admin/.*", admin);
  }
  // Port 0 lets the system choose a free port, so several servers can run side by side; the chosen
  // number is kept for base_url() and drop_connection().
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return std::unexpected("sync server: cannot bind 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port))
      return std::unexpected(fmt::format("sync server: cannot bind 127.0.0.1:{}", options_.port));
    port_ = options_.port;
  }
  if (listen_socket_ >= 0 && ::listen(listen_socket_, kListenBacklog) != 0)
    return std::unexpected(fmt::format("sync server: listen: {}", std::strerror(errno)));
  composer_ = std::thread([this] { compose_catalog(); });
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the listening loop has begun, and the loop then waits in
  // accept() for ever: a test that ends before that thread got going would hang in stop()'s join.
  while (!server_->is_running()) std::this_thread::yield();
  return port_;
}

// May be called more than once, and the destructor calls it again: the null and joinable checks
// turn a repeated call, or one after a failed start, into a no-op.
void SyncServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiter between testing its condition and going to sleep cannot
    // miss it. The notifications then end open waits and the composer's sleep; otherwise the joins
    // below would last until the waits ran out.
    stopping_ = true;
  }
  changed_.notify_all();
  catalog_wake_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (composer_.joinable()) composer_.join();
}

void SyncServer::add_fault(const FaultSpec& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void SyncServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Only marks the path: the bytes stay in the store and the journal gets no entry. Downloads then
// answer 410 and /v1/missing lists the path until a later put_locked or erase_locked clears the
// mark.
void SyncServer::lose_path(const std::string& token, const std::string& path) {
  std::lock_guard lock(mutex_);
  store_named(token).lost.insert(path);
}

// Restarts the store's numbering under a new epoch name. The old journal goes, past deletions
// included, and the remaining files are listed afresh in path order from 1, so three files leave
// `seq` at 3.
void SyncServer::new_epoch(const std::string& token, const std::string& epoch, bool drop_files) {
  {
    std::lock_guard lock(mutex_);
    Store& store = store_named(token);
    if (drop_files) store.files.clear();
    store.epoch = epoch;
    store.journal.clear();
    store.seq = 0;
    for (const auto& [path, stored] : store.files)
      store.journal.push_back({++store.seq, path, stored.sha256, static_cast<int64_t>(stored.bytes->size()), false});
  }
  // Open waits that sent an epoch must wake here even though `seq` may now be below their `since`;
  // the changed epoch is what ends them.
  changed_.notify_all();
}

void SyncServer::set_strict_blob_names(bool on) {
  std::lock_guard lock(mutex_);
  strict_blobs_ = on;
}

// Applies to waits that begin after the call; one already waiting has fixed its deadline.
void SyncServer::set_hold_cap_ms(int ms) {
  std::lock_guard lock(mutex_);
  options_.hold_cap_ms = ms;
}

// Stores bytes as an upload would, journal entry and catalog change included, but without the
// path, base and blob name checks of a client's PUT.
void SyncServer::seed_file(const std::string& token, const std::string& path, const std::string& bytes) {
  const std::string sha = sha256_hex(bytes);
  {
    std::lock_guard lock(mutex_);
    put_locked(store_named(token), path, std::make_shared<const std::string>(bytes), sha);
  }
  changed_.notify_all();
}

// Gives the stored bytes even for a path marked lost, so a test can look at what the store holds
// regardless of what a client would be told.
std::optional<std::string> SyncServer::file(const std::string& token, const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto store = stores_.find(token);
  if (store == stores_.end()) return std::nullopt;
  auto it = store->second.files.find(path);
  if (it == store->second.files.end()) return std::nullopt;
  return *it->second.bytes;
}

std::vector<std::string> SyncServer::paths(const std::string& token) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto store = stores_.find(token);
  // An unknown token gives an empty list. The lookup uses find because operator[] would create a
  // store, and with it a valid token.
  if (store == stores_.end()) return out;
  for (const auto& [path, stored] : store->second.files) out.push_back(path);
  return out;
}

// Keys are the method and path without the query, as in "GET /v1/changes". A copy is returned so
// that counts_json can walk it without holding the mutex.
std::map<std::string, int> SyncServer::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::vector<RequestLogEntry> SyncServer::request_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

Json SyncServer::counts_json() const {
  Json out = Json::object();
  for (const auto& [key, n] : counts()) out[key] = n;
  return out;
}

Json SyncServer::log_json() const {
  Json out = Json::array();
  // `authorization` is a flag for whether the header was present; the token itself is never put in
  // the log.
  for (const auto& e : request_log())
    out.push_back({{"method", e.method}, {"path", e.path}, {"query", e.query}, {"authorization", e.authorization}});
  return out;
}

// Needs the mutex held. The pointer is used after the caller has let go of it, so entries of
// stores_ must keep their address and must not be removed while requests run.
SyncServer::Store* SyncServer::store_for_bearer(const std::string& token) {
  Store* found = nullptr;
  // An empty token means the header was absent or not a Bearer one. It is refused even if a store
  // has been created under the empty name.
  if (token.empty()) return nullptr;
  // Every configured token is compared, so the time taken does not tell which one came close.
  for (auto& [known, store] : stores_)
    if (same_token(known, token)) found = &store;
  return found;
}

// Creates the store if the token is new. An admin call that names an unseen token therefore also
// makes that token valid for /v1 requests.
SyncServer::Store& SyncServer::store_named(const std::string& token) { return stores_[token]; }

// Finds the first fault, in the order they were added, whose method, path and query all match, and
// uses up one of its counts. The caller holds the mutex, so two requests cannot both take the last
// one.
std::optional<FaultSpec> SyncServer::take_fault(const std::string& method, const std::string& path,
                                                const std::string& query) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    if (fnmatch(it->path.c_str(), path.c_str(), 0) != 0) continue;
    if (fnmatch(it->query.c_str(), query.c_str(), 0) != 0) continue;
    // Copied before the count drops, because the erase destroys the original. A count of 2 serves
    // two matching requests; a count of 0 or less still serves one.
    FaultSpec fault = *it;
    if (--it->count <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void SyncServer::drop_connection(const httplib::Request& req) {
  // The request's socket is the one whose local end is our port and whose far end is the
  // client's port; shutting it down leaves the client without an answer.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // getsockname has overwritten `len` with the size it used, so it is set again before the next
    // call.
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Both ends may live in this process. With the server on 8080 and the client on 50000, the
    // client's own socket has local 50000 and peer 8080, and fails this test.
    if (ntohs(local.sin_port) == port_ && ntohs(peer.sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      // shutdown ends the traffic but leaves the descriptor open; httplib still owns it and closes
      // it.
      return;
    }
  }
}

void SyncServer::route_v1(const httplib::Request& req, httplib::Response& res) {
  // A Range header is answered by the file handler itself; the library would otherwise cut every
  // other answer to that range too, error bodies included (the Request is the library's own
  // mutable object, lent as const).
  const_cast<httplib::Request&>(req).ranges.clear();
  std::optional<FaultSpec> fault;
  {
    std::lock_guard lock(mutex_);
    // Counted before the token check and before faults act, so refused and faulty requests appear
    // in the counts and the log too.
    counts_[req.method + " " + req.path] += 1;
    log_.push_back({req.method, req.path, raw_query(req), req.has_header("Authorization")});
    fault = take_fault(req.method, req.path, raw_query(req));
  }
  if (fault) {
    // Status, Drop, Redirect and Endless answer here, without looking at the token. Slow and
    // CutShort go on to the genuine answer; CutShort and a trickling Slow reshape it at the end.
    switch (fault->kind) {
      case FaultSpec::Kind::Status:
        res.status = fault->status;
        if (fault->repeat > 1 && !fault->body.empty()) repeated_body(res, fault->body, fault->repeat, fault->content_type);
        else res.set_content(fault->body, fault->content_type);
        return;
      case FaultSpec::Kind::Drop:
        drop_connection(req);
        // The client does not get this status, as its connection is already shut; it just gives
        // httplib a finished response.
        res.status = 500;
        return;
      case FaultSpec::Kind::Redirect: {
        auto query = raw_query(req);
        // Status 307 makes the client repeat the same method and body at the new place. `location`
        // is a prefix: the request's path and query are appended to it.
        res.set_redirect(fault->location + req.path + (query.empty() ? "" : "?" + query), 307);
        return;
      }
      case FaultSpec::Kind::Slow:
        // Sleeps with the mutex free, so other requests carry on meanwhile. With `trickle` the
        // delay is spent between pieces of the body instead.
        if (!fault->trickle) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        break;
      case FaultSpec::Kind::CutShort:
        break;
      case FaultSpec::Kind::Endless:
        return endless_page(req, res, fault->items);
    }
  }
  std::unique_lock lock(mutex_);
  Store* store = store_for_bearer(bearer_of(req));
  if (!store) {
    lock.unlock();
    error_answer(res, 401, "unauthorized");
    return;
  }
  // The handlers lock the mutex themselves, so it must be free before answer_v1 runs.
  lock.unlock();
  answer_v1(req, res, *store);
  if (fault && (fault->kind == FaultSpec::Kind::CutShort || fault->trickle)) {
    std::string body = res.body;
    std::string type = res.get_header_value("Content-Type");
    if (body.empty() && res.content_length_ > 0 && res.content_provider_) {
      // A file answer streamed from the store: take its bytes for the faulty answer.
      httplib::DataSink sink;
      sink.write = [&body](const char* d, size_t n) {
        body.append(d, n);
        return true;
      };
      sink.is_writable = [] { return true; };
      sink.done = [] {};
      for (size_t off = 0; off < res.content_length_;) {
        size_t before = body.size();
        // Ends the copy if the provider fails or adds nothing; without the size check a silent
        // provider would keep this loop going for ever.
        if (!res.content_provider_(off, res.content_length_ - off, sink) || body.size() == before) break;
        off = body.size();
      }
    }
    // httplib sends `body` whenever it is not empty, so it must be cleared for the provider set
    // below to be used. The status of the genuine answer is kept.
    res.body.clear();
    if (fault->kind == FaultSpec::Kind::CutShort) cut_body(res, std::move(body), type);
    else trickle_body(res, std::move(body), type, fault->delay_ms);
  }
}

void SyncServer::answer_v1(const httplib::Request& req, httplib::Response& res, Store& store) {
  if (req.method == "GET" && req.path == "/v1/wait") return handle_wait(req, res, store);
  if (req.method == "GET" && req.path == "/v1/changes") return handle_changes(req, res, store);
  if (req.method == "GET" && req.path == "/v1/missing") return handle_missing(res, store);
  if (req.method == "GET" && req.path == "/v1/catalog") return handle_catalog(req, res, store);
  if (req.path == "/v1/file") {
    auto path = param(req, "path");
    // Checked before the method, so a bad path gets 400 whatever the method. A good path with a
    // method not listed below falls through to the 404.
    if (!is_accepted_path(path)) return error_answer(res, 400, "invalid path: " + path);
    if (req.method == "GET") return handle_get_file(req, res, store);
    if (req.method == "PUT") return handle_put_file(req, res, store);
    if (req.method == "DELETE") return handle_delete_file(req, res, store);
  }
  error_answer(res, 404, "no such endpoint");
}

// Long poll: answers as soon as the store has moved past `since` or has another epoch than the
// client's, else when the hold time runs out. The answer says only whether something changed; the
// entries come from /v1/changes.
void SyncServer::handle_wait(const httplib::Request& req, httplib::Response& res, Store& store) {
  const int64_t since = int_param(req, "since").value_or(0);
  const int64_t timeout_s = std::max<int64_t>(0, int_param(req, "timeout").value_or(55));
  const bool has_epoch = req.has_param("epoch");
  const std::string epoch = param(req, "epoch");
  std::unique_lock lock(mutex_);
  // The client's timeout is in seconds and the cap in milliseconds: 55 s against a cap of 2000
  // holds for 2 s. The cap is read under the mutex because set_hold_cap_ms can change it.
  auto hold = std::min<int64_t>(timeout_s * 1000, options_.hold_cap_ms);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
  auto changed = [&] { return store.seq > since || (has_epoch && epoch != store.epoch); };
  changed_.wait_until(lock, deadline, [&] { return stopping_ || changed(); });
  // Tested again because the wait also ends at the deadline and on stop(), when the answer may
  // well be false.
  bool result = changed();
  lock.unlock();
  json_answer(res, 200, Json{{"changed", result}});
}

void SyncServer::handle_changes(const httplib::Request& req, httplib::Response& res, Store& store) {
  std::lock_guard lock(mutex_);
  // The journal is in seq order: a page starts where its `since` falls, not at the journal's start.
  auto first_after = [&](int64_t since) {
    return std::partition_point(store.journal.begin(), store.journal.end(),
                                [&](const Entry& e) { return e.seq <= since; });
  };
  auto page = page_after(req, store.journal, first_after, kDefaultPage,
                         [](const Entry& e) { return entry_json(e.seq, e.path, e.sha256, e.size, e.deleted); });
  // `seq` is the newest number in the store, not the page's last one. `epoch` lets a client notice
  // that the numbering has restarted and its cursor no longer applies.
  json_answer(res, 200,
              Json{{"changes", page.items}, {"next", page.next}, {"more", page.more}, {"seq", store.seq},
                   {"epoch", store.epoch}});
}

void SyncServer::handle_missing(httplib::Response& res, Store& store) {
  std::lock_guard lock(mutex_);
  Json paths = Json::array();
  for (const auto& path : store.lost) {
    Json entry{{"path", path}};
    // lose_path accepts paths that were never stored; such an entry is listed without a hash.
    if (auto it = store.files.find(path); it != store.files.end()) entry["sha256"] = it->second.sha256;
    paths.push_back(entry);
  }
  json_answer(res, 200, Json{{"paths", paths}});
}

// Pages through the catalog feed, which has its own numbering apart from the journal's. The text
// is joined from rows already written as JSON, so a large page needs no second pass of building
// and dumping.
void SyncServer::handle_catalog(const httplib::Request& req, httplib::Response& res, Store& store) {
  std::lock_guard lock(mutex_);
  // Applies the changes still queued first, so a client that has just uploaded a note finds its
  // row here even if the background thread has not run.
  catch_up_catalog_locked(store);
  const int64_t since = int_param(req, "since").value_or(0);
  int64_t limit = int_param(req, "limit").value_or(kCatalogPage);
  if (limit <= 0) limit = kCatalogPage;
  int64_t next = since;
  bool more = false;
  int64_t count = 0;
  std::string body = "{\"more\":";
  std::string rows = "[";
  for (auto it = store.catalog.upper_bound(since); it != store.catalog.end(); ++it) {
    // Rows are counted, not sequence numbers: a replaced row leaves a gap in the numbering, so
    // `next` can run ahead of `since` by more than `limit`.
    if (count >= limit) {
      more = true;
      break;
    }
    if (count++ > 0) rows.push_back(',');
    rows += it->second.row_text;
    next = it->second.seq;
  }
  rows.push_back(']');
  // The keys in the order Json writes them, as every other answer has them.
  body += more ? "true" : "false";
  body += ",\"next\":" + std::to_string(next) + ",\"rows\":" + rows + "}";
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

void SyncServer::handle_get_file(const httplib::Request& req, httplib::Response& res, Store& store) {
  const auto path = param(req, "path");
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mutex_);
    if (store.lost.contains(path)) return error_answer(res, 410, path + " is missing in the cloud");
    auto it = store.files.find(path);
    if (it == store.files.end()) return error_answer(res, 404, "not found: " + path);
    // Sharing the pointer lets the answer be streamed without the mutex. A later upload puts a new
    // string in the store and leaves this one untouched until the last stream is done.
    bytes = it->second.bytes;
  }
  if (req.has_header("Range")) {
    // The range is answered here (route_v1 kept the library from cutting the answer again).
    if (req.get_header_value("Range") != "bytes=0-4") return error_answer(res, 416, "unsupported range");
    // An empty file has no first byte to give, and `part.size() - 1` below would wrap around.
    if (bytes->empty()) return error_answer(res, 416, "range not satisfiable");
    auto part = bytes->substr(0, 5);
    res.status = 206;
    // The end follows the real length: a 3-byte file answers "bytes 0-2/3" although five bytes
    // were asked for.
    res.set_header("Content-Range", fmt::format("bytes 0-{}/{}", part.size() - 1, bytes->size()));
    res.set_content(part, "application/octet-stream");
    return;
  }
  res.status = 200;
  res.set_content_provider(bytes->size(), "application/octet-stream",
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             // At most 64 KiB per call; httplib calls again with the advanced
                             // offset until the announced size is reached.
                             return sink.write(bytes->data() + offset, std::min<size_t>(length, 64 * 1024));
                           });
}

// Stores an upload only if the client knew the current state: `base` is "new" for a file it
// believes absent, else the hash of the version it replaces. A mismatch answers 409 and changes
// nothing.
void SyncServer::handle_put_file(const httplib::Request& req, httplib::Response& res, Store& store) {
  const auto path = param(req, "path");
  if (!req.has_param("base")) return error_answer(res, 400, "missing base");
  const auto base = param(req, "base");
  // Hashed before the mutex is taken, so a large upload does not hold up other requests.
  const auto sha = sha256_hex(req.body);
  {
    // Held from the base check to the write. Of two uploads with the same base the second then
    // finds the first one's hash and gets 409, unless both carry identical bytes.
    std::lock_guard lock(mutex_);
    if (strict_blobs_ && path.starts_with("blobs/") && path.substr(path.rfind('/') + 1) != sha)
      return error_answer(res, 422, "blob name is not the SHA-256 of its bytes");
    auto it = store.files.find(path);
    if (base == "new") {
      if (it != store.files.end()) {
        // The same bytes are already there, as when a client repeats an upload whose answer it
        // never received: success, with no new journal entry.
        if (it->second.sha256 == sha) return json_answer(res, 200, Json{{"sha256", sha}});
        return json_answer(res, 409, Json{{"current", it->second.sha256}});
      }
    } else if (it == store.files.end()) {
      // The client meant to replace a file that no longer exists; the empty object, without
      // "current", tells it so.
      return json_answer(res, 409, Json::object());
    } else if (it->second.sha256 != base) {
      return json_answer(res, 409, Json{{"current", it->second.sha256}});
    }
    // The body is not read again: it moves into the store instead of being copied (large uploads).
    put_locked(store, path, std::make_shared<const std::string>(std::move(const_cast<std::string&>(req.body))), sha);
  }
  changed_.notify_all();
  json_answer(res, 200, Json{{"sha256", sha}});
}

void SyncServer::handle_delete_file(const httplib::Request& req, httplib::Response& res, Store& store) {
  const auto path = param(req, "path");
  if (!req.has_param("base")) return error_answer(res, 400, "missing base");
  const auto base = param(req, "base");
  {
    std::lock_guard lock(mutex_);
    auto it = store.files.find(path);
    // Deleting an absent file succeeds whatever `base` says, so a repeated delete does no harm,
    // and no second deletion enters the journal.
    if (it == store.files.end()) return json_answer(res, 200, Json::object());
    if (it->second.sha256 != base) return json_answer(res, 409, Json{{"current", it->second.sha256}});
    erase_locked(store, path);
  }
  changed_.notify_all();
  json_answer(res, 200, Json::object());
}

// Builds the catalog row from a note.json, or nothing if the bytes are sealed or not a JSON
// object. Members that are absent or of the wrong type get neutral values: a note without title
// and tags gives "" and []. The folder size is added later by apply_oldest_change_locked.
std::optional<Json> SyncServer::catalog_row_of(const std::string& id, const std::string& bytes) {
  // Sealed notes are unreadable here and get no row.
  if (bytes.starts_with(crypto::kSealedMagic)) return std::nullopt;
  auto note = parse_json_text(bytes);
  if (!note || !note->is_object()) return std::nullopt;
  auto fields = doc_to_text(*note);
  auto member = [&](const char* key) { return note->contains(key) ? (*note)[key] : Json(nullptr); };
  Json tags = member("tags").is_array() ? member("tags") : Json::array();
  return Json{{"id", id},
              {"notebook", fields.notebook ? Json(*fields.notebook) : Json(nullptr)},
              {"title", member("title").is_string() ? member("title") : Json("")},
              {"snippet", make_snippet(fields.text)},
              {"tags", tags},
              {"created", member("created")},
              {"updated", member("updated")},
              {"deleted_at", member("deletedAt")},
              {"thumb", fields.thumb ? Json(*fields.thumb) : Json(nullptr)},
              {"blobs", Json::object()},
              {"removed", false}};
}

// Background thread that turns queued changes into rows. It holds the mutex while choosing and
// applying a change but not while composing the row, which is the slow part.
void SyncServer::compose_catalog() {
  // Idle priority: composing rows never takes the processor from the requests themselves. A
  // catalog read does not wait for this thread; it composes what is still pending itself.
  sched_param idle{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  std::unique_lock lock(mutex_);
  for (;;) {
    Store* store = nullptr;
    catalog_wake_.wait(lock, [&] {
      if (stopping_) return true;
      for (auto& [token, candidate] : stores_)
        if (!candidate.catalog_pending.empty()) store = &candidate;
      return store != nullptr;
    });
    // Changes still queued at shutdown are left alone.
    if (stopping_) return;
    // A copy, because a catalog read may pop the front element while the mutex is free; the copied
    // shared pointer also keeps the bytes alive.
    const PendingRow change = store->catalog_pending.front();
    lock.unlock();
    std::optional<Json> row = change.bytes ? catalog_row_of(change.id, *change.bytes) : std::nullopt;
    // The ticket tells whether the front is still the same change. If a read has applied tickets 4
    // and 5 and an upload has queued 6, a row composed for 4 no longer matches and is thrown away.
    lock.lock();
    // A catalog read may have composed it meanwhile.
    if (!store->catalog_pending.empty() && store->catalog_pending.front().ticket == change.ticket)
      apply_oldest_change_locked(*store, std::move(row));
  }
}

// The one way bytes enter a store, for uploads and seeded files alike. It replaces the file,
// clears a lost mark, journals the change and, for a note.json, queues a catalog change. Callers
// notify changed_ after releasing the mutex.
void SyncServer::put_locked(Store& store, const std::string& path, std::shared_ptr<const std::string> bytes,
                            const std::string& sha) {
  const auto size = static_cast<int64_t>(bytes->size());
  store.files[path] = Stored{bytes, sha};
  store.lost.erase(path);
  store.journal.push_back({++store.seq, path, sha, size, false});
  auto id = catalog_note_id(path);
  if (!id) return;
  int64_t note_bytes = 0;
  // Keeps the trailing slash: "a/b/note.json" gives "a/b/", which does not match files under
  // "a/bc/". The new file is already in the map, so a 100-byte note.json beside a 40-byte file
  // gives 140.
  const std::string folder = path.substr(0, path.size() - std::string_view("note.json").size());
  // The note's files sort together after its folder's name.
  for (auto at = store.files.lower_bound(folder); at != store.files.end() && at->first.starts_with(folder); ++at)
    note_bytes += static_cast<int64_t>(at->second.bytes->size());
  queue_catalog_change_locked(store, std::move(*id), std::move(bytes), note_bytes);
}

// Removes the file but leaves a journal entry with no hash, which is how clients learn of the
// deletion. The null bytes queued for a note.json mark its row as removed.
void SyncServer::erase_locked(Store& store, const std::string& path) {
  store.files.erase(path);
  store.lost.erase(path);
  store.journal.push_back({++store.seq, path, std::nullopt, 0, true});
  if (auto id = catalog_note_id(path)) queue_catalog_change_locked(store, std::move(*id), nullptr, 0);
}

void SyncServer::queue_catalog_change_locked(Store& store, std::string id, std::shared_ptr<const std::string> bytes,
                                             int64_t size_bytes) {
  store.catalog_pending.push_back({store.catalog_tickets++, std::move(id), std::move(bytes), size_bytes});
  // Waking one waiter is enough, as compose_catalog is the only one sleeping on this condition.
  catalog_wake_.notify_one();
}

// Finishes the front change of a queue that must not be empty. Null bytes place a removal row, a
// composed row goes in with its size, and bytes that gave no row place nothing; the change leaves
// the queue in each case.
void SyncServer::apply_oldest_change_locked(Store& store, std::optional<Json> row) {
  const PendingRow& change = store.catalog_pending.front();
  if (!change.bytes) {
    place_catalog_row_locked(store, change.id, Json{{"id", change.id}, {"removed", true}});
  } else if (row) {
    (*row)["size_bytes"] = change.size_bytes;
    place_catalog_row_locked(store, change.id, std::move(*row));
  }
  // Comes last because `change` refers to the element being destroyed. Applying from the front
  // keeps several changes to one note in the order they were made.
  store.catalog_pending.pop_front();
}

void SyncServer::catch_up_catalog_locked(Store& store) {
  while (!store.catalog_pending.empty()) {
    const PendingRow& change = store.catalog_pending.front();
    apply_oldest_change_locked(store, change.bytes ? catalog_row_of(change.id, *change.bytes) : std::nullopt);
  }
}

void SyncServer::place_catalog_row_locked(Store& store, const std::string& id, Json row) {
  // A note keeps one row, moved to the end of the feed: found by id, never by a walk of the feed.
  if (auto old = store.catalog_seq_of.find(id); old != store.catalog_seq_of.end()) store.catalog.erase(old->second);
  // A note at 3 that changes when the feed stands at 7 moves to 8: a client with cursor 7 gets the
  // new row, and one starting from 0 sees the note once.
  const int64_t seq = ++store.catalog_seq;
  // Written out once here and sent as text by handle_catalog. The arguments ask for compact output
  // and replace invalid UTF-8, where the default handler would throw.
  store.catalog.emplace(seq, CatalogEntry{seq, id, row.dump(-1, ' ', false, Json::error_handler_t::replace)});
  store.catalog_seq_of[id] = seq;
}

void SyncServer::route_admin(const httplib::Request& req, httplib::Response& res) {
  if (options_.admin_token.empty() || !same_token(bearer_of(req), options_.admin_token))
    return error_answer(res, 401, "unauthorized");
  Json body = Json::object();
  if (req.method == "POST") {
    // An empty body counts as {}, so calls without arguments, such as clear-faults, can be posted
    // bare.
    auto parsed = parse_json_text(req.body.empty() ? std::string("{}") : req.body);
    if (!parsed || !parsed->is_object()) return error_answer(res, 400, "body must be a JSON object");
    body = *parsed;
  }
  // A token in the POST body wins over one in the query. For PUT and GET `body` stays an empty
  // object, so the query supplies it; the body of a PUT is the file's raw bytes.
  const std::string token = body.value("token", param(req, "token"));
  if (req.path == "/admin/fault" && req.method == "POST") {
    auto fault = fault_from_json(body);
    if (!fault) return error_answer(res, 400, fault.error());
    add_fault(*fault);
  } else if (req.path == "/admin/clear-faults" && req.method == "POST") {
    clear_faults();
  } else if (req.path == "/admin/lose" && req.method == "POST") {
    lose_path(token, body.value("path", std::string()));
  } else if (req.path == "/admin/epoch" && req.method == "POST") {
    new_epoch(token, body.value("epoch", std::string("1")), body.value("drop_files", false));
  } else if (req.path == "/admin/strict" && req.method == "POST") {
    set_strict_blob_names(body.value("on", true));
  } else if (req.path == "/admin/hold" && req.method == "POST") {
    set_hold_cap_ms(body.value("ms", 2000));
  } else if (req.path == "/admin/file" && req.method == "PUT") {
    seed_file(token, param(req, "path"), req.body);
  } else if (req.path == "/admin/file" && req.method == "GET") {
    auto bytes = file(token, param(req, "path"));
    if (!bytes) return error_answer(res, 404, "not found");
    res.status = 200;
    res.set_content(*bytes, "application/octet-stream");
    return;
  } else if (req.path == "/admin/counts" && req.method == "GET") {
    return json_answer(res, 200, counts_json());
  } else if (req.path == "/admin/log" && req.method == "GET") {
    return json_answer(res, 200, log_json());
  } else {
    return error_answer(res, 404, "no such endpoint");
  }
  // Reached by the calls that change something; those that return data have already answered
  // above.
  json_answer(res, 200, Json::object());
}

}  // namespace orvik::testing
