// Link lookups on the index: notes found by the beginnings of the words of their titles (the note
// link picker) and the notes that link to a note (its backlinks).
//
// Both read the session's `read_conn`, taking `read_lock` for their one statement; neither writes.
// Blocking: call them from the blocking pool. Every value reaches SQL bound as a parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// The full-text prefix terms of a title query: each maximal run of letters and digits of `q`,
// lower-cased (full Unicode mapping) with ё folded into е as the index folds it, in double quotes
// and followed by "*". Everything else separates words; the result may be empty.
std::vector<std::string> title_prefix_terms(std::string_view q);

struct TitleHit {
  std::string id;
  std::string title;  // empty for a NULL title
};

// At most `limit` notes not in the trash, newest `updated` first, whose title has a word beginning
// with each term of `q`; with no term, simply the newest notes. Errors: "titles: <database error>".
std::expected<std::vector<TitleHit>, std::string> lookup_notes_by_title(VaultSession& vault, std::string_view q,
                                                                        uint64_t limit);

struct Backlink {
  std::string id;
  std::string title;               // empty for a NULL title
  std::optional<int64_t> updated;  // nothing for a NULL `updated`
};

// The notes not in the trash that link to `id`, newest `updated` first, at most 200 of them.
// `id` is only a bound value: any text is accepted, and one that names no note finds nothing.
// Errors: "backlinks: <database error>".
std::expected<std::vector<Backlink>, std::string> lookup_backlinks(VaultSession& vault, std::string_view id);

// The command answers: arrays of {id, title} and {id, title, updated}, keys in that order.
OrderedJson title_hits_json(const std::vector<TitleHit>& hits);
OrderedJson backlinks_json(const std::vector<Backlink>& links);

}  // namespace orvik
