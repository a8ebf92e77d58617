/*
 * Decides whether a drag belongs to the shell and turns a dropped URI list into local paths. Each
 * line of the list is trimmed, checked as a file URI of this machine and then percent-decoded; a
 * line that fails a check is skipped and the others still count. Nothing is kept between calls,
 * and the paths come back in the order of the list, duplicates included.
 */
#include "shell/file_drop.hpp"

#include <algorithm>
#include <optional>

#include "util/percent.hpp"

namespace orvik {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A URI whose every '%' starts a two-digit escape; anything else is not a URI a file manager sends.
bool escapes_well_formed(std::string_view text) {
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    // The bound comes first, so an escape cut off by the end is refused: in "/a%2" the '%' is at
    // 2, and 2 + 2 reaches the size 4.
    if (at + 2 >= text.size() || !is_hex(text[at + 1]) || !is_hex(text[at + 2])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view file_drop_trimmed(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string> file_drop_local_path_of(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!starts_with_ignoring_case(uri, kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  // The size check is needed because a prefix match alone would also take "localhost.example" for
  // this machine.
  if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // A query or fragment is no part of a local path.
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (!escapes_well_formed(path)) return std::nullopt;
  std::string decoded = percent_decode(path);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

bool shell_takes_drag(bool from_this_program, const std::vector<std::string>& targets) {
  if (from_this_program) return false;
  return std::find(targets.begin(), targets.end(), kUriListTarget) != targets.end();
}

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    size_t end = uri_list.find('\n');
    std::string_view line = file_drop_trimmed(uri_list.substr(0, end));
    // A last line without '\n' empties the view; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = file_drop_local_path_of(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace orvik
