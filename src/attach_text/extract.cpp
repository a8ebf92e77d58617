/*
 * Turns an attachment file into an ExtractOutcome by checking its size, running a child on it and
 * judging what the child printed. Both extractors pass through locate and run_extractor, which
 * answer either a value to go on with or the outcome that ends the extraction, so every early
 * ending is simply returned. The setup is copied from a slot under a mutex each time it is needed.
 */
#include "attach_text/extract.hpp"

#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "util/child.hpp"
#include "util/utf8.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using Kind = ExtractOutcome::Kind;

struct SetupSlot {
  std::mutex mutex;
  ExtractorSetup setup;
};

// The slot is never freed, so a thread still extracting while the process exits does not meet a
// destroyed mutex.
SetupSlot& setup_slot() {
  static SetupSlot* slot = new SetupSlot;
  return *slot;
}

std::optional<Path> running_executable() {
  if (auto given = extractor_setup().executable) return given;
  std::error_code ec;
  Path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// The attachment file and its size, or the outcome that ends the extraction early: Skip for an
// invalid name, Missing when its metadata (links followed) cannot be read or it is not a file.
struct Located {
  Path path;
  uint64_t size = 0;
};
std::variant<Located, ExtractOutcome> locate(const Path& vault_root, std::string_view name) {
  auto path = blob_file_path(vault_root, name);
  if (!path) return ExtractOutcome::of(Kind::Skip);
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ExtractOutcome::of(Kind::Missing);
  return Located{std::move(*path), static_cast<uint64_t>(info.st_size)};
}

// Runs the child; answers its output when it exited with 0, or the outcome that ends the
// extraction: NoText for `no_text_code`, Transient for every other ending.
std::variant<std::string, ExtractOutcome> run_extractor(const std::vector<std::string>& argv, int no_text_code) {
  ChildOptions options;
  options.limit = extractor_setup().child_limit;
  options.discard_stderr = true;
  auto run = run_child_with_timeout(argv, options);
  if (!run || run->timed_out || !run->exit_code) return ExtractOutcome::of(Kind::Transient);
  // Must come before the general test: the code of tavlen-ocr is 3, which the next line would turn
  // into Transient.
  if (*run->exit_code == no_text_code) return ExtractOutcome::of(Kind::NoText);
  if (*run->exit_code != 0) return ExtractOutcome::of(Kind::Transient);
  return utf8_lossy(run->out);
}

}  // namespace

void set_extractor_setup(ExtractorSetup setup) {
  auto& slot = setup_slot();
  std::lock_guard lock(slot.mutex);
  slot.setup = std::move(setup);
}

// Answers a copy, so the caller can use it after the lock is released while another thread
// replaces the setup.
ExtractorSetup extractor_setup() {
  auto& slot = setup_slot();
  std::lock_guard lock(slot.mutex);
  return slot.setup;
}

std::optional<Path> ocr_helper_path() {
  auto exe = running_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const Path dir = exe->parent_path();
  for (const Path& candidate : {dir / ".." / "Resources" / "resources" / "tavlen-ocr",
                                dir / "resources" / "tavlen-ocr", dir / "tavlen-ocr"}) {
    std::error_code ec;
    // The error code form does not throw: a folder that cannot be examined counts as having no
    // program, and the next candidate is tried.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

ExtractOutcome extract_image_text(const Path& vault_root, std::string_view name) {
  auto located = locate(vault_root, name);
  if (auto* early = std::get_if<ExtractOutcome>(&located)) return *early;
  const Located& file = std::get<Located>(located);
  // Both limits are inclusive, so 30720 and 26214400 bytes go on. The size is judged before the
  // program is looked for, so an image that is too large gives NoText even where tavlen-ocr is
  // absent.
  if (file.size < kImageMinBytes) return ExtractOutcome::of(Kind::Skip);
  if (file.size > kImageMaxBytes) return ExtractOutcome::of(Kind::NoText);
  auto ocr = ocr_helper_path();
  if (!ocr) return ExtractOutcome::of(Kind::Skip);

  auto ran = run_extractor({ocr->string(), file.path.string()}, kOcrExitNoText);
  if (auto* ended = std::get_if<ExtractOutcome>(&ran)) return *ended;
  std::string text = normalize_extracted_text(std::get<std::string>(ran));
  // Counts characters after normalising, not bytes: 7 characters are too few however many bytes
  // they take.
  if (utf8_char_count(text) < kImageTextMinChars) return ExtractOutcome::of(Kind::NoText);
  // Cuts to the byte length of the first kImageTextMaxChars characters, so a character of several
  // bytes is not split.
  text.resize(utf8_prefix_chars(text, kImageTextMaxChars).size());
  return {Kind::Text, std::move(text)};
}

ExtractOutcome extract_pdf_text(const Path& vault_root, std::string_view name) {
  auto located = locate(vault_root, name);
  if (auto* early = std::get_if<ExtractOutcome>(&located)) return *early;
  const Located& file = std::get<Located>(located);
  // There is no lower limit here, so even an empty file goes to the child, whose exit code
  // decides.
  if (file.size > kPdfTextMaxFileBytes) return ExtractOutcome::of(Kind::NoText);
  auto exe = running_executable();
  if (!exe) return ExtractOutcome::of(Kind::Transient);

  auto ran = run_extractor({exe->string(), "--pdf-text", file.path.string()}, kPdfTextNoTextStatus);
  if (auto* ended = std::get_if<ExtractOutcome>(&ran)) return *ended;
  // The child has normalised and cut the text already.
  std::string text = std::move(std::get<std::string>(ran));
  // Applied again in the parent, so a child that exits with 0 but prints too little still counts
  // as NoText.
  if (utf8_char_count(text) < kPdfTextMinChars) return ExtractOutcome::of(Kind::NoText);
  return {Kind::Text, std::move(text)};
}

}  // namespace orvik
