/*
 * Parses version text into its numbers and identifier lists, and puts two versions in a total
 * order. The parser walks the text once: each helper takes the shared position, reads its part and
 * leaves the position just past it, so the parts must be read in order. Failures come back as
 * messages, and the first one ends the parse. The comparison works on the stored strings and
 * splits the dotted lists again as it goes.
 */
#include "updater/semver.hpp"

#include <fmt/format.h>

namespace orvik::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Gives the first half of a message; the callers append which part was being parsed.
std::string unexpected_char(std::string_view text, size_t at) {
  if (at >= text.size()) return "unexpected end of input";
  return fmt::format("unexpected character '{}'", text[at]);
}

// One numeric part at `pos`; moves `pos` past it.
std::expected<uint64_t, std::string> number(std::string_view text, size_t& pos, const char* what) {
  const size_t start = pos;
  if (pos >= text.size() || !is_digit(text[pos])) {
    return std::unexpected(fmt::format("{} while parsing {} version number", unexpected_char(text, pos), what));
  }
  uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tested before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
    }
    value = value * 10 + digit;
    ++pos;
  }
  // A lone "0" is valid, but "01" is not. The length test tells them apart.
  if (pos - start > 1 && text[start] == '0') {
    return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
  }
  return value;
}

// Dot-separated identifiers up to the end or `stop`; moves `pos` past them.
std::expected<std::string, std::string> identifiers(std::string_view text, size_t& pos, char stop, const char* what,
                                                    bool numeric_no_leading_zero) {
  const size_t start = pos;
  for (;;) {
    const size_t segment = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    // Nothing was consumed: a dot, the stop character or the end of the text means an empty
    // segment, as in "1.2.3-a..b" or "1.2.3-". Another character is named in the error.
    if (pos == segment) {
      if (pos < text.size() && text[pos] != '.' && text[pos] != stop) {
        return std::unexpected(fmt::format("{} while parsing {}", unexpected_char(text, pos), what));
      }
      return std::unexpected(fmt::format("empty identifier segment in {}", what));
    }
    const std::string_view id = text.substr(segment, pos - segment);
    bool numeric = true;
    for (char c : id) numeric = numeric && is_digit(c);
    // Concerns purely numeric identifiers only: for a pre-release "01" is refused, while "0" and
    // "0a" pass.
    if (numeric_no_leading_zero && numeric && id.size() > 1 && id[0] == '0') {
      return std::unexpected(fmt::format("invalid leading zero in {} identifier", what));
    }
    if (pos >= text.size() || text[pos] == stop) break;
    if (text[pos] != '.') return std::unexpected(fmt::format("{} while parsing {}", unexpected_char(text, pos), what));
    ++pos;
  }
  return std::string(text.substr(start, pos - start));
}

// False for an empty string, so an empty identifier is compared as text.
bool semver_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = semver_all_digits(a);
  const bool bn = semver_all_digits(b);
  if (an && bn) {
    // Numbers of any length: strip leading zeros (build metadata may hold them), then length, then digits.
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    std::string_view sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (int c = sa.compare(sb)) return c < 0 ? -1 : 1;
    // Equal numbers with different zero padding still get an order, "1" before "01". Without this,
    // two versions that differ under == could compare as 0.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (an != bn) return an ? -1 : 1;  // digits before letters
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifier_lists(std::string_view a, std::string_view b) {
  size_t ia = 0, ib = 0;
  for (;;) {
    // A list is finished once its index is beyond the size, not at it, because the index moves one
    // past the dot or the end. For "beta" against "beta.1" the first identifiers are equal, both
    // indexes become 5, and 5 > 4 ends only the first list, which ranks lower. Two empty lists
    // compare as one equal empty identifier.
    const bool a_done = ia > a.size();
    const bool b_done = ib > b.size();
    if (a_done || b_done) return a_done == b_done ? 0 : (a_done ? -1 : 1);
    size_t ea = a.find('.', ia);
    size_t eb = b.find('.', ib);
    if (ea == std::string_view::npos) ea = a.size();
    if (eb == std::string_view::npos) eb = b.size();
    if (int c = compare_identifier(a.substr(ia, ea - ia), b.substr(ib, eb - ib))) return c;
    ia = ea + 1;
    ib = eb + 1;
  }
}

}  // namespace

std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// parse_version refuses a leading "v", so text such as "v1.2.3" has to pass through here first.
// The result views the caller's characters.
std::string_view without_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  Version v;
  size_t pos = 0;
  auto major = number(text, pos, "major");
  if (!major) return std::unexpected(major.error());
  if (pos >= text.size() || text[pos] != '.') {
    return std::unexpected(fmt::format("{} while parsing major version number", unexpected_char(text, pos)));
  }
  ++pos;
  auto minor = number(text, pos, "minor");
  if (!minor) return std::unexpected(minor.error());
  if (pos >= text.size() || text[pos] != '.') {
    return std::unexpected(fmt::format("{} while parsing minor version number", unexpected_char(text, pos)));
  }
  ++pos;
  auto patch = number(text, pos, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The pre-release must be read before the build metadata. A "-" after the "+" is an ordinary
  // identifier character: "1.2.3+a-b" has no pre-release and the build "a-b".
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = identifiers(text, pos, '+', "pre-release identifier", true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto build = identifiers(text, pos, '\0', "build metadata", false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (pos < text.size()) {
    return std::unexpected(fmt::format("unexpected character '{}' after patch version number", text[pos]));
  }
  return v;
}

// Gives 0 only when the two versions are equal in each field, in agreement with ==.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifier_lists(a.pre, b.pre)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifier_lists(a.build, b.build);
}

bool is_update(const Version& current, const Version& release, bool allow_downgrades) {
  if (allow_downgrades) return !(current == release);
  // Build metadata counts here too: 1.0.0+1 is an update of 1.0.0.
  return compare_versions(release, current) > 0;
}

}  // namespace orvik::updater
