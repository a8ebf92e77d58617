/*
 * Merges the vault.json fetched from the server with the local one and puts the result in place.
 * install_vault_json reads both files under vault_json_lock, merges the local object into the
 * server's with merge_vault_json and renames the result over the local file. The server's values
 * mostly win, but key entries found only locally are added, and a copy carrying its secret is
 * preferred to one without. Entries are matched by public key fingerprint, and ties are settled by
 * content, not by which side an entry came from. Each merge step reports whether it changed the
 * target, which decides whether the file must be rendered again.
 */
#include "sync/vault_json_merge.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "util/diag.hpp"
#include "util/fs.hpp"
#include "vault/key_entries.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotAppliedPrefix = "vault.json from the cloud was not applied, the local one is kept: ";

// A missing, non-integer, zero or negative time becomes 0, so such an entry counts as older than
// one with a real time.
int64_t entry_at(const Json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("at");
  if (it == entry.end() || !it->is_number_integer()) return 0;
  auto at = json_int64(*it);
  return at && *at > 0 ? *at : 0;
}

// A member that is null or of another type counts as absent, so `"secret": null` is not a secret.
bool has_object(const Json& value, const char* key) {
  const Json* member = json_member(value, key);
  return member && member->is_object();
}

// A key pair that can be used: it names its key and carries a wrapped secret.
bool usable(const Json& entry) { return public_key_fingerprint(entry) && has_object(entry, "secret"); }

// Between two entries of the same key, the one that carries its secret is kept before any time or
// digest counts: a copy without it (a retired pair or a lock copy written without the secret) must
// never push the only copy of a secret out of this device's file.
bool better_key_entry(const Json& a, const Json& b) {
  const bool secret_a = has_object(a, "secret");
  const bool secret_b = has_object(b, "secret");
  if (secret_a != secret_b) return secret_a;
  return newer_key_entry(a, b);
}

// Returns a copy, so the caller can go on changing the object it came from.
std::optional<Json> usable_member(const Json& object, const char* key) {
  const Json* member = json_member(object, key);
  if (member && usable(*member)) return *member;
  return std::nullopt;
}

std::vector<Json> vault_json_merge_array_member(const Json& object, const char* key) {
  const Json* member = json_member(object, key);
  if (member && member->is_array()) return std::vector<Json>(member->begin(), member->end());
  return {};
}

std::optional<std::string> fingerprint_of(const std::optional<Json>& entry) {
  return entry ? public_key_fingerprint(*entry) : std::nullopt;
}

// Makes `target[key]` an object (an empty one in place of a missing or other value); true when it
// had to be put there.
bool ensure_object(Json& target, const char* key) {
  if (has_object(target, key)) return false;
  target[key] = Json::object();
  return true;
}

