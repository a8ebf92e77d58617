/*
 * Builds one text line per capture event and appends it to a log file that several processes may
 * share. Values are cleaned and addresses shortened while the line is composed, before any lock is
 * taken. The append then takes the process mutex first and the file lock second, writes the line
 * and trims the log while both are held. The log folder comes from an installed lookup, and until
 * one is set nothing is written. Failures are reported through diag_line and never reach the
 * caller.
 */
#include "capture/capture_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/guarded.hpp"
#include "util/unicode_text.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

// These limits count decoded characters, not bytes, so a value outside ASCII can take more bytes
// than its limit.
constexpr size_t kIdChars = 8;
constexpr size_t kAppChars = 60;
constexpr size_t kUrlChars = 200;
constexpr size_t kDetailChars = 160;

// Line feed and carriage return fall in the first range, so a value filtered with this cannot
// split an event over two lines.
bool is_log_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The characters of `text` that `keep` accepts, at most `limit` of them.
template <typename Keep>
std::string filtered(std::string_view text, size_t limit, Keep keep) {
  std::string out;
  size_t kept = 0;
  char32_t cp;
  // Only accepted characters count towards the limit: with limit 3, a quote followed by "abcd"
  // still gives "abc" when quotes are refused.
  for (size_t i = 0, len = 0; i < text.size() && kept < limit; i += len) {
    len = decode_utf8_at(text, i, cp);
    if (!keep(cp)) continue;
    out.append(text.substr(i, len));
    ++kept;
  }
  return out;
}

// Quotes and spaces stay, unlike in clean_log_value: the detail ends the line, so no later field
// has to be told apart from it.
std::string clean_detail(std::string_view text) {
  return filtered(text, kDetailChars, [](char32_t cp) { return !is_log_control(cp); });
}

// For example, 1500 ms gives "1970-01-01T00:00:01.500Z". The result is empty when the time cannot
// be converted.
std::string utc_timestamp() {
  const int64_t ms = now_ms();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!::gmtime_r(&secs, &tm)) return {};
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (n == 0) return {};
  return fmt::format("{}.{:03}Z", std::string_view(buf, n), ms % 1000);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Allocated once and never destroyed, so a thread still logging during program exit finds a live
// object.
Guarded<CaptureLogFolder>& folder_lookup() {
  static auto* lookup = new Guarded<CaptureLogFolder>;
  return *lookup;
}

