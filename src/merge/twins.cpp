#include "merge/twins.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "index/meta_mirror.hpp"
#include "index/reindex.hpp"
#include "notelock/notebook_lock.hpp"
#include "organize/tag_merge.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "vault/atomic_write.hpp"
#include "vault/key_entries.hpp"
#include "vault/meta_records.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

constexpr int kMaxRedirectSteps = 8;

// The rows of "SELECT id, name, <scope> FROM <table>" on the session's read connection; rows that
// cannot be read are skipped, a failing query gives none.
std::vector<TwinRow> read_twin_rows(VaultSession& session, std::string_view sql) {
  return session.with_reader([sql](SqliteConnection& reader) {
    std::vector<TwinRow> rows;
    auto stmt = reader.prepare(sql);
    if (!stmt) return rows;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->column_text(0);
      auto name = stmt->column_text(1);
      if (!id || !name) continue;
      rows.push_back(TwinRow{std::move(*id), std::move(*name), stmt->column_text(2)});
    }
    return rows;
  });
}

// The notes of `notebook` whose files are on this device, by the index; none when it cannot say.
std::vector<std::string> local_notes_of(VaultSession& session, const std::string& notebook) {
  return session.with_reader([&notebook](SqliteConnection& reader) {
    std::vector<std::string> ids;
    auto stmt = reader.prepare("SELECT id FROM notes WHERE notebook = ? AND rel_path IS NOT NULL");
    if (!stmt) return ids;
    stmt->bind_text(1, notebook);
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto id = stmt->column_text(0)) ids.push_back(std::move(*id));
    }
    return ids;
  });
}

bool has_lock_data(const Path& vault, const std::string& notebook) {
  NotebookLockState state = load_notebook_record(vault, notebook);
  return state.lock.has_value() || !state.retired.empty();
}

bool is_record_file(const Path& vault, RecordKind kind, const std::string& id) {
  auto path = meta_record_path(vault, kind, id);
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

// Records the merges in vault.json; a file that cannot be read, is no object, or already says all
// of it is left as it is.
void record_notebook_merges(const Path& vault, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::lock_guard guard(vault_json_lock());
  const Path file = vault / "vault.json";
  auto doc = read_json_file(file);
  if (!doc || !doc->is_object()) return;
  Json& merged = (*doc)["mergedNotebooks"];
  if (!merged.is_object()) merged = Json::object();
  bool changed = false;
  for (const auto& [from, into] : pairs) {
    auto it = merged.find(from);
    if (it != merged.end() && it->is_string() && it->get_ref<const std::string&>() == into) continue;
    merged[from] = into;
    changed = true;
  }
  if (changed) (void)write_json_file(file, *doc);
}

// Step one of the notebooks: every unlocked group of twins recorded as merges into its survivor.
void find_notebook_twins(VaultSession& session) {
  const Path& vault = session.vault_root;
  auto rows = read_twin_rows(session, "SELECT id, name, stack FROM notebooks");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& group : twin_groups(RecordKind::Notebooks, rows)) {
    if (std::any_of(group.begin(), group.end(), [&](const TwinRow& m) { return has_lock_data(vault, m.id); }))
      continue;
    const std::string survivor = twin_survivor(RecordKind::Notebooks, group).id;
    for (const auto& member : group)
      if (member.id != survivor) pairs.emplace_back(member.id, survivor);
  }
  if (!pairs.empty()) record_notebook_merges(vault, pairs);
}

std::map<std::string, std::string> read_redirects(const Path& vault) {
  std::map<std::string, std::string> redirects;
  auto doc = read_json_file(vault / "vault.json");
  if (!doc) return redirects;
  const Json* merged = json_member(*doc, "mergedNotebooks");
  if (!merged || !merged->is_object()) return redirects;
  for (const auto& [from, into] : merged->items())
    if (into.is_string()) redirects.emplace(from, into.get<std::string>());
  return redirects;
}

struct MovedNotes {
  std::vector<std::string> ids;
  bool failed = false;
};

// Moves this device's notes of `from` into `target`, one note at a time under the note write lock.
MovedNotes move_notes(VaultSession& session, const std::string& from, const std::string& target) {
  MovedNotes moved;
  for (const auto& id : local_notes_of(session, from)) {
    std::expected<bool, std::string> outcome = [&]() -> std::expected<bool, std::string> {
      std::lock_guard guard(note_write_lock());
      auto dir = note_dir(session.vault_root, id);
      if (!dir) return std::unexpected(dir.error());
      auto note = read_json_file(*dir / "note.json");
      if (!note) return std::unexpected(note.error());
      const std::string* notebook = json_string_member(*note, "notebook");
      if (!notebook || *notebook != from) return false;
      (*note)["notebook"] = target;
      if (auto written = write_note(session.vault_root, *note); !written) return std::unexpected(written.error());
      return true;
    }();
    if (!outcome) {
      diag_line("[twins] " + id + ": " + outcome.error());
      moved.failed = true;
    } else if (*outcome) {
      moved.ids.push_back(id);
    }
  }
  return moved;
}

