/*
 * Works in phases that hand on a list of WorkItem: the caught-up index names the notes, the note
 * files name the attachments, children extract without a lock held here, and one writer call
 * records the outcomes before the notes that gained text are reindexed. Outcomes are matched to
 * items by position, so the work set must keep its order once the extractions start. Notes may
 * change while the children run, so record_outcome asks each note again before it writes.
 */
#include "attach_text/bulk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "attach_text/extract.hpp"
#include "index/attach_rows.hpp"
#include "attach_text/wanted.hpp"
#include "index/note_text.hpp"
#include "index/rebuild.hpp"
#include "util/clock.hpp"
#include "util/parallel.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using Kind = ExtractOutcome::Kind;

// Locked notes are left out here already; note_wants_attachment checks each note again when its
// results are recorded.
constexpr const char* kNotesWithAttachments =
    "SELECT id FROM notes WHERE deleted_at IS NULL AND locked = 0 AND "
    "(mimes LIKE '%application/pdf%' OR mimes LIKE ?)";

// One attachment with the notes that list it, so that a file shared by several notes is extracted
// once and its text still reaches each of them. `pdf` picks both the extractor and the kind of the
// stored row.
struct WorkItem {
  std::string name;
  bool pdf = false;
  std::vector<std::string> notes;  // each once, in the order met
};

// The size of the attachment file, or nothing when it is not there as a file.
std::optional<uint64_t> blob_size(const Path& vault, const std::string& name) {
  auto path = blob_file_path(vault, name);
  if (!path) return std::nullopt;
  struct stat info {};
  // stat follows links, so a link to a regular file counts, with the size of its target.
  if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

// A failure halfway through the rows discards the ids read so far, so a caller cannot take a
// partial list for the whole one.
std::expected<std::vector<std::string>, std::string> live_notes_with_attachments(SqliteConnection& conn, bool ocr) {
  auto stmt = conn.prepare(kNotesWithAttachments);
  if (!stmt) return std::unexpected(sql_error_text("attach", stmt.error()));
  // Without text recognition images are left out by asking for PDFs twice.
  stmt->bind_text(1, ocr ? "%image/%" : "%application/pdf%");
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text("attach", row.error()));
    if (!*row) return ids;
    if (auto id = stmt->column_text(0)) ids.push_back(std::move(*id));
  }
}

// The attachments of those notes that still need text, keyed by name. Runs under the read lock.
std::expected<std::vector<WorkItem>, std::string> build_work_set(VaultSession& session, bool ocr) {
  return session.with_reader([&](SqliteConnection& reader) -> std::expected<std::vector<WorkItem>, std::string> {
    auto ids = live_notes_with_attachments(reader, ocr);
    if (!ids) return std::unexpected(ids.error());

    // parsed[i] belongs to ids[i]. A note whose file cannot be read leaves its slot empty and is
    // passed over below; it does not fail the whole call.
    auto parsed = parallel_map(*ids, [&](const std::string& id) -> std::optional<NoteIndexFields> {
      auto json = read_note_json(session.vault_root, id);
      if (!json) return std::nullopt;
      return doc_to_text(*json);
    });

    std::map<std::string, WorkItem> items;
    // try_emplace leaves an existing item as it is, so the kind met first for a name stays. The
    // search stops a note that lists the same name twice from being entered, and later checked,
    // twice.
    auto add = [&](const std::string& name, bool pdf, const std::string& note) {
      auto [it, fresh] = items.try_emplace(name, WorkItem{name, pdf, {}});
      if (std::find(it->second.notes.begin(), it->second.notes.end(), note) == it->second.notes.end())
        it->second.notes.push_back(note);
    };
    // Remembers each size, and also that a file is absent, so an attachment used by many notes is
    // looked up on disk once.
    std::map<std::string, std::optional<uint64_t>> sizes;
    auto size_of = [&](const std::string& name) {
      auto [it, fresh] = sizes.try_emplace(name);
      if (fresh) it->second = blob_size(session.vault_root, name);
      return it->second;
    };
    for (size_t i = 0; i < ids->size(); ++i) {
      // The file is asked for the lock as well, since the `locked` column used by the query can be
      // older than the file.
      if (!parsed[i] || parsed[i]->locked) continue;
      const std::string& note = (*ids)[i];
      for (const auto& name : parsed[i]->pdf_shas) add(name, true, note);
      if (!ocr) continue;
      for (const auto& name : parsed[i]->image_shas) {
        // Small images are dropped before they become items, so they use up none of the limit:
        // 30719 bytes is left out, 30720 is taken.
        auto size = size_of(name);
        if (size && *size >= kImageMinBytes) add(name, false, note);
      }
    }

    // Taken once, so that the whole set is judged against the same moment.
    const int64_t now = now_ms();
    std::vector<WorkItem> work;
    for (auto& [name, item] : items) {
      if (has_blob_text(reader, name, now)) continue;
      auto size = size_of(name);
      // A missing or empty file gets no item and therefore no mark, which leaves a later call free
      // to pick it up once its content is there.
      if (!size || *size == 0) continue;
      work.push_back(std::move(item));
    }
    return work;
  });
}

