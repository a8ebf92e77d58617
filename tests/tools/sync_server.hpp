// The reference sync server: what the sync client requires of a server, served by cpp-httplib on
// 127.0.0.1 only, with injected faults for tests.
//
// One store per bearer token (tokens compared in constant time; anything else answers 401). A
// store holds files by vault-relative path, a journal of changes (seq from 1, epoch "0" at first)
// and a catalog journal composed from the plain note.json files it holds. PUT and DELETE are
// compare-and-swap on `base`. Error bodies are {"error": ...}.
//
// Faults and inspection are reachable two ways: as calls on this object (in-process tests) and as
// an admin API under /admin/ on the same socket, authorised by its own token (the executable,
// driven with curl). Without an admin token the admin API is off: any local user could otherwise
// inject faults into a server someone is trying sync with. Thread-safe: every call and every request takes the server's one mutex for a
// few statements (a catalog read also for composing the rows still pending); held polls wait on its
// condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvik::testing {

// Fails the next `count` requests whose method and endpoint path match.
struct FaultSpec {
  enum class Kind {
    Status,    // answer `status` with `body` as `content_type`
    Drop,      // close the connection without an answer
    CutShort,  // answer normally but stop the body half-way after announcing its whole length
    Slow,      // wait `delay_ms` before answering; with `trickle`, send the body in ten pieces
               // with `delay_ms` between them instead
    Redirect,  // 307 to `location` followed by the request's own path and query
    Endless,   // a /v1/changes or /v1/catalog page of `items` made-up entries just past the
               // request's `since`, always promising more
  };
  std::string method = "*";  // "GET", "PUT", "DELETE" or "*"
  std::string path = "*";    // glob (fnmatch) over the endpoint path, e.g. "/v1/file"
  std::string query = "*";   // glob over the raw query string, e.g. "path=notes*"
  int count = 1;
  Kind kind = Kind::Status;
  int status = 500;
  std::string body;
  int64_t repeat = 1;  // Status: the body is sent this many times over, made as it goes (an answer
                       // of hundreds of MiB without the server holding it)
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool trickle = false;
  std::string location;
  int items = 1;
};

// A fault from its JSON form: {"method", "path", "query", "count", "kind": "status" | "drop" | "cut" |
// "slow" | "redirect" | "endless", "status", "body", "repeat", "content_type", "delay_ms", "trickle",
// "location", "items"}.
std::expected<FaultSpec, std::string> fault_from_json(const Json& value);

struct RequestLogEntry {
  std::string method;
  std::string path;
  std::string query;
  bool authorization = false;  // whether an Authorization header came
};

struct SyncServerOptions {
  std::vector<std::string> tokens{"token-a"};
  std::string admin_token;              // empty: no admin API
  int port = 0;                        // 0: a free port
  size_t max_body = 256u << 20;        // larger bodies answer 413
  int hold_cap_ms = 2000;              // longest hold of /v1/wait
  int threads = 96;                    // two devices' long polls plus the idle connections their
                                       // transfer workers keep open (each holds a thread)
};

class SyncServer {
 public:
  explicit SyncServer(SyncServerOptions options = {});
  ~SyncServer();  // stops
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread of its own; the port.
  std::expected<int, std::string> start();
  // Ends held polls, stops serving and joins the thread. Idempotent.
  void stop();

  int port() const { return port_; }
  std::string base_url() const;

  void add_fault(const FaultSpec& fault);
  void clear_faults();
  // Marks a file as lost: GET answers 410 and /v1/missing lists it until it is stored again.
  void lose_path(const std::string& token, const std::string& path);
  // Restarts the journal under `epoch`: one entry per file held (after dropping them all when
  // `drop_files`).
  void new_epoch(const std::string& token, const std::string& epoch, bool drop_files);
  // 422 for a PUT under blobs/ whose name is not the SHA-256 of its bytes.
  void set_strict_blob_names(bool on);
  void set_hold_cap_ms(int ms);
  // Stores a file directly, with a journal entry.
  void seed_file(const std::string& token, const std::string& path, const std::string& bytes);
  std::optional<std::string> file(const std::string& token, const std::string& path) const;
  // Every path the store of `token` holds, in order.
  std::vector<std::string> paths(const std::string& token) const;
  // Requests per "METHOD /endpoint" (the /v1 requests only).
  std::map<std::string, int> counts() const;
  std::vector<RequestLogEntry> request_log() const;
  Json counts_json() const;
  Json log_json() const;

