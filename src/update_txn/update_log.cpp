/*
 * Builds the whole new log text in memory and writes it back over the old file. append_update_log
 * reads the current log, replaces invalid UTF-8 in the entry and lets next_update_log trim and
 * join the parts. That order matters, because both cuts find character boundaries by looking at
 * UTF-8 lead bytes.
 */
#include "update_txn/update_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The first `limit` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // This is the lead byte of the first character past the limit. "héé" with limit 2 is cut at
    // byte 3, keeping "hé" whole.
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace

std::string update_log_time() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

std::string next_update_log(std::string_view current, std::string_view time, std::string_view text) {
  if (!utf8_valid(current)) current = {};
  if (current.size() > kUpdateLogGrowLimit) {
    // For 70,000 bytes start is 37,232, then moves on past continuation bytes. The subtraction
    // cannot wrap, since the grow limit exceeds the kept size.
    size_t start = current.size() - kUpdateLogKeep;
    while (start < current.size() && is_continuation(static_cast<unsigned char>(current[start]))) ++start;
    current.remove_prefix(start);
  }
  std::string out(current);
  out += time;
  out += "  ";
  out += first_characters(text, kUpdateLogTextLimit);
  out += '\n';
  return out;
}

std::expected<void, std::string> append_update_log(const std::optional<Path>& folder, std::string_view text) {
  if (!folder) return std::unexpected(std::string("no app data folder"));
  const Path path = *folder / kUpdateLogName;
  auto current = read_file_raw(path);
  // The text comes from a JSON string or from the program itself; a stray invalid sequence is
  // replaced so that the log stays readable UTF-8.
  std::string clean = utf8_valid(text) ? std::string(text) : utf8_lossy(text);
  // A log that cannot be read, such as one not yet created, counts as empty.
  std::string next = next_update_log(current ? std::string_view(*current) : std::string_view(), update_log_time(), clean);
  // O_TRUNC fits because next already holds the kept part of the old log.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("update.log: {}", io_error_text(errno)));
  int err = write_all_fd(fd, next);
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("update.log: {}", io_error_text(err)));
  return {};
}

}  // namespace orvik
