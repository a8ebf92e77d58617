/*
 * Fetches a JSON manifest over HTTP with libcurl and reduces it to two values. The body is
 * gathered in a string by a callback, then transport, status and parser failures are checked in
 * that order, each ending the call with its own text.
 */
#include "update_txn/manifest_info.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace orvik {
namespace {

// libcurl may deliver the body in several pieces, without a terminating zero. Returning anything
// but the number of bytes received would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<OrderedJson, std::string> read_update_manifest_info(const std::string& url, std::chrono::seconds limit) {
  static std::once_flag once;
  // The global set-up must be finished before the first handle is made; call_once makes parallel
  // first calls wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("update manifest: the HTTP client could not be created"));
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Both limits are needed: this one covers the given address, the next one the targets of
  // redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(limit).count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK)
    return std::unexpected(fmt::format("update manifest: {}", errbuf[0] ? errbuf : curl_easy_strerror(code)));
  // A 404 is a successful transfer to libcurl, so the status needs its own check.
  if (status >= 400) return std::unexpected(fmt::format("update manifest: response {}", status));
  auto manifest = parse_json_text(body);
  if (!manifest) return std::unexpected(fmt::format("update manifest: {}", manifest.error()));
  OrderedJson answer = OrderedJson::object();
  // Both keys are set beforehand, so a manifest such as [] still answers with two nulls and no
  // error.
  answer["version"] = nullptr;
  answer["notes"] = nullptr;
  if (manifest->is_object()) {
    if (const Json* version = json_member(*manifest, "version")) answer["version"] = *version;
    if (const Json* notes = json_member(*manifest, "notes")) answer["notes"] = *notes;
  }
  return answer;
}

}  // namespace orvik
