// The ENEX import session: the one export file open for reading in the process, read note by note
// in batches. The file is streamed, never loaded: memory holds the 1 MiB read buffer, the reader's
// 64 KiB event buffer, a transcoding chunk when the file is not UTF-8, and one batch of notes.
//
// The session lives in one process-wide slot under its mutex. Opening swaps it in (holding the
// mutex only for the swap), closing drops it, and a batch holds the mutex from its start to its
// end, so batches never overlap and a close waits for a running batch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "enex/reader.hpp"
#include "util/charset.hpp"
#include "util/json.hpp"
#include "util/xml_pull.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The encoding an export's first bytes declare, as a standard encoding name, when the file must be
// transcoded: nothing when it declares none, UTF-8, or an unknown label (read as it is). The head
// is read as lossy UTF-8, lower-cased in ASCII; the label follows "encoding=" inside the first
// "<?xml" … "?>", white space skipped, between two of the same quote (or to the declaration's end).
std::optional<std::string> declared_enex_encoding(std::string_view head);

class EnexSession {
 public:
  // Opens the file and reads its first 256 bytes. Errors: "ENEX: <the system's text>".
  static std::expected<std::unique_ptr<EnexSession>, std::string> open(const Path& path);
  ~EnexSession();
  EnexSession(const EnexSession&) = delete;
  EnexSession& operator=(const EnexSession&) = delete;

  uint64_t total() const { return total_; }
  bool done() const { return done_; }
  // Bytes of the file read so far (the read offset, or what the transcoder took), at most total().
  uint64_t pos() const;

  // Up to `max` notes as {notes, done, pos, total}; errors as parse_enex answers them (the notes
  // read before the error are dropped).
  std::expected<OrderedJson, std::string> next_batch(const Path& vault, size_t max, const EnexLimits& limits = {});

 private:
  EnexSession(int fd, uint64_t total, std::optional<std::string> encoding);
  std::expected<size_t, std::string> read_file(char* buffer, size_t n);

  int fd_;
  uint64_t total_;
  std::unique_ptr<DecodingReader> transcoder_;
  XmlPullReader reader_;
  bool done_ = false;
};

// The batch size `enex_next` reads: 20 without one, 0 gives 1, at most 500.
size_t enex_batch_size(std::optional<uint64_t> max);

// The process-wide slot.
void install_enex_session(std::unique_ptr<EnexSession> session);
void close_enex_session();
// A batch of the open session; "ENEX is not open" without one.
std::expected<OrderedJson, std::string> next_enex_batch(const Path& vault, size_t max);

}  // namespace orvik
