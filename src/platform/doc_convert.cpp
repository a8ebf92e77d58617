/*
 * Turns a document into HTML by running LibreOffice once and reading back the file it writes.
 * convert_document_to_html first checks that the program can be found, so a missing converter
 * leaves no folder behind; then ConvertFolder makes the folder and prepare_folder writes the
 * profile, which must be there before the converter starts. The result is judged in order:
 * timeout, exit status, then whether written_html finds a file. A local variable owns the folder
 * and removes it on return, so read_bounded brings the HTML into memory first.
 */
#include "platform/doc_convert.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/child.hpp"
#include "util/fs.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInstalled =
    "documents need LibreOffice, which is not installed (Debian package libreoffice-writer-nogui)";

// Settings of the converter's private profile: no macros, no untrusted referer links, and linked
// content (pictures, sections) never updated, so a document cannot make the conversion fetch
// anything from outside.
constexpr std::string_view kProfileSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
)";

std::string unreadable(const std::string& path, std::string_view detail) {
  return fmt::format("{}: the document could not be read ({})", path, detail);
}

// The converter as the options or the environment name it.
std::string converter_program(const DocConvertOptions& options) {
  if (!options.program.empty()) return options.program;
  const char* named = std::getenv("ORVIK_SOFFICE");
  // A variable that is set but empty counts as unset.
  if (named && *named) return named;
  return "soffice";
}

// True when `program` names an executable file, directly (with a slash) or on PATH.
bool program_exists(const std::string& program) {
  // As in a shell, a name with a slash is taken as a path and PATH is not searched: "./soffice" is
  // looked for in the working folder.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  return find_program_on_path(program).has_value();
}