// The clipper's settings name notebooks by id. They hold its secrets too, so the new text goes
// through an owner-only temporary file and a rename. Failures wait for the next pass.
void redirect_clipper_settings(const Path& data_dir, const std::string& from, const std::string& target) {
  if (data_dir.empty()) return;
  const Path file = data_dir / "clipper.json";
  std::lock_guard lock(clipper_settings_lock());
  auto text = read_file_bytes(file);
  if (!text || text->find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text->size());
  size_t at = 0;
  for (size_t hit; (hit = text->find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(*text, at, hit - at);
    out += target;
  }
  out.append(*text, at, std::string::npos);
  (void)write_file_atomic(file, out, {.mode = 0600});
}

// Step two of the notebooks: every recorded merge carried out on this device's files. Answers
// whether anything changed.
bool carry_out_notebook_merges(VaultSession& session) {
  const Path& vault = session.vault_root;
  const Path data_dir = session.index_path.parent_path();
  bool changed = false;
  const auto redirects = read_redirects(vault);
  for (const auto& [from, into] : redirects) {
    const std::string target = resolve_merge_target(redirects, into);
    // Ids arrive from other devices through vault.json: only record ids may steer paths, queries
    // and the text replacement in clipper.json. A redirect that ends where it starts (a cycle)
    // would remove a notebook whose notes stay in it.
    if (!is_record_id(from) || target == from || !is_record_file(vault, RecordKind::Notebooks, target)) continue;

    MovedNotes moved = move_notes(session, from, target);
    if (!moved.ids.empty()) {
      (void)reindex_session_notes(session, moved.ids);
      changed = true;
    }
    redirect_clipper_settings(data_dir, from, target);
    if (moved.failed || !is_record_file(vault, RecordKind::Notebooks, from)) continue;
    if (remove_meta_record(vault, RecordKind::Notebooks, from)) {
      changed = true;
      diag_line("[twins] notebook " + from + " merged into " + target + ": " + std::to_string(moved.ids.size()) +
                " notes");
    }
  }
  return changed;
}

bool merge_twin_tags(VaultSession& session) {
  bool changed = false;
  auto rows = read_twin_rows(session, "SELECT id, name, parent FROM tags");
  for (const auto& group : twin_groups(RecordKind::Tags, rows)) {
    const std::string survivor = twin_survivor(RecordKind::Tags, group).id;
    std::vector<std::string> others;
    for (const auto& member : group)
      if (member.id != survivor) others.push_back(member.id);
    if (auto merged = merge_tags(session, others, survivor)) {
      changed = true;
      diag_line("[twins] tags merged into " + survivor);
    } else {
      diag_line("[twins] tags into " + survivor + ": " + merged.error());
    }
  }
  return changed;
}

}  // namespace

std::vector<std::vector<TwinRow>> twin_groups(RecordKind kind, const std::vector<TwinRow>& rows) {
  std::map<std::pair<std::string, std::optional<std::string>>, std::vector<TwinRow>> by_key;
  for (const auto& row : rows) {
    std::string key = canonical_name_key(kind, row.name, row.scope).first;
    if (key.empty()) continue;
    by_key[{std::move(key), row.scope}].push_back(row);
  }
  std::vector<std::vector<TwinRow>> groups;
  for (auto& [key, members] : by_key)
    if (members.size() > 1) groups.push_back(std::move(members));
  return groups;
}

const TwinRow& twin_survivor(RecordKind kind, const std::vector<TwinRow>& group) {
  for (const auto& member : group)
    if (member.id == named_record_id(kind, member.name)) return member;
  return *std::min_element(group.begin(), group.end(),
                           [](const TwinRow& a, const TwinRow& b) { return a.id < b.id; });
}

std::string resolve_merge_target(const std::map<std::string, std::string>& redirects, const std::string& into) {
  std::string current = into;
  for (int step = 0; step < kMaxRedirectSteps; ++step) {
    auto it = redirects.find(current);
    if (it == redirects.end() || it->second == current) break;
    current = it->second;
  }
  return current;
}

void merge_twins(VaultSession& session) {
  find_notebook_twins(session);
  bool changed = carry_out_notebook_merges(session);
  if (merge_twin_tags(session)) changed = true;
  if (changed) (void)request_meta_mirror(session);
}

}  // namespace orvik
