#include "clipper/inbox.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "clipper/text_helpers.hpp"
#include "shell/shell.hpp"
#include "util/diag.hpp"
#include "vault/blobs.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

// Attachment names this thread put into the pending-blob map during the current save (a save runs
// wholly on one thread).
thread_local std::vector<std::string> t_pending_clip_blobs;

// Drops this thread's pending names when the save ends, whatever its outcome.
struct PendingBlobsDropped {
  ~PendingBlobsDropped() {
    forget_pending_blobs(t_pending_clip_blobs);
    t_pending_clip_blobs.clear();
  }
};

OrderedJson stored_or_null(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end()) return nullptr;
  return OrderedJson(*it);
}

ClipError record_error(std::string text) { return {ClipFailure::Record, std::move(text)}; }
ClipError pass_error(std::string text) { return {ClipFailure::Pass, std::move(text)}; }

}  // namespace

void note_pending_clip_blob(std::string name) { t_pending_clip_blobs.push_back(std::move(name)); }

std::vector<Path> list_clipper_inbox(const Path& data_dir) {
  std::vector<Path> records = json_files_in(clipper_inbox_path(data_dir));
  std::sort(records.begin(), records.end());
  return records;
}

std::expected<std::string, ClipError> save_clip(AppHandle& app, ClipperState& clipper, const Path& path) {
  std::lock_guard save(clipper.save_lock);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(record_error("clip file is gone"));
  auto record = read_json_file(path);
  if (!record) return std::unexpected(record_error(record.error()));
  // A note id no note can have would fail every attempt: the record is damaged, not the vault.
  if (const std::string* id = json_string_member(*record, "_noteId"); id && !is_record_id(*id)) {
    return std::unexpected(record_error(fmt::format("invalid note id: {}", *id)));
  }
  auto vault = clipper.current_vault();
  if (!vault) return std::unexpected(pass_error(vault.error()));

  std::expected<std::string, std::string> saved;
  {
    PendingBlobsDropped dropped;
    const std::string* kind = json_string_member(*record, "kind");
    const ClipBuilder& builder = kind && *kind == "share" ? clipper.share_builder : clipper.plain_builder;
    saved = builder(app, **vault, clipper, *record);
  }
  if (!saved) return std::unexpected(pass_error(saved.error()));

  std::filesystem::remove(path, ec);
  OrderedJson payload = OrderedJson::object();
  payload["noteId"] = *saved;
  payload["title"] = stored_or_null(*record, "title");
  payload["url"] = stored_or_null(*record, "url");
  payload["queued"] = list_clipper_inbox(clipper.data_dir).size();
  // The note is saved whether or not the pages hear of it.
  (void)app.emit("clip-saved", payload);
  return std::move(*saved);
}

size_t process_clipper_inbox(AppHandle& app, ClipperState& clipper) {
  size_t saved = 0;
  for (const Path& record : list_clipper_inbox(clipper.data_dir)) {
    auto done = save_clip(app, clipper, record);
    if (done) {
      ++saved;
      continue;
    }
    // A shared link whose page still loads keeps its place; the records after it need not wait.
    if (done.error().text.starts_with("waiting for the page")) continue;
    if (done.error().kind == ClipFailure::Record) continue;
    break;
  }
  return saved;
}

void clipper_inbox_loop(AppHandle& app, ClipperState& clipper, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    (void)process_clipper_inbox(app, clipper);
  }
}

}  // namespace orvik
