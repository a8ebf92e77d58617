/*
 * Decodes base64 text that arrives in pieces of any size into a temporary file in the vault's
 * "blobs" folder, counting and hashing the bytes on the way, so that an attachment is never held
 * in memory whole. write() carries an unfinished group over to the next call; decoded bytes gather
 * in out_, and flush_out() hashes and stores them. Base64 and storage problems are recorded in
 * result_, which finish() hands over. Whoever holds the result owns the temporary file, and its
 * destructor removes the file unless temp_path has been emptied.
 */
#include "enex/attachment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/hex.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr size_t kOutChunk = 65536;

constexpr int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A vertical tab is not in this set and counts as an invalid character.
bool is_base64_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Each byte's value as a base64 digit, or -1 for anything else (white space and "=" included).
struct Base64Digits {
  int8_t value[256];
  constexpr Base64Digits() : value() {
    for (int c = 0; c < 256; ++c) value[c] = static_cast<int8_t>(base64_value(static_cast<unsigned char>(c)));
  }
};
// Filled at compile time, so the fast path in write() needs one lookup per character instead of a
// chain of comparisons.
constexpr Base64Digits kDigits;

}  // namespace

DecodedAttachment::~DecodedAttachment() { discard(); }

DecodedAttachment::DecodedAttachment(DecodedAttachment&& other) noexcept { *this = std::move(other); }

DecodedAttachment& DecodedAttachment::operator=(DecodedAttachment&& other) noexcept {
  if (this == &other) return *this;
  // The file this object already owns goes first; once temp_path is overwritten nothing would
  // remember to remove it.
  discard();
  base64_error = std::move(other.base64_error);
  store_error = std::move(other.store_error);
  size = other.size;
  over_limit = other.over_limit;
  sha256 = std::move(other.sha256);
  md5 = std::move(other.md5);
  temp_path = std::move(other.temp_path);
  // A moved-from path has no guaranteed value. Left set, it would make the other object's
  // destructor delete the file that now belongs here.
  other.temp_path.clear();
  return *this;
}

void DecodedAttachment::discard() {
  if (temp_path.empty()) return;
  ::unlink(temp_path.c_str());
  temp_path.clear();
}

AttachmentSink::AttachmentSink(const Path& vault, uint64_t limit) : limit_(limit) {
  out_.reserve(kOutChunk);
  Path folder = vault / "blobs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    result_.store_error = fmt::format("mkdir {}: {}", folder.string(), io_error_text(ec));
    return;
  }
  Path temp = folder / temp_file_name("enex-attachment");
  // O_EXCL makes the open fail if the name exists, so another file is never overwritten.
  fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    result_.store_error = fmt::format("writing {}: {}", temp.string(), io_error_text(errno));
    return;
  }
  // Set only after the open succeeded, so discard() never unlinks a file this sink did not create.
  // After a failed start the sink still decodes, counts and hashes.
  result_.temp_path = std::move(temp);
}

AttachmentSink::~AttachmentSink() {
  if (fd_ >= 0) ::close(fd_);
  // result_ removes the temporary file unless finish() handed it on.
}

void AttachmentSink::fail_base64(std::string error) {
  // Only the first error is kept; it names the place where the text went wrong.
  if (!result_.base64_error) result_.base64_error = std::move(error);
}

void AttachmentSink::put_byte(uint8_t byte) {
  ++result_.size;
  if (result_.size > limit_) {
    // Past the limit the attachment is refused anyway: only the count goes on.
    result_.over_limit = true;
    return;
  }
  out_.push_back(static_cast<char>(byte));
  if (out_.size() >= kOutChunk) flush_out();
}

void AttachmentSink::flush_out() {
  if (out_.empty()) return;
  // Hashing does not depend on storing: after a write error the digests still cover the bytes, and
  // only the writing stops.
  sha_.update(out_);
  md5_.update(out_);
  if (fd_ >= 0 && !result_.store_error) {
    if (int err = write_all_fd(fd_, out_); err != 0) {
      result_.store_error = fmt::format("writing {}: {}", result_.temp_path.string(), io_error_text(err));
    }
  }
  out_.clear();
}

