/*
 * Turns a parsed JSON release manifest into a ReleaseManifest and converts dates from and to RFC
 * 3339 text. read_manifest accepts an object or a six-element array, reduces either form to the
 * pointers in Fields, and passes them to read_fields, which checks the values in one fixed order
 * and stops at the first error. Object members are walked through the separate table of keys as
 * written, so a known key given twice is an error both at the top level and inside a platform
 * entry. Failures come back as text in std::expected.
 */
#include "updater/manifest.hpp"

#include <set>

#include <fmt/format.h>

#include "updater/url.hpp"
#include "util/json_types.hpp"
#include "util/strict_json.hpp"

namespace orvik::updater {
namespace {

// Needs exactly count ASCII digits from pos, so signs, spaces and short input fail. out is written
// only on success: for "2024-05" with pos 5 and count 2, value goes 0, then 5, and 5 is stored.
bool digits_at(std::string_view text, size_t pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// A century year is leap only when 400 divides it: 2000 is, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be 1 to 12, since it indexes the table; parse_rfc3339 checks that first.
// February gives 29 for 2024 and 28 for 2023.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::unexpected<std::string> component(const char* name) {
  return std::unexpected(fmt::format("the '{}' component could not be parsed", name));
}

// A missing member gives an empty optional instead of an error; a present one must satisfy the
// strict reader.
std::expected<std::optional<std::string>, std::string> optional_text(const Json* v) {
  if (!v) return std::optional<std::string>();
  return read_strict_opt_text(*v);
}

// keys holds this object's member names as written, repeats included, and must belong to v,
// because each known name is looked up in v.
std::expected<PlatformEntry, std::string> read_platform(const Json& v, const std::vector<std::string>& keys) {
  if (!v.is_object()) return std::unexpected(invalid_type_text(v, "struct ReleaseManifestPlatform"));
  std::set<std::string> seen;
  PlatformEntry entry;
  for (const auto& key : keys) {
    // Unknown keys are skipped before the duplicate check, so repeating one of them is no error.
    if (key != "url" && key != "signature") continue;
    if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
    auto text = read_strict_text(v.at(key));
    if (!text) return std::unexpected(text.error());
    if (key == "url") {
      auto url = parse_absolute_url(*text);
      if (!url) return std::unexpected(url.error());
      // The parser's text of the URL is kept, not the string from the manifest.
      entry.url = url->text;
    } else {
      entry.signature = std::move(*text);
    }
  }
  // Absence is judged by the keys seen, not by empty strings, so an empty signature is not
  // reported as a missing field.
  if (!seen.contains("url")) return std::unexpected(std::string("missing field `url`"));
  if (!seen.contains("signature")) return std::unexpected(std::string("missing field `signature`"));
  return entry;
}

std::expected<std::optional<std::map<std::string, PlatformEntry>>, std::string> read_platforms(
    const Json* v, const std::string& path, const KeysByPath& keys) {
  // An absent member and an explicit null both mean "no platforms", which makes read_fields demand
  // the top-level url and signature.
  if (!v || v->is_null()) return std::optional<std::map<std::string, PlatformEntry>>();
  if (!v->is_object()) return std::unexpected(invalid_type_text(*v, "a map"));
  std::map<std::string, PlatformEntry> out;
  for (const auto& [name, entry_value] : v->items()) {
    // The path must be spelled as in the key table, for example "/platforms/" and the platform's
    // segment. An entry not found there is read with no keys and so fails with a missing url.
    const std::string entry_path = path + "/" + json_path_segment(name);
    auto it = keys.find(entry_path);
    static const std::vector<std::string> kNone;
    auto entry = read_platform(entry_value, it == keys.end() ? kNone : it->second);
    if (!entry) return std::unexpected(entry.error());
    out[name] = std::move(*entry);
  }
  return std::optional<std::map<std::string, PlatformEntry>>(std::move(out));
}

std::expected<Version, std::string> read_version(const Json& v) {
  auto text = read_strict_text(v);
  if (!text) return std::unexpected(text.error());
  return parse_version(without_leading_v(*text));
}

// Only an absent date is skipped; one that is present but malformed makes the whole manifest fail.
std::expected<std::optional<DateTime>, std::string> manifest_read_date(const Json* v) {
  auto text = optional_text(v);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<DateTime>();
  auto date = parse_rfc3339(**text);
  if (!date) return std::unexpected(fmt::format("invalid value for `pub_date`: {}", date.error()));
  return std::optional<DateTime>(*date);
}

// The six values in their order; absent ones are null.
struct Fields {
  // These point into the caller's parsed value and own nothing, so they must not outlive it.
  const Json* version = nullptr;
  const Json* notes = nullptr;
  const Json* pub_date = nullptr;
  const Json* platforms = nullptr;
  const Json* url = nullptr;
  const Json* signature = nullptr;
  // Where the platforms value sits in the key table: "/platforms" for the object form, "/3" for
  // the array form.
  std::string platforms_path;
};

// Errors follow the order of the checks here, not the order of members in the manifest: a bad
// version is reported before a bad date wherever they stand.
std::expected<ReleaseManifest, std::string> read_fields(const Fields& f, const KeysByPath& keys) {
  ReleaseManifest out;
  if (!f.version) return std::unexpected(std::string("missing field `version`"));
  auto version = read_version(*f.version);
  if (!version) return std::unexpected(version.error());
  out.version = std::move(*version);
  auto notes = optional_text(f.notes);
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);
  auto date = manifest_read_date(f.pub_date);
  if (!date) return std::unexpected(date.error());
  out.pub_date = *date;
  auto platforms = read_platforms(f.platforms, f.platforms_path, keys);
  if (!platforms) return std::unexpected(platforms.error());
  out.platforms = std::move(*platforms);
  auto url = optional_text(f.url);
  if (!url) return std::unexpected(url.error());
  auto signature = optional_text(f.signature);
  if (!signature) return std::unexpected(signature.error());
  // A top-level url is parsed even when platforms are given, so a malformed one fails the manifest
  // although it would not be needed.
  if (*url) {
    auto parsed = parse_absolute_url(**url);
    if (!parsed) return std::unexpected(parsed.error());
    out.url = parsed->text;
  }
  out.signature = std::move(*signature);
  // An empty platforms map still counts as present, and the top-level pair is then not required.
  if (!out.platforms) {
    if (!out.url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
    if (!out.signature) {
      return std::unexpected(std::string("the `signature` field was not set on the updater response"));
    }
  }
  return out;
}

}  // namespace

// Works at fixed offsets up to the seconds, then moves pos over the optional fraction and the
// offset. Each range is checked as soon as its number is read, which keeps the day check's month
// valid.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  DateTime d;
  if (!digits_at(text, 0, 4, d.year)) return component("year");
  if (text.size() < 5 || text[4] != '-') return std::unexpected(std::string("a character literal was not valid"));
  if (!digits_at(text, 5, 2, d.month) || d.month < 1 || d.month > 12) return component("month");
  if (text.size() < 8 || text[7] != '-') return std::unexpected(std::string("a character literal was not valid"));
  if (!digits_at(text, 8, 2, d.day) || d.day < 1 || d.day > days_in_month(d.year, d.month)) return component("day");
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't')) {
    return std::unexpected(std::string("a character literal was not valid"));
  }
  if (!digits_at(text, 11, 2, d.hour) || d.hour > 23) return component("hour");
  if (text.size() < 14 || text[13] != ':') return std::unexpected(std::string("a character literal was not valid"));
  if (!digits_at(text, 14, 2, d.minute) || d.minute > 59) return component("minute");
  if (text.size() < 17 || text[16] != ':') return std::unexpected(std::string("a character literal was not valid"));
  // A leap second written as 60 is rejected.
  if (!digits_at(text, 17, 2, d.second) || d.second > 59) return component("second");
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    uint64_t nanos = 0;
    size_t used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, without rounding, so nanos stays below
      // one billion.
      if (used < 9) {
        nanos = nanos * 10 + static_cast<uint64_t>(text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return component("subsecond");
    // Scales a short fraction to nanoseconds: ".5" leaves nanos 5 and used 1, and eight
    // multiplications give 500000000.
    for (; used < 9; ++used) nanos *= 10;
    d.nanosecond = static_cast<uint32_t>(nanos);
  }
  if (pos >= text.size()) return component("offset hour");
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!digits_at(text, pos + 1, 2, hours) || hours > 23) return component("offset hour");
    if (pos + 3 >= text.size() || text[pos + 3] != ':') {
      return std::unexpected(std::string("a character literal was not valid"));
    }
    if (!digits_at(text, pos + 4, 2, minutes) || minutes > 59) return component("offset minute");
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. The six characters of sign, hours, colon and
    // minutes are then skipped.
    d.offset_seconds = sign * (hours * 3600 + minutes * 60);
    pos += 6;
  } else {
    return component("offset hour");
  }
  if (pos != text.size()) return std::unexpected(std::string("unexpected trailing characters; the end of input was expected"));
  return d;
}

