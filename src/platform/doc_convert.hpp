// Word-processing documents (.doc, .docx, .rtf, .odt, ...) as HTML, converted by LibreOffice
// (`soffice`) running headless.
//
// Each call runs its own converter in a fresh private folder `tmp/convert-XXXXXX` (mode 0700) of
// the caches folder, which holds the converter's profile, its temporary files and its output, and
// which is removed after every outcome. A LibreOffice the user has open is neither reused nor
// disturbed, and concurrent calls share nothing. The profile forbids macros and the loading of
// linked outside content, so converting a document never fetches anything. The converter and
// every process it starts run in their own process group, which is killed when the converter ends
// or its time is up. Pictures of the document are not carried into the HTML.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace orvik {

struct DocConvertOptions {
  // The converter program; empty: the one the environment variable ORVIK_SOFFICE names, else
  // "soffice" on PATH.
  std::string program;
  // Only a hung converter should meet this: a start of LibreOffice in a fresh profile takes over
  // ten seconds of processor time, which on a slow or busy two-core machine stretches to minutes.
  std::chrono::milliseconds limit{600000};
  // Largest HTML answered, in bytes.
  size_t max_html = 64u << 20;
};

// The document at `path` as HTML (lossy UTF-8, otherwise as the converter wrote it). `path` may be
// relative (to the working folder); it is handed to the converter as an absolute path. Errors:
//   "documents need LibreOffice, which is not installed (Debian package libreoffice-writer-nogui)"
//   "soffice: <error>"                                  (it could not be started)
//   "<path>: the document could not be read (<detail>)" (it failed, timed out or wrote no HTML)
// with <path> as given. Blocks until the converter ends; call it on the blocking pool.
std::expected<std::string, std::string> convert_document_to_html(const std::string& path,
                                                                 const std::filesystem::path& cache_dir,
                                                                 const DocConvertOptions& options = {});

}  // namespace orvik
