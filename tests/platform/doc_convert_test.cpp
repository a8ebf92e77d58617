// Documents converted by LibreOffice: the outcomes through a fake converter that records how it
// was started, and one real conversion that must not fetch a linked picture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/doc_convert.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A converter that records its arguments, the folder it was given, its profile settings and its
// TMPDIR under `record`, then does what `body` says. Arguments: $8 is the output folder, $9 the
// document.
std::string fake_converter(const TempDir& dir, const std::string& body) {
  // The script sits in the test's own folder beside `record`, outside the cache folder, so what it
  // writes down outlives the conversion's working folder.
  auto script = dir / "fake-soffice";
  auto record = dir / "record";
  // The recording comes before `body`, so a body that exits or kills the shell still leaves its
  // records. The working folder is the parent of the output folder in $8. Its mode and settings
  // have to be captured while the script runs, because the folder is removed when the conversion
  // ends.
  write_bytes(script, "#!/bin/sh\n"
                      "rec='" + record.string() + "'\n"
                      "mkdir -p \"$rec\"\n"
                      "printf '%s\\n' \"$@\" > \"$rec/args\"\n"
                      "work=$(dirname \"$8\")\n"
                      "stat -c %a \"$work\" > \"$rec/mode\"\n"
                      "cp \"$work/profile/user/registrymodifications.xcu\" \"$rec/settings\"\n"
                      "printf '%s' \"$TMPDIR\" > \"$rec/tmpdir\"\n" +
                      body + "\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// Splits the recorded arguments, one to a line. The newline after the last argument adds no empty
// entry, so the size equals the number of arguments, as long as none of them contains a newline.
std::vector<std::string> doc_convert_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A listener on 127.0.0.1 that counts the connections made to it and closes each at once.
class ConnectionCounter {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname then tells which. If any step fails
  // the constructor returns early with port_ at 0 and no thread started, so a test has to check
  // port() before it relies on the count.
  ConnectionCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so that the loop looks at stop_ again. A plain blocking
        // accept would keep the destructor waiting for a connection that may not come.
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) ++connections_, ::close(c);
        }
      }
    });
  }
  ~ConnectionCounter() {
    // The order matters: the thread is told to stop and joined before the descriptor is closed,
    // since it polls that descriptor until it ends. The joinable check covers a constructor that
    // returned before starting it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Both are atomic because the listening thread and the test's thread use them at the same time.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// True for a folder that does not exist as well as for an empty one, so callers need not know
// whether the conversion removes `tmp` itself or just its contents. If the folder cannot be read,
// is_empty gives false and the check fails.
bool folder_empty(const std::filesystem::path& p) {
  std::error_code ec;
  return !std::filesystem::exists(p) || std::filesystem::is_empty(p, ec);
}

TEST(DocConvert, OutcomesOfTheConverter) {
  // `body` is the shell code the fake converter ends with, `answer` the HTML or the error text
  // expected from it.
  struct Case {
    std::string name;
    std::string body;
    std::expected<std::string, std::string> answer;
  };
  // The document need not exist: the fake converter records its path and does not open it.
  const std::string doc = "/docs/Letter.docx";
  const std::string unreadable = doc + ": the document could not be read (";
  // HTML counts even when there was a complaint on stderr, and a byte that is not UTF-8 becomes
  // the replacement character. Without HTML the error gives the best reason there is: the
  // complaint, trimmed and without the javaldx warning, or else the exit status, the signal, or
  // that nothing was written.
  const Case cases[] = {
      {"html", "echo 'Warning: failed to launch javaldx' >&2; printf '<p>\\303\\251</p>' > \"$8/Letter.html\"",
       "<p>é</p>"},
      {"invalid utf-8", "printf '<p>\\377</p>' > \"$8/Letter.html\"", "<p>\xEF\xBF\xBD</p>"},
      {"no html", "printf 'Warning: failed to launch javaldx\\nError: source file could not be loaded\\n' >&2",
       std::unexpected(unreadable + "Error: source file could not be loaded)")},
      {"only a picture", "printf x > \"$8/Letter.png\"", std::unexpected(unreadable + "no HTML written)")},
      {"exit 1", "exit 1", std::unexpected(unreadable + "exit status 1)")},
      {"exit 1 with complaint", "printf '  broken file \\n' >&2; exit 1", std::unexpected(unreadable + "broken file)")},
      {"signal", "kill -9 $$", std::unexpected(unreadable + "signal 9)")},
      {"large html", "head -c 1048577 /dev/zero > \"$8/Letter.html\"",
       std::unexpected(unreadable + "the HTML is larger than 1 MB)")},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so that the records read below cannot come from the case
    // before.
    TempDir dir;
    DocConvertOptions options;
    options.program = fake_converter(dir, c.body);
    // The limit is 1048576 bytes; the "large html" case writes 1048577, one byte too many.
    options.max_html = 1u << 20;
    EXPECT_EQ(convert_document_to_html(doc, dir / "cache", options), c.answer) << c.name;

    auto args = doc_convert_lines_of(read_bytes(dir / "record" / "args"));
    // Checked with ASSERT because the next lines index into the list; args[7] is the $8 of the
    // script.
    ASSERT_EQ(args.size(), 9u) << c.name;
    auto work = std::filesystem::path(args[7]).parent_path();
    EXPECT_EQ(work.parent_path(), dir / "cache" / "tmp") << c.name;
    EXPECT_TRUE(work.filename().string().starts_with("convert-")) << c.name;
    // The whole command line is compared, order included, since the fake reads its arguments by
    // position. Profile and output folder both lie inside the working folder, so removing that one
    // folder removes everything.
    EXPECT_EQ(args, (std::vector<std::string>{"--headless", "--norestore", "--nolockcheck",
                                              "-env:UserInstallation=file://" + (work / "profile").string(),
                                              "--convert-to", "html", "--outdir", (work / "out").string(), doc}))
        << c.name;
    // Only the owner may enter the working folder, which holds the text of the converted document.
    EXPECT_EQ(read_bytes(dir / "record" / "mode"), "700\n") << c.name;
    // The converter's own temporary files go into the working folder as well and disappear with
    // it.
    EXPECT_EQ(read_bytes(dir / "record" / "tmpdir"), (work / "tmp").string()) << c.name;
    // The folder is gone after every outcome.
    EXPECT_TRUE(folder_empty(dir / "cache" / "tmp")) << c.name;
  }
}

TEST(DocConvert, ProfileForbidsMacrosAndOutsideLinks) {
  TempDir dir;
  DocConvertOptions options;
  // This fake writes no HTML, so the conversion itself fails; the result is ignored because just
  // the profile handed to the converter is tested.
  options.program = fake_converter(dir, "exit 0");
  (void)convert_document_to_html("/x.odt", dir / "cache", options);
  std::string settings = read_bytes(dir / "record" / "settings");
  // The fragments are matched as text, so a different attribute order or spacing in the settings
  // file fails the test even if the meaning is the same. The two that begin with an item also tie
  // the setting to its path.
  for (const char* setting :
       {R"(<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value>)",
        R"(<prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value>)",
        R"(<prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value>)",
        R"(<item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>0</value>)"}) {
    EXPECT_NE(settings.find(setting), std::string::npos) << setting;
  }
}

TEST(DocConvert, NamesAreNeverOptionsAndFolderNamesAreEncoded) {
  TempDir dir;
  DocConvertOptions options;
  options.program = fake_converter(dir, "exit 0");
  // Taken before the call, as the relative document name is expected to be resolved against it.
  auto cwd = std::filesystem::current_path();
  (void)convert_document_to_html("-env:x.doc", dir / "ca che%#", options);
  auto args = doc_convert_lines_of(read_bytes(dir / "record" / "args"));
  ASSERT_EQ(args.size(), 9u);
  // A name that starts with a dash would be read as an option. Made absolute, it starts with a
  // slash.
  EXPECT_EQ(args[8], (cwd / "-env:x.doc").string());
  auto work_name = std::filesystem::path(args[7]).parent_path().filename().string();
  // The profile is passed as a file URL, so the folder name "ca che%#" has to arrive as
  // ca%20che%25%23: the space, the percent sign and the hash each encoded. The random part of the
  // folder name is taken from the recorded arguments.
  EXPECT_EQ(args[3], "-env:UserInstallation=file://" + dir.path().string() + "/ca%20che%25%23/tmp/" + work_name + "/profile");
}

TEST(DocConvert, AHangingConverterEndsAtTheLimitWithItsHelpers) {
  TempDir dir;
  // It starts a helper (itself again) and both hang. Both name the test's folder in their command
  // lines, so the test finds every process of the conversion without the script telling it: on a
  // loaded machine the limit may come before the script has got far.
  auto script = dir / "hanging-soffice";
  // The conversion starts the script with --headless as its first argument, so it takes the lower
  // branch and starts itself again with "helper", which takes the upper one. Killing just the
  // first process would leave the helper running.
  write_bytes(script, "#!/bin/sh\n"
                      "if [ \"$1\" = helper ]; then sleep 600; exit 0; fi\n"
                      "\"$0\" helper &\n"
                      "sleep 600\n");
  ::chmod(script.c_str(), 0755);
  DocConvertOptions options;
  options.program = script.string();
  // One second keeps the test short and appears in the expected message as "timed out after 1 s".
  options.limit = 1s;
  auto start = std::chrono::steady_clock::now();
  auto answer = convert_document_to_html("/slow.doc", dir / "cache", options);
  // Ended by the limit, not by the converter's own ten minutes, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  EXPECT_EQ(answer, std::unexpected(std::string("/slow.doc: the document could not be read (timed out after 1 s)")));
  // Searched by the folder's path in the command lines, which finds the helper too although the
  // test does not know its process id.
  EXPECT_TRUE(testing::none_naming_within(dir.path().string())) << "a process of the conversion outlived it";
  EXPECT_TRUE(folder_empty(dir / "cache" / "tmp"));
}

TEST(DocConvert, MissingConverterAndStartFailures) {
  TempDir dir;
  const std::string not_installed =
      "documents need LibreOffice, which is not installed (Debian package libreoffice-writer-nogui)";
  DocConvertOptions options;
  // A full path to a missing file and a bare name that is not found give the same message, the one
  // that says what to install.
  options.program = (dir / "no-such-soffice").string();
  EXPECT_EQ(convert_document_to_html("/x.doc", dir / "cache", options), std::unexpected(not_installed));
  options.program = "orvik-no-such-soffice";
  EXPECT_EQ(convert_document_to_html("/x.doc", dir / "cache", options), std::unexpected(not_installed));

  // A regular file stands where the folder should be, so `tmp` cannot be created beneath it. The
  // error has to name that step and not blame the document.
  write_bytes(dir / "cache", "a file where the caches folder must be");
  options.program = fake_converter(dir, "exit 0");
  auto blocked = convert_document_to_html("/x.doc", dir / "cache", options);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("soffice: creating " + (dir / "cache" / "tmp").string() + ": "))
      << blocked.error();

  // The script exists and is executable but its interpreter does not exist, so starting it fails
  // with the same system error as a missing file. It must still be told apart from a converter
  // that is not installed. The cache is a new folder here because `cache` is now a file.
  write_bytes(dir / "bad-interpreter", "#!/no/such/shell\n");
  ::chmod((dir / "bad-interpreter").c_str(), 0755);
  options.program = (dir / "bad-interpreter").string();
  EXPECT_EQ(convert_document_to_html("/x.doc", dir / "cache2", options),
            std::unexpected(std::string("soffice: No such file or directory (os error 2)")));
}

