/*
 * Turns an export file into batches of JSON notes, all read through one descriptor. Opening peeks
 * at the head for a declared encoding and rewinds; after that, bytes go from read_some, through
 * the transcoder if there is one, into the XML reader, from which parse_enex takes the notes. The
 * file offset, the reader's state and `done_` carry over between batches, so a batch goes on where
 * the last one stopped. next_batch takes no lock itself: the free functions at the end hold the
 * slot's mutex around it.
 */
#include "enex/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "util/fs.hpp"
#include "util/parallel.hpp"
#include "util/unicode_text.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr size_t kHeadBytes = 256;

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold slot_mutex() for as long as the returned reference is used; nothing here takes the lock.
std::unique_ptr<EnexSession>& slot() {
  static std::unique_ptr<EnexSession> session;
  return session;
}

// Answers 0 at the end of the file. A count below `n` is normal, so a caller that needs a full
// buffer has to loop. A read interrupted by a signal is repeated, not reported.
std::expected<size_t, std::string> read_some(int fd, char* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(io_error_text(errno));
  }
}

}  // namespace

std::optional<std::string> declared_enex_encoding(std::string_view head) {
  std::string text = utf8_lossy(head);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t open = text.find("<?xml");
  if (open == std::string::npos) return std::nullopt;
  size_t close = text.find("?>", open + 5);
  if (close == std::string::npos) return std::nullopt;
  std::string_view decl = std::string_view(text).substr(open + 5, close - open - 5);
  size_t key = decl.find("encoding=");
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view rest = decl.substr(key + 9);
  std::string_view value = trim_unicode_space(rest);
  if (value.empty()) return std::nullopt;
  // Drops just the leading white space: the closing quote must still be found in what follows. For
  // encoding="iso-8859-1" the quote is the double quote and the label iso-8859-1, which the WHATWG
  // table maps to windows-1252.
  rest.remove_prefix(static_cast<size_t>(value.data() - rest.data()));
  char32_t cp;
  size_t quote_len = decode_utf8_at(rest, 0, cp);
  std::string_view quote = rest.substr(0, quote_len);
  rest.remove_prefix(quote_len);
  size_t end = rest.find(quote);
  std::string_view label = trim_unicode_space(end == std::string_view::npos ? rest : rest.substr(0, end));
  auto encoding = whatwg_encoding_for_label(label);
  if (!encoding || *encoding == "UTF-8") return std::nullopt;
  return std::string(*encoding);
}

// `reader_` calls back through `this`, so the object must keep its address; open() builds it on
// the heap and copying is deleted.
EnexSession::EnexSession(int fd, uint64_t total, std::optional<std::string> encoding)
    : fd_(fd),
      total_(total),
      transcoder_(encoding ? std::make_unique<DecodingReader>(
                                 [fd](char* buffer, size_t n) { return read_some(fd, buffer, n); }, *encoding)
                           : nullptr),
      reader_([this](char* buffer, size_t n) { return read_file(buffer, n); }) {}

EnexSession::~EnexSession() { ::close(fd_); }

std::expected<std::unique_ptr<EnexSession>, std::string> EnexSession::open(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("ENEX: " + io_error_text(errno));
  struct stat st{};
  // A failed fstat does not stop the import: the total is then 0, and pos(), capped by it, stays 0
  // too.
  uint64_t total = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  std::string head(kHeadBytes, '\0');
  size_t have = 0;
  while (have < head.size()) {
    auto got = read_some(fd, head.data() + have, head.size() - have);
    if (!got) {
      ::close(fd);
      return std::unexpected("ENEX: " + got.error());
    }
    if (*got == 0) break;
    have += *got;
  }
  head.resize(have);
  // Without the rewind the parser would start behind the head and miss the XML declaration. Input
  // that cannot seek, such as a pipe, is refused here.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected("ENEX: " + io_error_text(err));
  }
  return std::unique_ptr<EnexSession>(new EnexSession(fd, total, declared_enex_encoding(head)));
}

std::expected<size_t, std::string> EnexSession::read_file(char* buffer, size_t n) {
  if (transcoder_) return transcoder_->read(buffer, n);
  return read_some(fd_, buffer, n);
}

uint64_t EnexSession::pos() const {
  uint64_t taken = 0;
  if (transcoder_) {
    taken = transcoder_->bytes_taken();
  } else {
    off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    taken = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  }
  return std::min(taken, total_);
}

std::expected<OrderedJson, std::string> EnexSession::next_batch(const Path& vault, size_t max,
                                                                const EnexLimits& limits) {
  OrderedJson notes = OrderedJson::array();
  // The attachment folders of the whole batch are flushed together, each once, before the batch
  // (or its error) is answered: the device's waits overlap instead of one per attachment.
  std::vector<Path> to_flush;
  auto flush_folders = [&to_flush] {
    std::sort(to_flush.begin(), to_flush.end());
    to_flush.erase(std::unique(to_flush.begin(), to_flush.end()), to_flush.end());
    parallel_for(to_flush.size(), [&to_flush](size_t i) { (void)fsync_dir(to_flush[i]); });
  };
  for (size_t i = 0; i < max; ++i) {
    auto note = parse_enex(reader_, done_, vault, limits, &to_flush);
    if (!note) {
      // Attachments stored before the error stay in the vault although their notes are dropped, so
      // their folders still need the flush.
      flush_folders();
      return std::unexpected(note.error());
    }
    // A batch that fills up at `max` ends without looking further, so 40 notes read by 20 can take
    // a third, empty batch before `done` is reported.
    if (!*note) break;
    notes.push_back(enex_note_json(**note));
  }
  flush_folders();
  OrderedJson batch = OrderedJson::object();
  batch["notes"] = std::move(notes);
  batch["done"] = done_;
  batch["pos"] = pos();
  batch["total"] = total_;
  return batch;
}

size_t enex_batch_size(std::optional<uint64_t> max) {
  if (!max) return 20;
  if (*max == 0) return 1;
  return static_cast<size_t>(std::min<uint64_t>(*max, 500));
}

void install_enex_session(std::unique_ptr<EnexSession> session) {
  {
    std::lock_guard lock(slot_mutex());
    slot().swap(session);
  }
  // The session replaced (now in `session`) closes its file here, outside the mutex.
}

// Locals are destroyed in reverse order: the lock is released first, then `dropped` closes the
// file, outside the mutex.
void close_enex_session() {
  std::unique_ptr<EnexSession> dropped;
  std::lock_guard lock(slot_mutex());
  dropped = std::move(slot());
}

std::expected<OrderedJson, std::string> next_enex_batch(const Path& vault, size_t max) {
  std::lock_guard lock(slot_mutex());
  if (!slot()) return std::unexpected(std::string("ENEX is not open"));
  return slot()->next_batch(vault, max);
}

}  // namespace orvik
