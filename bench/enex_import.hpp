// The ENEX import figures of orvik-bench: a generated Evernote export read and committed through the
// dispatcher as the page does it, beside a bare libxml2 streaming pass that stores the same things.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace orvik::bench {

// What the figures borrow from the rest of the bench: its bare atomic write.
struct EnexBenchTools {
  std::function<bool(const std::filesystem::path&, const std::string&)> bare_atomic_write;
};

// Writes the figure's export of `notes` notes to `path` and answers its size in bytes.
std::expected<uint64_t, std::string> write_enex_export(const std::filesystem::path& path, size_t notes);

// `enex_import`: the export written into `root`, imported into a fresh vault, then the baseline;
// prints the figure's line. Answers false on a failure (already printed on standard error).
bool run_enex_import(const std::filesystem::path& root, size_t notes, const EnexBenchTools& tools);

// `enex_big`: two notes whose attachments are 200 MB and one byte more.
bool run_enex_big(const std::filesystem::path& root, const EnexBenchTools& tools);

}  // namespace orvik::bench
