// Semantic versions as release manifests and signatures write them: major.minor.patch with an
// optional pre-release after "-" and optional build metadata after "+". Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvik::updater {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without the "-"; empty: none
  std::string build;  // without the "+"; empty: none

  // The normalized form: "1.2.3", "1.2.3-beta.1+build.5".
  std::string text() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// The text without every leading "v".
std::string_view without_leading_v(std::string_view text);

// Parses a version exactly (no leading "v", no white space); the error names what was wrong, e.g.
// "unexpected character 'x' while parsing minor version number".
std::expected<Version, std::string> parse_version(std::string_view text);

// Orders by major, minor and patch, then the pre-release (none ranks above any), then the build
// metadata (none ranks below any); identifiers compare numerically when both are digits, by bytes
// otherwise, digits before letters, and a longer list ranks higher when all before are equal.
// Negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

// Whether a release counts as an update of the running version: greater, or (with downgrades
// allowed) different in any part.
bool is_update(const Version& current, const Version& release, bool allow_downgrades);

}  // namespace orvik::updater