// The current universal key pair and the retired ones.
bool merge_key_pairs(Json& target, const Json& source) {
  // The prefix t is the target, which is the server's object when called from install_vault_json,
  // and s the source, the local one.
  const std::optional<Json> ct = usable_member(target, "notePassword");
  const std::optional<Json> cs = usable_member(source, "notePassword");
  std::vector<Json> candidates = vault_json_merge_array_member(source, "notePasswordRetired");

  std::optional<Json> current;
  if (ct && cs) {
    const auto ft = public_key_fingerprint(*ct);
    const auto fs_ = public_key_fingerprint(*cs);
    // Same key on both sides: nothing is retired, and the newer entry is taken.
    if (ft == fs_) {
      current = newer_key_entry(*cs, *ct) ? cs : ct;
    } else {
      const int64_t at_t = entry_at(*ct);
      const int64_t at_s = entry_at(*cs);
      // The later time wins: with 100 on the server and 200 locally, the local pair becomes
      // current. Equal times fall back to the greater fingerprint, so two devices merging the same
      // pairs from opposite sides choose the same one.
      const bool server_wins = at_t != at_s ? at_t > at_s : *ft > *fs_;
      current = server_wins ? ct : cs;
      // The losing pair joins the retired candidates, so its secret is kept and data locked with
      // it can still be opened.
      candidates.push_back(server_wins ? *cs : *ct);
    }
  } else {
    current = ct ? ct : cs;
  }

  const std::vector<Json> target_retired = vault_json_merge_array_member(target, "notePasswordRetired");
  std::optional<Json> pair;
  if (current) {
    // The chosen key may also stand in a retired list with a newer entry. Both lists are searched
    // for the same fingerprint, and the newest entry that carries a secret becomes the pair.
    const auto wanted = public_key_fingerprint(*current);
    Json pick = *current;
    for (const Json& e : target_retired) pick = pick_key_entry(wanted, pick, e);
    for (const Json& e : candidates) pick = pick_key_entry(wanted, pick, e);
    pair = std::move(pick);
  }
  const std::optional<std::string> pair_fp = fingerprint_of(pair);

  // Starts from the target's retired entries, leaving out the current key, which must not be
  // listed as retired too, and entries without a fingerprint.
  std::vector<Json> retired;
  if (const Json* former = json_member(target, "notePasswordRetired"); former && former->is_array()) {
    auto it = former->cbegin();
    while (auto kept = next_other_key_entry(it, former->cend(), pair_fp)) retired.push_back(std::move(*kept));
  }
  for (const Json& candidate : candidates) {
    // A candidate without a fingerprint or a secret could not unlock anything and is not added.
    if (!usable(candidate)) continue;
    const auto fp = public_key_fingerprint(candidate);
    if (fp == pair_fp) continue;
    auto same = std::find_if(retired.begin(), retired.end(),
                             [&](const Json& e) { return public_key_fingerprint(e) == fp; });
    if (same == retired.end()) {
      retired.push_back(candidate);
    } else if (better_key_entry(candidate, *same)) {
      *same = candidate;
    }
  }

  bool changed = false;
  // Values are compared before they are written. A needless write would report a change and make
  // install_vault_json render a file that could have been installed as it came.
  if (pair) {
    const Json* former = json_member(target, "notePassword");
    if (!former || *former != *pair) {
      target["notePassword"] = *pair;
      changed = true;
    }
  }
  if (retired != target_retired) {
    target["notePasswordRetired"] = Json(retired);
    changed = true;
  }
  return changed;
}

// Adds each entry whose key the list does not hold yet; an entry that carries its secret takes the
// place of a held one of the same key that does not.
void add_lock_entries(std::vector<Json>& list, const std::vector<Json>& entries) {
  // Entries without a fingerprint are skipped, as they cannot be matched. When both copies carry a
  // secret, the one already in the list stays.
  for (const Json& entry : entries) {
    const auto fp = public_key_fingerprint(entry);
    if (!fp) continue;
    auto held = std::find_if(list.begin(), list.end(), [&](const Json& e) { return public_key_fingerprint(e) == fp; });
    if (held == list.end()) {
      list.push_back(entry);
    } else if (has_object(entry, "secret") && !has_object(*held, "secret")) {
      *held = entry;
    }
  }
}