std::expected<std::string, std::string> format_rfc3339(const DateTime& v) {
  const int offset = v.offset_seconds < 0 ? -v.offset_seconds : v.offset_seconds;
  if (v.year < 0 || v.year > 9999 || offset % 60 != 0 || offset >= 24 * 3600) {
    return std::unexpected(std::string("Failed to format date"));
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", v.year, v.month, v.day, v.hour, v.minute, v.second);
  if (v.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros: 1000 nanoseconds become "000001000", then
    // "000001" once the trailing zeros go.
    std::string fraction = fmt::format("{:09}", v.nanosecond);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  if (v.offset_seconds == 0) {
    out += "Z";
  } else {
    // offset is the absolute value, so the sign is written separately: -19800 gives 5 hours and
    // 330 % 60 = 30 minutes, "-05:30".
    out += fmt::format("{}{:02}:{:02}", v.offset_seconds < 0 ? '-' : '+', offset / 3600, (offset / 60) % 60);
  }
  return out;
}

std::expected<ReleaseManifest, std::string> read_manifest(const Json& value, const KeysByPath& keys) {
  Fields fields;
  if (value.is_array()) {
    const size_t n = value.size();
    if (n < 6) return std::unexpected(fmt::format("invalid length {}, expected struct RemoteRelease with 6 elements", n));
    if (n > 6) return std::unexpected(std::string("invalid length 6, expected fewer elements in array"));
    // The position alone names each value here, so "name" has no role and no top-level duplicate
    // can occur.
    fields = Fields{&value[0], &value[1], &value[2], &value[3], &value[4], &value[5], "/3"};
    return read_fields(fields, keys);
  }
  if (!value.is_object()) return std::unexpected(invalid_type_text(value, "struct RemoteRelease"));
  auto top = keys.find("");
  static const std::vector<std::string> kNone;
  std::set<std::string> seen;
  for (const auto& key : top == keys.end() ? kNone : top->second) {
    // "name" is an alias of "version"; giving both is therefore a duplicate `version`.
    const std::string name = key == "name" ? "version" : key;
    // Looked up by the key as written, since the object may hold "name" and no "version".
    const Json* member = &value.at(key);
    const Json** slot = nullptr;
    if (name == "version") slot = &fields.version;
    else if (name == "notes") slot = &fields.notes;
    else if (name == "pub_date") slot = &fields.pub_date;
    else if (name == "platforms") slot = &fields.platforms, fields.platforms_path = "/platforms";
    else if (name == "url") slot = &fields.url;
    else if (name == "signature") slot = &fields.signature;
    else continue;  // unknown keys are ignored
    if (!seen.insert(name).second) return std::unexpected(fmt::format("duplicate field `{}`", name));
    *slot = member;
  }
  return read_fields(fields, keys);
}

}  // namespace orvik::updater