// The log's lines as read back: lines without a carriage return before their break; `dropped`
// tells whether a line with a replaced (invalid) sequence was left out.
std::vector<std::string_view> kept_lines(std::string_view text, bool& dropped) {
  // The views point into `text`, which must outlive them. A final break adds no empty line:
  // "a\nb\n" gives two lines, as does "a\nb".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("\uFFFD") != std::string_view::npos) {
      dropped = true;
    } else {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

void report(std::string_view error) { diag_line(fmt::format("[capture] capture.log: {}", error)); }

// Keeps the last lines and drops lines another program wrote with invalid UTF-8.
void trim_log(const Path& log_file) {
  auto bytes = read_file_raw(log_file);
  if (!bytes) return report(io_error_text(bytes.error()));
  const std::string text = utf8_lossy(*bytes);
  bool dropped = false;
  std::vector<std::string_view> lines = kept_lines(text, dropped);
  // Below the limit and with nothing dropped the file is left alone, so most appends to a short
  // log cost a read but no rewrite.
  if (lines.size() <= kCaptureLogLines && !dropped) return;
  // With 501 lines kept, `first` is 1 and only the oldest goes.
  const size_t first = lines.size() > kCaptureLogLines ? lines.size() - kCaptureLogLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  // The temporary file sits in the log's own folder because rename cannot cross file systems. The
  // log is replaced only after a complete write, so a failure leaves the old one in place.
  const Path temp = log_file.parent_path() / fmt::format("{}.tmp-{}", log_file.filename().string(), ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int err = fd < 0 ? errno : write_all_fd(fd, out);
  if (fd >= 0) ::close(fd);
  if (err == 0 && ::rename(temp.c_str(), log_file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    report(io_error_text(err));
  }
}

}  // namespace

std::string clean_log_value(std::string_view text, size_t limit) {
  std::string out = filtered(text, limit, [](char32_t cp) { return cp != U'"' && !is_log_control(cp); });
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

std::string file_reference_tag(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives "file:", while
  // "a/Photo.JPG" gives "file:.jpg".
  if (dot == std::string_view::npos || dot == 0) return "file:";
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() > 8) return "file:";
  std::string out = "file:.";
  for (char c : ext) {
    if (!is_ascii_alnum(c)) return "file:";
    out.push_back(ascii_lower(c));
  }
  return out;
}

std::string redact_url(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return file_reference_tag(text);
  const std::string_view scheme = text.substr(0, sep);
  const std::string_view rest = text.substr(sep + 3);
  if (ascii_lower(scheme) == "file") return file_reference_tag(rest);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // The hash covers the whole text, so two pages of one host can be told apart without showing
  // their paths.
  return fmt::format("{}://{}#{}", scheme, host, sha256_hex(text).substr(0, 8));
}

std::string capture_log_line(std::string_view event, const CaptureLogSubject* capture, std::string_view detail) {
  std::string line = utc_timestamp();
  line += ' ';
  line += event;
  if (capture) {
    const std::string id = clean_log_value(utf8_prefix_chars(capture->id, kIdChars), kIdChars);
    if (!id.empty()) line += " id=" + id;
    const std::string app = clean_log_value(capture->application, kAppChars);
    if (!app.empty()) line += " app=" + app;
    // The file path is used only when the address is blank. Redaction runs before cleaning, so the
    // hash is taken over the trimmed but otherwise unchanged address.
    std::string_view place = trim_unicode_space(capture->url);
    if (place.empty()) place = trim_unicode_space(capture->file_path);
    const std::string url = place.empty() ? std::string() : clean_log_value(redact_url(place), kUrlChars);
    if (!url.empty()) line += " url=" + url;
  }
  const std::string cleaned = clean_detail(detail);
  if (!cleaned.empty()) line += " " + cleaned;
  return line;
}

void set_capture_log_folder(CaptureLogFolder lookup) { folder_lookup().set(std::move(lookup)); }

void append_capture_log(AppHandle& app, std::string_view event, const CaptureLogSubject* capture,
                        std::string_view detail) {
  // The local copy keeps the function alive through the call even if another thread installs a new
  // lookup meanwhile.
  const CaptureLogFolder lookup = folder_lookup().get();
  if (!lookup) return;
  auto folder = lookup(app);
  if (!folder) return;
  append_capture_log_to(*folder / "capture.log", event, capture, detail);
}

void append_capture_log_to(const Path& log_file, std::string_view event, const CaptureLogSubject* capture,
                           std::string_view detail, std::chrono::seconds lock_wait) {
  // Composed before the locks, so the time is that of the call, not of the write; waiting threads
  // may therefore append lines slightly out of time order.
  const std::string line = capture_log_line(event, capture, detail);
  std::lock_guard process_lock(log_mutex());
  std::error_code ec;
  // The error is not checked here: without the folder, opening the lock file fails below and the
  // line goes to locked_out.
  std::filesystem::create_directories(log_file.parent_path(), ec);

  const auto locked_out = [&line] {
    diag_line(fmt::format("[capture] capture.log is locked by another process, line not written: {}", line));
  };
  if (!log_file.has_filename()) return locked_out();
  // The lock needs a file of its own because trim_log replaces the log by rename: a lock on the
  // log itself would stay with the replaced file.
  const Path lock_file = log_file.parent_path() / (log_file.filename().string() + ".lock");
  const int lock_fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return locked_out();
  const auto started = std::chrono::steady_clock::now();
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // The cast drops fractions: with a wait of 4, 4.9 seconds count as 4 and the loop goes on,
    // giving up from 5 seconds. The process mutex stays held meanwhile, so other logging threads
    // wait too.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (waited > lock_wait) {
      ::close(lock_fd);
      return locked_out();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  // Opened anew for each line, since an earlier trim may have put a different file under this
  // name.
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  int err = fd < 0 ? errno : write_all_fd(fd, line + "\n");
  if (fd >= 0) ::close(fd);
  if (err != 0) {
    report(io_error_text(err));
  } else {
    trim_log(log_file);
  }
  ::close(lock_fd);  // releases the file lock
}

}  // namespace orvik
