// An exported attachment stored while it is read: the base64 text of a `data` element is decoded
// piece by piece into a temporary file in the vault's `blobs/` folder, both digests computed on the
// way, so that no attachment is ever held in memory whatever its size.
//
// The decoding is standard base64: space, tab, line feed, form feed and carriage return are
// skipped; the rest must be the standard alphabet, padded to a multiple of four, "=" only at the
// end; the bits left over in the last character are not checked. Decoded bytes are counted; past
// the size limit nothing more is written or hashed, but the count goes on, so the size reported is
// the whole attachment's.
//
// The temporary file is named as every temporary file of the vault is ("<name>.tmp-<12 hex>"), so
// the opening's leftover sweep removes one a crash left behind; otherwise it goes when its sink or
// decoded result is dropped, or becomes the stored attachment. Not thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/digest.hpp"

namespace orvik {

using Path = std::filesystem::path;

// A decoded attachment waiting in its temporary file, or what went wrong on the way.
class DecodedAttachment {
 public:
  DecodedAttachment() = default;
  ~DecodedAttachment();
  DecodedAttachment(DecodedAttachment&& other) noexcept;
  DecodedAttachment& operator=(DecodedAttachment&& other) noexcept;
  DecodedAttachment(const DecodedAttachment&) = delete;
  DecodedAttachment& operator=(const DecodedAttachment&) = delete;

  std::optional<std::string> base64_error;  // the text could not be decoded
  std::optional<std::string> store_error;   // the temporary file could not be made or written
  uint64_t size = 0;                        // decoded bytes, counted past the limit too
  bool over_limit = false;
  std::string sha256;  // lower-case hex; set when neither error nor over_limit
  std::string md5;
  Path temp_path;  // empty once taken or removed

  // Removes the temporary file, if any.
  void discard();
};

class AttachmentSink {
 public:
  // Opens a new temporary file in <vault>/blobs (made when missing). A failure to do so is kept
  // and answered as `store_error` at the end, after the text was read.
  AttachmentSink(const Path& vault, uint64_t limit);
  ~AttachmentSink();
  AttachmentSink(const AttachmentSink&) = delete;
  AttachmentSink& operator=(const AttachmentSink&) = delete;

  void write(std::string_view base64_text);
  // Ends the text: flushes and closes the file and answers the result (the file goes with it).
  DecodedAttachment finish();

 private:
  void put_byte(uint8_t byte);
  void flush_out();
  void fail_base64(std::string error);

  uint64_t limit_;
  int fd_ = -1;
  DecodedAttachment result_;
  Sha256Stream sha_;
  Md5Stream md5_;
  std::string out_;
  uint32_t quad_ = 0;    // bits of the characters of the unfinished group
  int quad_len_ = 0;     // characters in the unfinished group
  int padding_ = 0;      // "=" seen
  uint64_t characters_ = 0;
};

}  // namespace orvik
