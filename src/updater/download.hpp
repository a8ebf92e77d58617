// Downloading an update's archive into memory with progress messages, and verifying it.
//
// Messages (DownloadEvent) in order: {"event":"Started","data":{"contentLength":n|null}} with the
// first piece, {"event":"Progress","data":{"chunkLength":n}} for every piece, then
// {"event":"Finished"} once the body has arrived (before the signature is checked); an empty body
// sends "Finished" alone.
//
// The archive is held in memory while unsaved edits may still be open, so its size is bounded: a
// body larger than kMaxArchiveBytes, announced by its Content-Length or found while it streams,
// fails and nothing of it is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/check.hpp"
#include "updater/errors.hpp"
#include "updater/http.hpp"
#include "util/json.hpp"

namespace orvik::updater {

inline constexpr uint64_t kMaxArchiveBytes = uint64_t{1} << 30;
inline constexpr std::string_view kArchiveTooLargeText = "the update archive is larger than 1 GiB";

struct DownloadRequest {
  std::optional<HeaderList> headers;  // given: replaces the check's headers (repeats kept)
  std::optional<std::chrono::nanoseconds> timeout;
};

// Reads `headers` and `timeout` of a command's argument object; `command` names the command in
// the argument errors. Header names and values are checked here.
std::expected<DownloadRequest, UpdaterError> read_download_args(const Json& args, std::string_view command);

// The messages of a download.
OrderedJson started_event(std::optional<uint64_t> content_length);
OrderedJson progress_event(uint64_t chunk_length);
OrderedJson finished_event();

// Downloads the update's archive; `on_event` gets each message (its failures are the caller's to
// ignore). The archive's bytes, not yet verified.
std::expected<std::string, UpdaterError> download_archive(const Update& update, const DownloadRequest& request,
                                                          const std::function<void(const OrderedJson&)>& on_event,
                                                          uint64_t max_bytes = kMaxArchiveBytes);

// download_archive, then the signature and signed-version checks with the update's key and
// version; only verified bytes are answered.
std::expected<std::string, UpdaterError> download_verified(const Update& update, const DownloadRequest& request,
                                                           const std::function<void(const OrderedJson&)>& on_event,
                                                           uint64_t max_bytes = kMaxArchiveBytes);

}  // namespace orvik::updater