// Writes the outcome of one item for the notes that still want it; answers those notes when text
// was stored (they are reindexed), none otherwise. `index_lock` held.
std::expected<std::vector<std::string>, std::string> record_outcome(SqliteConnection& writer, const Path& vault,
                                                                    const WorkItem& item, const ExtractOutcome& outcome) {
  std::vector<std::string> kept;
  for (const auto& note : item.notes)
    if (note_wants_attachment(vault, note, item.name)) kept.push_back(note);
  // With no note left that wants it, even text already extracted is dropped, so the text of an
  // attachment whose note was locked or trashed meanwhile is not stored.
  if (kept.empty()) return std::vector<std::string>();
  const std::string_view kind = item.pdf ? "pdf" : "image";
  switch (outcome.kind) {
    case Kind::Text:
      if (auto r = put_blob_text(writer, item.name, kind, outcome.text); !r)
        return std::unexpected(r.error());
      return kept;
    case Kind::NoText:
      if (auto r = mark_blob_text_empty(writer, item.name, kind); !r) return std::unexpected(r.error());
      break;
    case Kind::Transient:
      // No retries within the command: the queue or a later call tries again after a day.
      if (auto r = mark_blob_text_empty(writer, item.name, "retry"); !r)
        return std::unexpected(r.error());
      break;
    // No row is written, so the attachment still counts as lacking text and a later call looks at
    // it again.
    case Kind::Missing:
    case Kind::Skip:
      break;
  }
  return std::vector<std::string>();
}

}  // namespace

size_t attach_thread_count(std::optional<std::string_view> value) {
  if (!value) return kAttachThreadsDefault;
  std::string_view text = *value;
  // from_chars accepts no plus sign, so one is taken off here. "+8" gives 8, while "++8", " 8" and
  // "8x" give the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kAttachThreadsDefault;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for 64 bits sets `ec`, and trailing characters leave `end` short of the
  // text's end; both give the default.
  if (ec != std::errc() || end != text.data() + text.size()) return kAttachThreadsDefault;
  if (n < 1 || n > kAttachThreadsMax) return kAttachThreadsDefault;
  return static_cast<size_t>(n);
}

size_t attach_thread_count_from_env() {
  const char* value = std::getenv("TAVLEN_ATTACH_THREADS");
  return attach_thread_count(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::expected<AttachIndexSummary, std::string> index_attachments(VaultSession& session, uint64_t limit,
                                                                 const ProgressSink& progress) {
  // Comes first because the notes are chosen from the index: a note not indexed yet would be
  // missed.
  if (auto caught_up = rebuild_index(session, /*full=*/false, ProgressSink()); !caught_up)
    return std::unexpected(caught_up.error());

  AttachIndexSummary summary;
  summary.ocr = ocr_helper_path().has_value();

  auto work = build_work_set(session, summary.ocr);
  if (!work) return std::unexpected(work.error());
  std::sort(work->begin(), work->end(), [](const WorkItem& a, const WorkItem& b) {
    if (a.pdf != b.pdf) return a.pdf;
    return a.name < b.name;
  });
  // The sort above decides what the limit cuts off. With 3 PDFs, 5 images and a limit of 4, the
  // PDFs and the first image by name are extracted, and `pending` is 4.
  const uint64_t total = std::min<uint64_t>(work->size(), limit);
  summary.done = total;
  summary.pending = work->size() - total;

  // Sized before the threads start, so that each task writes its own slot without a lock and the
  // vector does not move under them.
  std::vector<ExtractOutcome> outcomes(total);
  std::atomic<uint64_t> finished{0};
  auto extracted = run_on_own_threads(attach_thread_count_from_env(), total, [&](size_t i) {
    const WorkItem& item = (*work)[i];
    outcomes[i] = item.pdf ? extract_pdf_text(session.vault_root, item.name)
                           : extract_image_text(session.vault_root, item.name);
    // fetch_add answers the value before the addition, hence the 1: the first extraction to finish
    // reports 1, the last reports `total`.
    const uint64_t done = finished.fetch_add(1) + 1;
    if (progress) progress(done, total);
  });
  if (!extracted) return std::unexpected("thread pool: " + extracted.error());

  std::vector<std::string> to_reindex;
  auto recorded = session.with_writer([&](SqliteConnection& writer) -> std::expected<void, std::string> {
    for (size_t i = 0; i < total; ++i) {
      auto notes = record_outcome(writer, session.vault_root, (*work)[i], outcomes[i]);
      if (!notes) return std::unexpected(notes.error());
      to_reindex.insert(to_reindex.end(), notes->begin(), notes->end());
    }
    return {};
  });
  if (!recorded) return std::unexpected(recorded.error());
  // A note that gained text from two attachments is in the list twice; it must be reindexed and
  // counted once. The writer call has ended by now, since the reindex takes the index lock itself.
  std::sort(to_reindex.begin(), to_reindex.end());
  to_reindex.erase(std::unique(to_reindex.begin(), to_reindex.end()), to_reindex.end());
  summary.notes_reindexed = to_reindex.size();
  if (!to_reindex.empty())
    if (auto r = reindex_session_notes(session, to_reindex); !r) return std::unexpected(r.error());
  return summary;
}

}  // namespace orvik
