// Capture's log file: what a line keeps of addresses, paths and names, the trim to the last lines,
// lines other programs damaged, and the lock other processes hold.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "capture/capture_log.hpp"
#include "support/line_process.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Calls the pure formatting functions with fixed inputs, then writes through append_capture_log_to
// into a temporary folder and reads the whole file back. The file tests seed the log with known
// bytes first, so that what a single append keeps, drops or leaves alone shows in the lines left.
// The lock test also needs a second process, and DiagCollector to catch the report of a lost line.
// lines_of expects text whose last line ends in a break too, as the log's does.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Collects diagnostic lines while alive.
struct DiagCollector {
  DiagCollector() {
    // The line is copied because the view belongs to the caller. The sink holds this object's
    // address, so the destructor takes it out before the members go.
    set_diag_sink([this](std::string_view line, bool) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~DiagCollector() { set_diag_sink(nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(CaptureLog, ValuesAreCleanedAndAddressesReduced) {
  const std::string address = "https://u:p@host:8443/p?q#f";
  struct Case {
    std::string got;
    std::string expected;
  };
  // A web address keeps scheme, host and port; user, password, path and query survive only in
  // eight hex digits of the SHA-256 of the whole address. A file keeps just its lower-cased
  // extension, and not even that when it has eleven letters or a hyphen. Cleaned values lose
  // quotes and control characters, spaces turn into underscores, and the limit counts characters:
  // the ten letters of Приложение fit a limit of 10 although they take twenty bytes.
  const std::vector<Case> cases = {
      {redact_url(address), "https://host:8443#" + sha256_hex(address).substr(0, 8)},
      {redact_url("http://e.test"), "http://e.test#" + sha256_hex("http://e.test").substr(0, 8)},
      {redact_url("FILE:///home/u/Report.v2.PDF"), "file:.pdf"},
      {redact_url("/home/u/Report.v2.PDF"), "file:.pdf"},
      {redact_url("C:\\docs\\notes.txt"), "file:.txt"},
      {file_reference_tag("/home/u/.bashrc"), "file:"},
      {file_reference_tag("/home/u/archive.verylongext"), "file:"},
      {file_reference_tag("/home/u/name."), "file:."},
      {file_reference_tag("/home/u/a.t-t"), "file:"},
      {file_reference_tag("/home/u/noext"), "file:"},
      {clean_log_value("My \"App\" Name", 60), "My_App_Name"},
      {clean_log_value(std::string(70, 'x'), 60), std::string(60, 'x')},
      {clean_log_value("tab\there\x7f \u0085end", 60), "tabhere_end"},
      {clean_log_value("Приложение один", 10), "Приложение"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  const std::string padded = "  " + address + " ";
  const CaptureLogSubject subject{"0123456789abcdef", "My \"App\" Name", padded, ""};
  // The expected hash is that of the address without its padding, so trimming comes before
  // hashing. The break inside the details vanishes, which keeps one entry on one line.
  const std::string line = capture_log_line("save_end", &subject, "kind=page\nresult=ok");
  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
  EXPECT_TRUE(line.ends_with(" save_end id=01234567 app=My_App_Name url=https://host:8443#" +
                             sha256_hex(address).substr(0, 8) + " kind=pageresult=ok"))
      << line;

  // Without an address the file path stands in; empty fields and details are left out.
  const CaptureLogSubject file_only{"", "", " ", "/tmp/shot one.PNG"};
  EXPECT_TRUE(capture_log_line("pending_set", &file_only, "").ends_with(" pending_set url=file:.png"));
  EXPECT_TRUE(capture_log_line("key", nullptr, std::string(200, 'd')).ends_with(" key " + std::string(160, 'd')));
}

TEST(CaptureLog, KeepsTheLastLinesAndDropsDamagedOnes) {
  TempDir dir;
  const Path log = dir / "capture.log";
  std::string text;
  // 500 old lines and one new make 501, so exactly the oldest, old 1, has to go.
  for (int i = 1; i <= 500; ++i) text += "old " + std::to_string(i) + "\n";
  testing::write_bytes(log, text);
  append_capture_log_to(log, "key", nullptr, "which=hotkey");
  auto lines = lines_of(testing::read_bytes(log));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "old 2");
  EXPECT_TRUE(lines.back().ends_with(" key which=hotkey"));

  // A line of invalid UTF-8 that another program wrote goes with the next write; carriage
  // returns before breaks go too.
  testing::write_bytes(log, "good one\r\nbad \xff\xfe line\ngood two\n");
  append_capture_log_to(log, "show", nullptr, "");
  lines = lines_of(testing::read_bytes(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "good one");
  EXPECT_EQ(lines[1], "good two");
  EXPECT_TRUE(lines[2].ends_with(" show"));
  EXPECT_TRUE(std::filesystem::exists(dir / "capture.log.lock"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(CaptureLog, ALockHeldByAnotherProcessLosesTheLine) {
  TempDir dir;
  const Path log = dir / "capture.log";
  testing::write_bytes(log, "before\n");
  auto holder = testing::LineProcess::start(
      {"/usr/bin/flock", "-x", (dir / "capture.log.lock").string(), "-c", "echo held; read line"}, {}, dir / "flock.err");
  ASSERT_TRUE(holder) << holder.error();
  // Without this wait the append could take the lock before flock does, and nothing would be lost.
  ASSERT_EQ((*holder)->read_line(60s), "held");

  DiagCollector diag;
  const auto started = std::chrono::steady_clock::now();
  append_capture_log_to(log, "finish", nullptr, "");
  // Taken before the holder is told to go, so only the append is timed.
  const auto waited = std::chrono::steady_clock::now() - started;
  (*holder)->send_line("go");

  EXPECT_GE(waited, 4s);  // it kept trying for more than four whole seconds
  auto lines = diag.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[capture] capture.log is locked by another process, line not written: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" finish")) << lines[0];
  EXPECT_EQ(testing::read_bytes(log), "before\n");

  // Once the other process let go, lines are written again.
  EXPECT_EQ((*holder)->wait(60s), 0);
  append_capture_log_to(log, "finish", nullptr, "");
  // The two lines are the seeded one and this append; the lost line is not caught up later.
  EXPECT_EQ(lines_of(testing::read_bytes(log)).size(), 2u);
}

}  // namespace
}  // namespace orvik
