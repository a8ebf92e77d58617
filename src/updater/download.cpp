/*
 * Turns a command's arguments into a DownloadRequest, fetches the update's archive into a string
 * while reporting events, and checks its signature. download_archive hands two callbacks to
 * http_get_streaming: the first judges status and announced size, the second bounds, reports and
 * appends the pieces. Both leave a typed error in a shared local, because the HTTP layer carries
 * back text alone. download_verified wraps this and gives the bytes out after
 * verify_update_signature accepts them.
 */
#include "updater/download.hpp"

#include <fmt/format.h>

#include "updater/minisign.hpp"
#include "util/json_types.hpp"

namespace orvik::updater {

// A key that is absent or null leaves its field empty, so the default applies later. An empty
// `headers` array differs: it yields a present but empty list, which replaces the update's own
// headers.
std::expected<DownloadRequest, UpdaterError> read_download_args(const Json& args, std::string_view command) {
  auto bad = [command](std::string_view key, std::string_view why) {
    return std::unexpected(error_with(ErrorKind::Json, fmt::format("invalid args `{}` for command `{}`: {}", key, command, why)));
  };
  DownloadRequest request;
  if (!args.is_object()) return bad("rid", invalid_type_text(args, "a map"));
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return bad("headers", invalid_type_text(*it, "a sequence"));
    HeaderList headers;
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return bad("headers", "expected a list of [name, value] pairs of strings");
      }
      headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    // Runs after the whole list has passed the shape check, so a malformed pair anywhere is
    // reported before a bad name or value.
    for (const auto& [name, value] : headers) {
      if (!valid_header_name(name)) return std::unexpected(fixed_error(ErrorKind::InvalidHeaderName));
      if (!valid_header_value(value)) return std::unexpected(fixed_error(ErrorKind::InvalidHeaderValue));
    }
    request.headers = std::move(headers);
  }
  if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
    // A non-negative integer stored as signed passes too, and the conversion below cannot wrap:
    // 30000 becomes 30 seconds, while -1 and 1.5 are refused.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
    if (!whole) return bad("timeout", invalid_type_text(*it, "u64"));
    request.timeout = std::chrono::milliseconds(it->get<uint64_t>());
  }
  return request;
}

OrderedJson started_event(std::optional<uint64_t> content_length) {
  OrderedJson data = OrderedJson::object();
  data["contentLength"] = content_length ? OrderedJson(*content_length) : OrderedJson(nullptr);
  OrderedJson out = OrderedJson::object();
  out["event"] = "Started";
  out["data"] = std::move(data);
  return out;
}

OrderedJson progress_event(uint64_t chunk_length) {
  OrderedJson data = OrderedJson::object();
  data["chunkLength"] = chunk_length;
  OrderedJson out = OrderedJson::object();
  out["event"] = "Progress";
  out["data"] = std::move(data);
  return out;
}

OrderedJson finished_event() {
  OrderedJson out = OrderedJson::object();
  out["event"] = "Finished";
  return out;
}

std::expected<std::string, UpdaterError> download_archive(const Update& update, const DownloadRequest& request,
                                                          const std::function<void(const OrderedJson&)>& on_event,
                                                          uint64_t max_bytes) {
  // Copied because Accept may be appended. A list given in the request is used whole, not merged
  // with the update's.
  HeaderList headers = request.headers ? *request.headers : update.headers;
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");
  HttpSettings settings;
  settings.timeout = request.timeout;
  settings.proxy = update.proxy;
  settings.no_proxy = update.no_proxy;
  settings.accept_invalid_certs = update.accept_invalid_certs;
  settings.accept_invalid_hostnames = update.accept_invalid_hostnames;

  std::string buffer;
  std::optional<UpdaterError> failure;
  bool started = false;
  std::optional<uint64_t> content_length;
  auto head = http_get_streaming(
      update.download_url, headers, settings,
      [&](const ResponseHead& h) -> std::optional<std::string> {
        if (h.status < 200 || h.status > 299) {
          failure = download_refused(h.status);
          return failure->text;
        }
        content_length = h.content_length;
        // An announced length over the limit stops the transfer before anything is buffered; a
        // missing length passes here and is left to the running total below.
        if (h.content_length && *h.content_length > max_bytes) {
          failure = error_with(ErrorKind::HttpClient, std::string(kArchiveTooLargeText));
          return failure->text;
        }
        return std::nullopt;
      },
      [&](std::string_view piece) -> std::optional<std::string> {
        // Checked before the piece is reported or stored, so the buffer stays within max_bytes.
        // With a limit of 10 and 8 bytes held, a piece of 2 passes and one of 3 fails.
        if (buffer.size() + piece.size() > max_bytes) {
          failure = error_with(ErrorKind::HttpClient, std::string(kArchiveTooLargeText));
          return failure->text;
        }
        if (!started) {
          started = true;
          on_event(started_event(content_length));
        }
        on_event(progress_event(piece.size()));
        buffer.append(piece);
        return std::nullopt;
      });
  if (!head) {
    // A callback's refusal also arrives as a failed transfer, so the stored error is looked at
    // first; the fallback would lose its kind.
    if (failure) return std::unexpected(*failure);
    return std::unexpected(error_with(ErrorKind::HttpClient, head.error().text));
  }
  on_event(finished_event());
  return buffer;
}

std::expected<std::string, UpdaterError> download_verified(const Update& update, const DownloadRequest& request,
                                                           const std::function<void(const OrderedJson&)>& on_event,
                                                           uint64_t max_bytes) {
  auto bytes = download_archive(update, request, on_event, max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  // Needs the complete archive, so it runs after Finished was sent: a listener can see Finished
  // and the command still fail.
  auto verified = verify_update_signature(*bytes, update.signature, update.config.pubkey, update.version.text(),
                                          update.config.require_signed_version);
  if (!verified) return std::unexpected(verified.error());
  return bytes;
}

}  // namespace orvik::updater