 private:
  struct Stored {
    std::shared_ptr<const std::string> bytes;
    std::string sha256;
  };
  struct Entry {
    int64_t seq;
    std::string path;
    std::optional<std::string> sha256;
    int64_t size;
    bool deleted;
  };
  // A row is kept as its JSON text: a catalog read of every note only joins the texts.
  struct CatalogEntry {
    int64_t seq;
    std::string id;
    std::string row_text;
  };
  // A change to a note's catalog row not composed yet: its note.json stored (`bytes`, with the
  // note's `size_bytes` at that moment) or removed (no bytes). Parsing a note is what costs most in
  // an upload, so rows are composed on a thread of their own in idle time, in the order the
  // changes came, and a catalog read composes whatever is still waiting before it answers.
  struct PendingRow {
    uint64_t ticket = 0;  // the store's count of changes before this one
    std::string id;
    std::shared_ptr<const std::string> bytes;
    int64_t size_bytes = 0;
  };
  struct Store {
    std::map<std::string, Stored> files;
    std::vector<Entry> journal;
    int64_t seq = 0;
    std::string epoch = "0";
    std::set<std::string> lost;
    std::map<int64_t, CatalogEntry> catalog;  // by seq: the feed's order
    std::unordered_map<std::string, int64_t> catalog_seq_of;  // a note's row in `catalog`
    int64_t catalog_seq = 0;
    std::deque<PendingRow> catalog_pending;  // oldest first
    uint64_t catalog_tickets = 0;
  };

  void route_v1(const httplib::Request& req, httplib::Response& res);
  void route_admin(const httplib::Request& req, httplib::Response& res);
  void answer_v1(const httplib::Request& req, httplib::Response& res, Store& store);
  void handle_wait(const httplib::Request& req, httplib::Response& res, Store& store);
  void handle_changes(const httplib::Request& req, httplib::Response& res, Store& store);
  void handle_missing(httplib::Response& res, Store& store);
  void handle_catalog(const httplib::Request& req, httplib::Response& res, Store& store);
  void handle_get_file(const httplib::Request& req, httplib::Response& res, Store& store);
  void handle_put_file(const httplib::Request& req, httplib::Response& res, Store& store);
  void handle_delete_file(const httplib::Request& req, httplib::Response& res, Store& store);

  // The row the note.json `bytes` of note `id` make, all but `size_bytes`; nothing when the catalog
  // stays as it is (a sealed note, or not a JSON object).
  static std::optional<Json> catalog_row_of(const std::string& id, const std::string& bytes);
  // The thread composing pending rows.
  void compose_catalog();

  // Under mutex_.
  Store* store_for_bearer(const std::string& header);
  Store& store_named(const std::string& token);
  std::optional<FaultSpec> take_fault(const std::string& method, const std::string& path, const std::string& query);
  void put_locked(Store& store, const std::string& path, std::shared_ptr<const std::string> bytes,
                  const std::string& sha);
  void erase_locked(Store& store, const std::string& path);
  void queue_catalog_change_locked(Store& store, std::string id, std::shared_ptr<const std::string> bytes,
                                   int64_t size_bytes);
  // Applies the oldest pending change, `row` being what catalog_row_of made of it, and drops it.
  void apply_oldest_change_locked(Store& store, std::optional<Json> row);
  // Composes every pending row of the store (a catalog read).
  void catch_up_catalog_locked(Store& store);
  void place_catalog_row_locked(Store& store, const std::string& id, Json row);
  void drop_connection(const httplib::Request& req);

  SyncServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listen_socket_ = -1;  // set while binding, from the server's socket options
  bool stopping_ = false;  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable catalog_wake_;  // a row to compose, or stopping
  std::thread composer_;
  std::map<std::string, Store> stores_;  // by token
  std::vector<FaultSpec> faults_;
  bool strict_blobs_ = false;
  std::map<std::string, int> counts_;
  std::vector<RequestLogEntry> log_;
};

}  // namespace orvik::testing