// The copies of notebook lock entries, notebook by notebook.
bool merge_notebook_locks(Json& target, const Json& source) {
  const Json* from = json_member(source, "notebookLocks");
  if (!from || !from->is_object()) return false;
  bool changed = ensure_object(target, "notebookLocks");
  Json& into = target["notebookLocks"];
  for (const auto& [id, source_value] : from->items()) {
    // For each notebook, sc and so are the local current and retired entries, tc and to the
    // server's.
    auto [sc, so] = notebook_lock_entries(source_value);
    std::optional<Json> tc;
    std::vector<Json> to;
    if (auto it = into.find(id); it != into.end()) std::tie(tc, to) = notebook_lock_entries(*it);

    // The local current key already retired on the server side stays retired; its copy still
    // counts among the retired ones, where it may be the only one carrying the secret.
    std::vector<Json> local_others;
    // Example: the server has lock B with A retired, and the local file still has lock A. A moves
    // to local_others and sc is cleared, so B stays current and A is not brought back.
    if (const auto sfp = fingerprint_of(sc)) {
      if (std::any_of(to.begin(), to.end(), [&](const Json& e) { return public_key_fingerprint(e) == sfp; })) {
        local_others.push_back(*sc);
        sc.reset();
      }
    }
    local_others.insert(local_others.end(), so.begin(), so.end());

    // The server's lock wins over a different local one whatever their times; the local one is
    // used when the server has none.
    std::optional<Json> current = tc ? tc : sc;
    const std::optional<std::string> current_fp = fingerprint_of(current);
    // The current key stays the server's, but a local copy of it with the secret replaces one
    // without.
    if (current && current_fp && !has_object(*current, "secret")) {
      if (sc && public_key_fingerprint(*sc) == current_fp && has_object(*sc, "secret")) current = sc;
      for (const Json& e : local_others)
        if (!has_object(*current, "secret") && public_key_fingerprint(e) == current_fp && has_object(e, "secret"))
          current = e;
    }
    // Local keys other than the current one go to the retired list. With A current on the server
    // and B locally, A stays the lock and B is added to lockRetired.
    std::vector<Json> additions;
    if (sc && is_other_key_entry(current_fp, *sc)) additions.push_back(*sc);
    for (const Json& e : local_others)
      if (is_other_key_entry(current_fp, e)) additions.push_back(e);
    std::vector<Json> others = to;
    add_lock_entries(others, additions);

    // Skipping an unchanged notebook leaves its stored value exactly as the server wrote it.
    const bool same_current = (!current && !tc) || (current && tc && *current == *tc);
    if (same_current && others == to) continue;
    into[id] = Json{{"lock", current ? *current : Json(nullptr)}, {"lockRetired", Json(others)}};
    changed = true;
  }
  return changed;
}

// Adds the keys the target lacks; where both sides have a key, the target's value stays.
bool merge_merged_notebooks(Json& target, const Json& source) {
  const Json* from = json_member(source, "mergedNotebooks");
  if (!from || !from->is_object()) return false;
  bool changed = ensure_object(target, "mergedNotebooks");
  Json& into = target["mergedNotebooks"];
  for (const auto& [key, value] : from->items()) {
    if (into.contains(key)) continue;
    into[key] = value;
    changed = true;
  }
  return changed;
}

// Reads a file that must hold a JSON object; the error names the file.
std::expected<Json, std::string> read_object(const fs::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected(fmt::format("reading {}: {}", file.string(), bytes.error()));
  auto value = parse_json_text(*bytes);
  if (!value || !value->is_object()) return std::unexpected(fmt::format("{} is not a JSON object", file.string()));
  return std::move(*value);
}

SyncError vault_json_merge_not_applied(const std::string& reason) { return SyncError::local(std::string(kNotAppliedPrefix) + reason); }

}  // namespace

// A strict order: equal times are decided by the hash of the content, which does not depend on
// argument order, and identical entries are not newer than each other.
bool newer_key_entry(const Json& a, const Json& b) {
  const int64_t at_a = entry_at(a);
  const int64_t at_b = entry_at(b);
  if (at_a != at_b) return at_a > at_b;
  return json_sha256_hex(a) > json_sha256_hex(b);
}

// Replaces `pick` only with an entry of the wanted key that has a secret and is newer. Called in a
// loop, it carries the best entry so far from one call to the next.
Json pick_key_entry(const std::optional<std::string>& wanted, const Json& pick, const Json& entry) {
  if (!wanted || public_key_fingerprint(entry) != wanted || !has_object(entry, "secret")) return pick;
  return newer_key_entry(entry, pick) ? entry : pick;
}

// An entry without a fingerprint does not count as another key. With no fingerprint to compare
// against, every entry that has one does.
bool is_other_key_entry(const std::optional<std::string>& fingerprint, const Json& entry) {
  const auto fp = public_key_fingerprint(entry);
  return fp && (!fingerprint || *fp != *fingerprint);
}

