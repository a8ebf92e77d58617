// Stub children for the attachment-text extractors: a temporary folder that stands for the running
// executable's folder, with shell scripts in place of the PDF-text child (`bin/orvik`) and of
// tavlen-ocr (`bin/resources/tavlen-ocr`). Each script first appends one line to a call log
// ("ocr <args>" or "pdf <args>"), then runs the body it was given. While alive, the extractors'
// setup points at `bin/orvik`; it is put back to the defaults at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvik::testing {

class StubPrograms {
 public:
  StubPrograms();
  ~StubPrograms();
  StubPrograms(const StubPrograms&) = delete;
  StubPrograms& operator=(const StubPrograms&) = delete;

  void write_ocr(const std::string& body) const;
  void write_pdf_child(const std::string& body) const;
  std::filesystem::path ocr_path() const { return bin / "resources" / "tavlen-ocr"; }
  std::filesystem::path pdf_child_path() const { return bin / "orvik"; }

  // The call log's lines, in order.
  std::vector<std::string> calls() const;
  void clear_calls() const;

  void set_child_limit(std::chrono::milliseconds limit) const;
  // Makes `exe` the running executable as the extractors see it.
  void use_executable(const std::filesystem::path& exe) const;

  std::filesystem::path blob_path(const std::string& name) const;
  // Stores the bytes as an attachment of the vault and answers its name.
  std::string put_blob_bytes(const std::string& bytes) const;

  TempDir dir;
  std::filesystem::path vault = dir / "vault";
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path log = dir / "calls.log";
};

}  // namespace orvik::testing
