// A deterministic synthetic vault for the benchmarks: the same seed and size give the same notes,
// notebooks and tags, written through the vault's own writers, so the files are exactly those the
// program itself writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::bench {

struct GeneratorOptions {
  size_t notes = 1000;
  uint64_t seed = 20240315;
  size_t notebooks = 50;
  size_t tags = 500;
};

// What was written, for the measurements to pick their terms from.
struct GeneratedVault {
  std::vector<std::string> note_ids;        // in writing order
  std::vector<std::string> notebook_names;  // index 0 is the busiest
  std::vector<std::string> tag_names;       // index 0 is the most used; the tail is rare
  size_t text_bytes = 0;                    // plain text written across all notes
  size_t pinned = 0;
  size_t trashed = 0;
  size_t links = 0;
  size_t attachments = 0;
  size_t history_slots = 0;
};

// A deterministic 64-bit generator (splitmix64): the same on every platform and library, unlike
// the standard distributions.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, bound); bound must be positive.
  uint64_t below(uint64_t bound) { return next() % bound; }
  // Uniform in [lo, hi].
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }

 private:
  uint64_t state_;
};

// Prose of about `bytes` bytes in one of three languages (0 English, 1 Russian, 2 Romanian), words
// drawn with a skewed frequency so that common words are common and some are rare.
std::string generate_prose(Prng& rng, int language, size_t bytes);

// Writes notebooks, tags and `options.notes` notes into `vault` (made a new vault first): text of a
// few words up to 50 KB, links between notes, pinned and trashed notes, attachment references,
// and a few notes saved twice so that they hold a history slot. Errors: those of the writers.
std::expected<GeneratedVault, std::string> generate_vault(const std::filesystem::path& vault,
                                                          const GeneratorOptions& options);

}  // namespace orvik::bench
