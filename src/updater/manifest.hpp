// The release manifest the update server answers (normally `latest.json`) and its dates.
//
// The manifest is one JSON object (or an array of its six values in the order version, notes,
// pub_date, platforms, url, signature): `version` (also `name`) a semantic version after every
// leading "v", `notes`, `pub_date` (RFC 3339), `platforms` (platform key -> {url, signature}), and
// the top-level `url` and `signature` used only without `platforms`. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/semver.hpp"
#include "util/json.hpp"

namespace orvik::updater {

struct DateTime {
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
};

// RFC 3339 date and time: "2024-05-01T10:00:00.5+02:00"; "T"/"t", "Z"/"z".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);
// Date, "T", time, the fraction only when it is not zero (trailing zeros dropped), "Z" or the
// offset as sign and hours:minutes. Fails for what RFC 3339 cannot write (a year outside 0-9999,
// an offset with seconds or of 24 hours or more).
std::expected<std::string, std::string> format_rfc3339(const DateTime& value);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The keys of each object as written, by path (util/strict_json.hpp object_keys_by_path), so
// that keys given twice are found.
using KeysByPath = std::map<std::string, std::vector<std::string>>;

// Reads the manifest from the parsed value; the error is the reader's text ("duplicate field
// `url`", "missing field `signature`", "invalid value for `pub_date`: ...", "the `url` field was
// not set on the updater response", ...).
std::expected<ReleaseManifest, std::string> read_manifest(const Json& value, const KeysByPath& keys);

}  // namespace orvik::updater