void AttachmentSink::write(std::string_view text) {
  // After a base64 error all further text is ignored, so the size stays at what was decoded up to
  // then.
  if (result_.base64_error) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // Whole groups of four digits between group boundaries, the bulk of every attachment, are
    // decoded straight into the output; anything else takes the careful way below one character
    // at a time.
    if (quad_len_ == 0 && padding_ == 0) {
      const auto* digits = kDigits.value;
      while (i + 4 <= n) {
        const int a = digits[bytes[i]], b = digits[bytes[i + 1]], c = digits[bytes[i + 2]], d = digits[bytes[i + 3]];
        // -1 has the sign bit set and digits 0 to 63 do not, so one test on the OR finds any
        // non-digit among the four. Nothing has been consumed yet, and the slow path below sees
        // the same characters.
        if ((a | b | c | d) < 0) break;
        // Four 6-bit digits make 24 bits: "TWFu" is 19, 22, 5, 46, which gives the bytes 77, 97,
        // 110, or "Man".
        const uint32_t group = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                               (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        characters_ += 4;
        i += 4;
        // A group that would cross the limit goes byte by byte. With limit 10 and size 9, put_byte
        // stores the tenth byte, then counts 11 and 12 and sets over_limit.
        if (result_.size + 3 <= limit_) {
          result_.size += 3;
          const char three[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
          out_.append(three, 3);
          if (out_.size() >= kOutChunk) flush_out();
        } else {
          put_byte(static_cast<uint8_t>(group >> 16));
          put_byte(static_cast<uint8_t>(group >> 8));
          put_byte(static_cast<uint8_t>(group));
        }
      }
      if (i >= n) break;
    }
    const unsigned char c = bytes[i++];
    if (is_base64_space(c)) continue;
    // Offsets in error texts start at 0 and leave out white space: in "AB C?" the question mark is
    // character 3. They run on across calls.
    uint64_t offset = characters_++;
    if (c == '=') {
      // Padding completes a group of two or three characters, and nothing but padding follows.
      if (quad_len_ < 2 || (padding_ > 0 && quad_len_ + padding_ != 3) || quad_len_ + padding_ >= 4) {
        return fail_base64(fmt::format("misplaced padding at character {}", offset));
      }
      ++padding_;
      if (quad_len_ + padding_ == 4) {
        // Two digits hold 12 bits, one byte and 4 spare bits; three hold 18, two bytes and 2
        // spare. "QQ==" yields one byte and "QUI=" two.
        put_byte(static_cast<uint8_t>(quad_ >> (quad_len_ == 2 ? 4 : 10)));
        if (quad_len_ == 3) put_byte(static_cast<uint8_t>(quad_ >> 2));
        // The 4 also keeps the fast path closed and makes a further "=" fail the test above.
        quad_len_ = 4;  // the group is complete; only the end may follow
      }
      continue;
    }
    int value = base64_value(c);
    if (value < 0) return fail_base64(fmt::format("invalid character at {}", offset));
    if (padding_ > 0) return fail_base64(fmt::format("data after padding at character {}", offset));
    quad_ = (quad_ << 6) | static_cast<uint32_t>(value);
    if (++quad_len_ == 4) {
      put_byte(static_cast<uint8_t>(quad_ >> 16));
      put_byte(static_cast<uint8_t>(quad_ >> 8));
      put_byte(static_cast<uint8_t>(quad_));
      quad_ = 0;
      quad_len_ = 0;
    }
  }
}

DecodedAttachment AttachmentSink::finish() {
  // Text that stops inside a group is an error with or without padding: "QUI" ends with three
  // digits pending, and "QQ=" lacks its second padding character. Empty text is valid and gives
  // zero bytes.
  if (!result_.base64_error && padding_ == 0 && quad_len_ != 0) {
    fail_base64("the length is not a multiple of four");
  } else if (!result_.base64_error && padding_ > 0 && quad_len_ != 4) {
    fail_base64("the length is not a multiple of four");
  }
  // Must come before the digests are finished, because the last partial chunk is still in out_ and
  // has been neither hashed nor written.
  flush_out();
  if (fd_ >= 0) {
    // The bytes are on the device before the file is renamed into the store.
    if (!result_.store_error && !result_.base64_error && !result_.over_limit && ::fsync(fd_) != 0) {
      result_.store_error = fmt::format("writing {}: {}", result_.temp_path.string(), io_error_text(errno));
    }
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time, when its number may already
    // belong to another file.
    fd_ = -1;
  }
  // Past the limit the hashes saw only the beginning of the data, so no digest is given. A storage
  // error alone does not prevent them.
  if (!result_.base64_error && !result_.over_limit) {
    result_.sha256 = to_hex(sha_.finish());
    result_.md5 = to_hex(md5_.finish());
  }
  return std::move(result_);
}

}  // namespace orvik