// LibreOffice itself: a flat ODT with Cyrillic text and a picture linked to a server here. The text
// arrives; the server is never asked for the picture.
TEST(DocConvert, RealConversionFetchesNothing) {
  TempDir dir;
  ConnectionCounter server;
  int port = server.port();
  // With port 0 the link would lead nowhere, and a count of zero connections would prove nothing.
  ASSERT_GT(port, 0);

  write_bytes(dir / "letter.fodt",
              R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text>
<text:p>Привет из документа</text:p>
<text:p><draw:frame draw:name="p" svg:width="2cm" svg:height="2cm"><draw:image xlink:href="http://127.0.0.1:)" +
                  std::to_string(port) + R"(/picture.png" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p>
</office:text></office:body></office:document>
)");
  // The default options run the installed LibreOffice, so this test needs it on the machine.
  auto html = convert_document_to_html((dir / "letter.fodt").string(), dir / "cache");
  ASSERT_TRUE(html) << html.error();
  // Shows that the document really was converted; without it, zero connections could just mean
  // that the converter had not opened the file.
  EXPECT_NE(html->find("Привет из документа"), std::string::npos) << *html;
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(folder_empty(dir / "cache" / "tmp"));
  // The converter's processes were killed; they may take a moment to exit.
  EXPECT_TRUE(testing::none_naming_within((dir / "cache").string()));
}

}  // namespace
}  // namespace orvik
