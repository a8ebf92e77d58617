// Twin notebooks and tags: records that two devices created under one name before they saw each
// other's, merged back into one.
//
// Notebook merges travel: each is recorded in `vault.json`'s "mergedNotebooks" (merged id →
// surviving id), which sync carries to every device, and every device carries out every recorded
// merge on its own files: its notes of the merged notebook move to the survivor, `clipper.json`
// follows, and the merged record goes once no note of it is left behind. Tag twins are merged at
// once with merge_tags. Locked notebooks are never merged.
//
// Locks: `vault_json_lock()` only around the read-change-write of `vault.json`, the note write
// lock around each note, the index connections' locks only while rows are read or notes
// reindexed; never two at once. Two passes may run together; every step is idempotent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vault/records.hpp"

namespace orvik {

struct VaultSession;

// Merges twin notebooks and tags and carries out every notebook merge recorded in `vault.json`.
// Never fails: problems are written as "[twins]" lines or left for the next pass.
void merge_twins(VaultSession& session);

// One notebook or tag as the index lists it; `scope` is the stack of a notebook, the parent of a
// tag.
struct TwinRow {
  std::string id;
  std::string name;
  std::optional<std::string> scope;
};

// The groups of two or more twins among `rows`, in the order of their keys (the canonical name's
// bytes, then the scope's, a missing scope first and equal only to a missing one), each group's
// members in the order of `rows`. Names that trim to nothing are never twins.
std::vector<std::vector<TwinRow>> twin_groups(RecordKind kind, const std::vector<TwinRow>& rows);

// The member that survives a group: the one whose id is the fixed id of its own name, else the
// smallest id in byte order. `group` is not empty.
const TwinRow& twin_survivor(RecordKind kind, const std::vector<TwinRow>& group);

// Where a merge into `into` ends: redirects of `redirects` followed from `into` while the current
// id is a key, stopping at a self-redirect and after at most 8 replacements.
std::string resolve_merge_target(const std::map<std::string, std::string>& redirects, const std::string& into);

}  // namespace orvik
