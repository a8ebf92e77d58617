/*
 * Performs one blocking GET through libcurl and gathers status, headers and a bounded body in a
 * Transfer on get's stack. Header lines reach on_header, which starts afresh at each status line;
 * body bytes reach on_body, which has the caller's check run before it keeps the first of them.
 * Both a refusal and a full body stop the transfer through a short return value, so get has to
 * tell these from real failures afterwards. It also runs the check itself when no body arrived.
 */
#include "capture/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/ascii.hpp"

namespace orvik {
namespace {

constexpr long kConnectSeconds = 10;
constexpr long kRequestSeconds = 40;
constexpr long kMaxRedirects = 5;

// Shared by get and the two callbacks. "checked" also records that the final answer was reached,
// which later separates a read failure from no answer, and "cut_here" marks a stop at the size
// limit.
struct Transfer {
  const HttpRequest* request;
  HttpAnswer answer;
  bool checked = false;
  std::optional<std::string> refused;
  bool cut_here = false;
};

size_t on_header(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim one): only the last one's headers count.
    transfer->answer.headers.clear();
    size_t space = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. Text
    // that is not a number gives 0.
    if (space != std::string_view::npos) transfer->answer.status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so colons in the value survive. A repeated header keeps its last
    // value, and the blank line that ends the headers has no colon and is skipped.
    std::string name = ascii_lower(trim_ascii_white_space(line.substr(0, colon)));
    transfer->answer.headers[name] = std::string(trim_ascii_white_space(line.substr(colon + 1)));
  }
  return size * count;
}

// True when the request goes on.
bool run_check(Transfer& transfer) {
  // The verdict is kept, so later pieces of the body do not call the caller's check again.
  if (transfer.checked) return !transfer.refused;
  transfer.checked = true;
  if (transfer.request->check) transfer.refused = transfer.request->check(transfer.answer);
  return !transfer.refused;
}

size_t on_body(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  size_t bytes = size * count;
  // Taking fewer bytes than offered makes libcurl abort with a write error.
  if (!run_check(*transfer)) return 0;
  std::string& body = transfer->answer.body;
  // The body does not grow past max_body, so this cannot wrap around. With a limit of 10 and 8
  // bytes kept, a piece of 5 adds 2 and marks the answer cut; a piece of 2 fills it exactly and
  // does not.
  size_t room = transfer->request->max_body - body.size();
  if (bytes > room) {
    body.append(data, room);
    transfer->answer.cut = true;
    transfer->cut_here = true;
    return 0;  // enough: the transfer stops here
  }
  body.append(data, bytes);
  return bytes;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool is_http_address(std::string_view address) {
  const std::string low = ascii_lower(address.substr(0, 8));
  return low.starts_with("http://") || low.starts_with("https://");
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  auto found = headers.find(ascii_lower(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

HttpClient::HttpClient() {
  static std::once_flag once;
  // libcurl's global set-up must run once before handles are used, however many clients are
  // created and on whichever threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpAnswer, HttpFailure> HttpClient::get(const HttpRequest& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpFailure{HttpFailureKind::NoAnswer, "cannot start a request"});
  Transfer transfer{&request, {}, false, std::nullopt, false};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // Appending returns the head of the list, which is new for the first line, so ownership is given
  // up for the call and taken back from its result.
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  if (!request.accept.empty()) add_header("Accept: " + request.accept);
  if (request.referer) add_header("Referer: " + *request.referer);

  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestSeconds);
  // libcurl copies string options, so the temporary may go. The header list below is not copied
  // and has to live until the request is done.
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kCaptureUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps libcurl from using signals for timeouts, which matters because image downloads call this
  // from several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode code = curl_easy_perform(h);
  // Tested first, because a refusal during the body also shows up as a write error.
  if (transfer.refused) return std::unexpected(HttpFailure{HttpFailureKind::Refused, *transfer.refused});
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut_here)) {
    std::string text = error[0] ? std::string(error) : curl_easy_strerror(code);
    // Before the final answer's body nothing was read: the site did not answer.
    return std::unexpected(HttpFailure{transfer.checked ? HttpFailureKind::Read : HttpFailureKind::NoAnswer, text});
  }
  // An answer without a body still goes through the check.
  if (!run_check(transfer)) return std::unexpected(HttpFailure{HttpFailureKind::Refused, *transfer.refused});
  return transfer.answer;
}

}  // namespace orvik
