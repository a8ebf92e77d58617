/*
 * Puts shell scripts where the extractors look for their helper programs and points the extractor
 * setup at them. That setup lives outside the object: the constructor installs it, the setters
 * change it and the destructor resets it, so two StubPrograms must not overlap. The scripts and
 * calls() meet in the log file, which grows until clear_calls removes it.
 */
#include "support/extract_stubs.hpp"

#include <sys/stat.h>

#include <sstream>

#include "attach_text/extract.hpp"
#include "util/digest.hpp"

namespace orvik::testing {
namespace {

void extract_stubs_write_script(const std::filesystem::path& path, const std::string& tag, const std::string& log,
                  const std::string& body) {
  // $* joins the arguments with spaces, so a call with a and b logs "ocr a b". The body comes
  // last, which makes its exit status the script's. The log path must hold no single quote.
  write_bytes(path, "#!/bin/sh\nprintf '" + tag + " %s\\n' \"$*\" >> '" + log + "'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace

StubPrograms::StubPrograms() {
  std::filesystem::create_directories(vault);
  std::filesystem::create_directories(bin);
  set_extractor_setup(ExtractorSetup{.executable = pdf_child_path()});
}

StubPrograms::~StubPrograms() { set_extractor_setup(ExtractorSetup{}); }

void StubPrograms::write_ocr(const std::string& body) const { extract_stubs_write_script(ocr_path(), "ocr", log.string(), body); }

void StubPrograms::write_pdf_child(const std::string& body) const {
  extract_stubs_write_script(pdf_child_path(), "pdf", log.string(), body);
}

std::vector<std::string> StubPrograms::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_bytes(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void StubPrograms::clear_calls() const {
  std::error_code ec;
  std::filesystem::remove(log, ec);
}

void StubPrograms::set_child_limit(std::chrono::milliseconds limit) const {
  // Starting from the current setup keeps its other fields, such as an executable set earlier.
  auto setup = extractor_setup();
  setup.child_limit = limit;
  set_extractor_setup(setup);
}

void StubPrograms::use_executable(const std::filesystem::path& exe) const {
  auto setup = extractor_setup();
  setup.executable = exe;
  set_extractor_setup(setup);
}

std::filesystem::path StubPrograms::blob_path(const std::string& name) const {
  return vault / "blobs" / name.substr(0, 2) / name;
}

std::string StubPrograms::put_blob_bytes(const std::string& bytes) const {
  std::string name = sha256_hex(bytes);
  write_bytes(blob_path(name), bytes);
  return name;
}

}  // namespace orvik::testing