// Advances the caller's iterator past the entry it returns, so repeated calls walk the array once.
// The array must not be changed between calls.
std::optional<Json> next_other_key_entry(Json::const_iterator& it, Json::const_iterator end,
                                         const std::optional<std::string>& fingerprint) {
  for (; it != end; ++it) {
    if (is_other_key_entry(fingerprint, *it)) return *it++;
  }
  return std::nullopt;
}

std::optional<Json> read_json_value(const fs::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::nullopt;
  auto value = parse_json_text(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Changes `target` in place. Each merge call stands on the left of ||, so it runs even when an
// earlier step has already reported a change.
bool merge_vault_json(Json& target, const Json& source) {
  bool changed = false;
  // The source only fills a gap here; two different noteLock objects are not combined, and the
  // target's stays.
  if (has_object(source, "noteLock") && !has_object(target, "noteLock")) {
    target["noteLock"] = source.at("noteLock");
    changed = true;
  }
  changed = merge_key_pairs(target, source) || changed;
  changed = merge_notebook_locks(target, source) || changed;
  changed = merge_merged_notebooks(target, source) || changed;
  return changed;
}

// Takes over `temp`: on each path it is either renamed into place or deleted. The lock is held
// from the first read to the rename, so code that takes the same lock cannot change the local file
// in between and lose its change.
std::expected<InstallResult, SyncError> install_vault_json(const fs::path& temp, const fs::path& local) {
  std::lock_guard lock(vault_json_lock());
  auto drop = [](const fs::path& file) { ::unlink(file.c_str()); };
  auto moved = [&](const fs::path& from, const std::optional<fs::path>& other) -> std::expected<InstallResult, SyncError> {
    if (::rename(from.c_str(), local.c_str()) != 0) {
      // errno is saved first because the unlink calls that follow may overwrite it.
      const int err = errno;
      drop(from);
      if (other) drop(*other);
      return std::unexpected(SyncError::local(fmt::format("rename {}: {}", local.string(), io_error_text(err))));
    }
    if (other) drop(*other);
    InstallResult out;
    // Read after the rename, so the stamp describes the installed file. If it cannot be read, the
    // result keeps its defaults.
    if (auto stamp = file_stamp(local)) {
      out.mtime = stamp->mtime;
      out.size = stamp->size;
    }
    return out;
  };

  auto server = read_object(temp);
  if (!server) {
    drop(temp);
    return std::unexpected(vault_json_merge_not_applied(server.error()));
  }
  auto local_bytes = read_file_raw(local);
  // Only a missing file lets the server's version in unmerged. Treating another read error the
  // same way would replace a local file whose keys were not merged.
  if (!local_bytes && local_bytes.error() == ENOENT) return moved(temp, std::nullopt);
  if (!local_bytes) {
    drop(temp);
    return std::unexpected(
        vault_json_merge_not_applied(fmt::format("reading {}: {}", local.string(), io_error_text(local_bytes.error()))));
  }
  auto mine = parse_json_text(*local_bytes);
  // An unreadable local file is kept, since its keys cannot be carried over.
  if (!mine || !mine->is_object()) {
    drop(temp);
    return std::unexpected(vault_json_merge_not_applied(fmt::format("{} is not a JSON object", local.string())));
  }
  // Nothing local had to be added, so the server's file is installed byte for byte and still
  // matches the digest of the server's version.
  if (!merge_vault_json(*server, *mine)) return moved(temp, std::nullopt);

  auto text = render_pretty_json(*server);
  if (!text) {
    drop(temp);
    return std::unexpected(vault_json_merge_not_applied(text.error()));
  }
  // The merged text gets a temporary file of its own. The server's copy is passed along as `other`
  // and removed whether or not the rename succeeds.
  auto merged = write_temp_file(local, *text);
  if (!merged) {
    drop(temp);
    return std::unexpected(vault_json_merge_not_applied(merged.error().text));
  }
  diag_line("[sync] vault.json from the cloud merged with the local one");
  return moved(*merged, temp);
}

}  // namespace orvik
