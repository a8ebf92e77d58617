/*
 * Stores and opens the sealed attachments of a notebook and finds which attachments a note names.
 * Storing checks the bytes against their SHA-256 name, seals them and writes them atomically;
 * loading first looks for a set-aside copy if the file is missing, then opens the file. Both go
 * through open_secure_blob, where decryption and the hash check must both succeed. The reference
 * functions walk a note's resources and document tree, and differ in how they treat resources
 * marked missing.
 */
#include "secure/blobs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "secure/folders.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"
#include "vault/journal.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

// The set-aside copies of the stored name in `trash`, newest first.
std::vector<Path> trash_candidates(const Path& trash, std::string_view stored_name) {
  std::vector<std::pair<int64_t, Path>> found;
  std::error_code ec;
  // A folder that does not exist sets `ec` and gives an empty list. An error midway ends the walk,
  // and the copies found so far are still used.
  for (std::filesystem::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
    auto split = split_numbered_name(utf8_lossy(it->path().filename().native()));
    // The whole stem must match, so copies of other attachments and files without a number are
    // passed over.
    if (split && split->first == stored_name) found.emplace_back(split->second, it->path());
  }
  // Sorted by number and not by text, since as text "9" would come before "10". Equal numbers keep
  // the directory's order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Path> out;
  for (auto& [n, path] : found) out.push_back(std::move(path));
  return out;
}

// Brings back the newest set-aside copy that opens as the attachment; a copy that does not open, or
// does not move, stays where it is.
void restore_from_trash(const Path& target, const SecureBytes& key, std::string_view name) {
  // `target` is `<notebook>/blobs/<stored name>`, so its parent is the blob folder and the parent
  // of that is the notebook folder, where `blobs-trash` lies.
  const Path blobs = target.parent_path();
  const Path trash = blobs.parent_path() / "blobs-trash";
  for (const auto& candidate : trash_candidates(trash, target.filename().native())) {
    // Opened before it is moved: a damaged newest copy would otherwise take the attachment's place
    // and hide an older one that still opens.
    if (!open_secure_blob(candidate, key, name)) continue;
    std::error_code ec;
    std::filesystem::create_directories(blobs, ec);
    if (::rename(candidate.c_str(), target.c_str()) != 0) continue;
    // Both ends of the move are journaled, since one path vanished and the other appeared.
    journal_changed_path(candidate);
    journal_changed_path(target);
    return;
  }
}

}  // namespace

std::expected<bool, std::string> store_secure_blob(const Path& vault, std::string_view notebook_id,
                                                   const SecureBytes& key, std::string_view name,
                                                   std::string_view bytes) {
  if (sha256_hex(bytes) != name) return std::unexpected(std::string("attachment: the bytes do not match"));
  auto path = secure_blob_path(vault, notebook_id, key, name);
  if (!path) return std::unexpected(path.error());
  bool created = true;
  if (is_regular_note_file(*path)) {
    // The existing file is judged by opening it, not by comparing sealed bytes: the nonce is
    // random, so sealing the same bytes twice gives different files.
    if (open_secure_blob(*path, key, name)) return false;
    created = false;  // damaged or foreign: replaced below
  }
  const std::string sealed = crypto::seal_with_random_nonce(key, bytes, crypto::labels::kSecureBlob);
  if (!write_file_atomic(*path, sealed)) return std::unexpected(std::string("attachment: the file could not be written"));
  return created;
}

std::expected<SecureBytes, std::string> open_secure_blob(const Path& file, const SecureBytes& key,
                                                         std::string_view name) {
  auto sealed = read_file_raw(file);
  if (!sealed) return std::unexpected("attachment: " + io_error_kind(sealed.error()));
  auto plain = crypto::open_sealed(key, *sealed, crypto::labels::kSecureBlob);
  if (!plain) return std::unexpected(std::string("attachment: does not decrypt"));
  // The seal context is the same for all attachments, so a file swapped with another one of this
  // notebook would still decrypt. This hash check is what catches it.
  if (sha256_hex(plain->view()) != name) return std::unexpected(std::string("attachment: the file does not match the note"));
  return std::move(*plain);
}

std::expected<SecureBytes, std::string> load_secure_blob(const Path& vault, std::string_view notebook_id,
                                                         const SecureBytes& key, std::string_view name) {
  auto path = secure_blob_path(vault, notebook_id, key, name);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  // The trash is tried only when the path cannot be examined. A file that is there but does not
  // open stays in place and gives its own error below.
  if (::stat(path->c_str(), &st) != 0) restore_from_trash(*path, key, name);
  // Also reached when nothing was brought back; the read then fails and supplies the error text,
  // such as "attachment: not found".
  return open_secure_blob(*path, key, name);
}

std::vector<std::string> node_blob_attr(const Json* doc) {
  std::vector<std::string> out;
  if (!doc) return out;
  std::vector<const Json*> stack{doc};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    if (const Json* attrs = json_member(*node, "attrs")) {
      const std::string* blob = json_string_member(*attrs, "blob");
      if (blob && !blob->empty()) out.push_back(*blob);
    }
    const Json* content = json_member(*node, "content");
    // A node without a content array is a leaf. For a root holding A and C, where A holds B, the
    // stack gets C then A; A is popped and pushes B, so the visit order is A, B, C.
    if (!content || !content->is_array()) continue;
    // Pushed in reverse so that children come off the stack in their order.
    for (auto it = content->rbegin(); it != content->rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

std::vector<std::string> note_blob_refs_secure(const Json& note) {
  std::set<std::string> names;
  if (const Json* resources = json_member(note, "resources"); resources && resources->is_array()) {
    for (const auto& resource : *resources) {
      if (const std::string* sha = json_string_member(resource, "sha256")) names.insert(*sha);
    }
  }
  for (auto& blob : node_blob_attr(json_member(note, "doc"))) names.insert(std::move(blob));
  // The set has already sorted the names and merged those found both in the resources and in the
  // document.
  return {names.begin(), names.end()};
}

std::set<std::string> note_blob_refs_present(const Json& note) {
  std::set<std::string> present;
  std::set<std::string> missing;
  if (const Json* resources = json_member(note, "resources"); resources && resources->is_array()) {
    for (const auto& resource : *resources) {
      const std::string* sha = json_string_member(resource, "sha256");
      if (!sha) continue;
      const Json* flag = json_member(resource, "missing");
      // Only the boolean true marks a resource as missing; an absent flag, a number or a text
      // counts as present.
      if (flag && flag->is_boolean() && flag->get<bool>()) {
        missing.insert(*sha);
      } else {
        present.insert(*sha);
      }
    }
  }
  // Runs after all resources are read, because a document node can only be judged once the missing
  // names are complete. A name listed twice, once missing and once not, is already in `present`
  // and stays there.
  for (auto& blob : node_blob_attr(json_member(note, "doc"))) {
    if (!missing.contains(blob)) present.insert(std::move(blob));
  }
  return present;
}

std::optional<std::pair<std::string, int64_t>> split_numbered_name(std::string_view name) {
  // Split at the last dot, so "a.b.17" gives the stem "a.b" and the number 17.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(dot + 1);
  // `std::from_chars` takes a minus sign but no plus, so one plus is removed by hand. "+-5" has to
  // be refused here, or it would then parse as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty() || digits.starts_with('+')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be consumed, which refuses "a.12x", and a number beyond 64 bits gives an
  // error code rather than a wrapped value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{std::string(name.substr(0, dot)), n};
}

}  // namespace orvik