// The private folder of one conversion, removed with everything in it when this goes.
class ConvertFolder {
 public:
  static std::expected<ConvertFolder, std::string> make(const fs::path& cache_dir) {
    std::error_code ec;
    fs::path parent = cache_dir / "tmp";
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("creating {}: {}", parent.string(), io_error_text(ec)));
    // mkdtemp writes the chosen name over the six X's, so `pattern` has to be a writable string
    // and holds the real path afterwards.
    std::string pattern = (parent / "convert-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      return std::unexpected(fmt::format("creating a folder in {}: {}", parent.string(), io_error_text(errno)));
    }
    return ConvertFolder(pattern);
  }
  // An empty path_ marks a folder that was handed on. Without the clear, the destructor of the
  // moved-from object could remove the folder its new owner still uses.
  ConvertFolder(ConvertFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ConvertFolder(const ConvertFolder&) = delete;
  ConvertFolder& operator=(const ConvertFolder&) = delete;
  ~ConvertFolder() {
    // The overload with an error code is needed: an exception leaving a destructor would end the
    // program. A failed removal goes unreported.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ConvertFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::expected<void, std::string> prepare_folder(const fs::path& dir) {
  std::error_code ec;
  for (const char* sub : {"profile/user", "out", "tmp"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return std::unexpected(fmt::format("creating {}: {}", (dir / sub).string(), io_error_text(ec)));
  }
  fs::path settings = dir / "profile" / "user" / "registrymodifications.xcu";
  // O_EXCL makes this fail when the settings file already exists, so a folder can be prepared only
  // once.
  int fd = ::open(settings.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("writing {}: {}", settings.string(), io_error_text(errno)));
  bool written = ::write(fd, kProfileSettings.data(), kProfileSettings.size()) ==
                 static_cast<ssize_t>(kProfileSettings.size());
  int err = errno;
  ::close(fd);
  if (!written) return std::unexpected(fmt::format("writing {}: {}", settings.string(), io_error_text(err)));
  return {};
}

// The converter's standard error without its "Warning: " lines (a notice on every run), trimmed.
std::string complaint_of(std::string_view err) {
  std::string text = utf8_lossy(err);
  std::string kept;
  size_t start = 0;
  // `<=` lets the empty piece after a final newline through, and also ends the loop, since `start`
  // becomes size + 1 after the last line. "Warning: a\nError: b\n" keeps "Error: b\n", which the
  // trimming below cuts to "Error: b".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.starts_with("Warning: ")) {
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    start = end + 1;
  }
  const char* space = " \t\r\n\f\v";
  size_t first = kept.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return kept.substr(first, kept.find_last_not_of(space) - first + 1);
}

std::optional<fs::path> written_html(const fs::path& out_dir) {
  std::error_code ec;
  // The output name is not worked out from the document's name; the first regular .html file found
  // is taken. This relies on the folder being fresh for each conversion. A folder that cannot be
  // listed counts as one without HTML.
  for (fs::directory_iterator it(out_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".html" && it->is_regular_file(ec)) return it->path();
  }
  return std::nullopt;
}

// Reads at most `max` bytes; nothing when the file is larger.
std::expected<std::optional<std::string>, std::string> read_bounded(const fs::path& file, size_t max) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so it is kept first.
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most 65536 bytes beyond `max` are held before giving up,
    // whatever the file's size. A file of exactly `max` bytes passes.
    if (bytes.size() > max) {
      ::close(fd);
      return std::optional<std::string>();
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

std::expected<std::string, std::string> convert_document_to_html(const std::string& path, const fs::path& cache_dir,
                                                                 const DocConvertOptions& options) {
  std::string program = converter_program(options);
  if (!program_exists(program)) return std::unexpected(std::string(kNotInstalled));

  auto folder = ConvertFolder::make(cache_dir);
  if (!folder) return std::unexpected("soffice: " + folder.error());
  // Refers into `folder`, which must outlive each use of `dir`.
  const fs::path& dir = folder->path();
  if (auto prepared = prepare_folder(dir); !prepared) return std::unexpected("soffice: " + prepared.error());

  // soffice takes no "--" before its file names, so the document goes last and absolute: a name
  // beginning with "-" can then never be read as an option.
  std::error_code ec;
  fs::path document = fs::absolute(fs::path(path), ec);
  if (ec) return std::unexpected(unreadable(path, io_error_text(ec)));

  // The profile is passed as a URL, hence the encoding of its path, while --outdir takes a plain
  // path.
  std::vector<std::string> argv = {
      program,
      "--headless",
      "--norestore",
      "--nolockcheck",
      "-env:UserInstallation=file://" + percent_encode_path((dir / "profile").string()),
      "--convert-to",
      "html",
      "--outdir",
      (dir / "out").string(),
      document.string(),
  };
  ChildOptions child;
  child.limit = options.limit;
  child.max_output = 1u << 20;
  child.own_process_group = true;
  // Temporary files that follow TMPDIR land in the private folder and are removed with it.
  child.extra_env = {"TMPDIR=" + (dir / "tmp").string()};
  auto outcome = run_child_with_timeout(argv, child);
  if (!outcome) {
    std::string error = outcome.error();
    // The start error may already name the program. Cutting that prefix turns "spawning soffice:
    // X" into "soffice: X" rather than naming it twice.
    std::string prefix = "spawning " + program + ": ";
    if (error.starts_with(prefix)) error.erase(0, prefix.size());
    return std::unexpected("soffice: " + error);
  }

  if (outcome->timed_out) {
    // Whole seconds, rounded down: the default of 600000 ms reads "600 s", and 1500 ms would read
    // "1 s".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
    return std::unexpected(unreadable(path, fmt::format("timed out after {} s", seconds)));
  }
  std::string complaint = complaint_of(outcome->err);
  // exit_code is empty when a signal ended the converter, and an empty optional also differs from
  // 0, so both kinds of failure come in here. Its own complaint is preferred; the status or signal
  // number only fills in when it said nothing.
  if (outcome->exit_code != 0) {
    if (complaint.empty()) {
      complaint = outcome->exit_code ? fmt::format("exit status {}", *outcome->exit_code)
                                     : fmt::format("signal {}", outcome->signal);
    }
    return std::unexpected(unreadable(path, complaint));
  }
  // It exits 0 when it cannot load a document; then there is no HTML.
  auto html_file = written_html(dir / "out");
  if (!html_file) return std::unexpected(unreadable(path, complaint.empty() ? "no HTML written" : complaint));
  auto html = read_bounded(*html_file, options.max_html);
  if (!html) return std::unexpected(unreadable(path, html.error()));
  // An empty inner value means too large, not an empty file, which passes as an empty string. The
  // limit is shown in units of 2^20 bytes: 64u << 20 reads "64 MB".
  if (!*html) {
    return std::unexpected(unreadable(path, fmt::format("the HTML is larger than {} MB", options.max_html >> 20)));
  }
  return utf8_lossy(**html);
}

}  // namespace orvik
