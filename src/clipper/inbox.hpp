// The clipper inbox: the one queue through which clipped material becomes notes.
//
// A writer puts one record (a JSON object, "<epoch ms>-<first 8 of its note id>.json") into
// `clipper-inbox` and asks save_clip for it at once; a record that cannot be saved yet stays and a
// later pass (the "clipper-retry" thread every 20 s, or `clipper_retry`) saves it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clipper/clipper_state.hpp"

namespace orvik {

class AppHandle;

// Why a save failed. A failure that belongs to the record alone (its file is gone, unreadable or
// not JSON, its note id is malformed) lets a pass go on with the next record; any other failure
// (no vault, the converter, a notebook, the note store) would fail the next record alike and ends
// the pass.
enum class ClipFailure { Record, Pass };

struct ClipError {
  ClipFailure kind = ClipFailure::Pass;
  std::string text;
};

// The inbox's record paths in path order (byte-wise, so arrival order). A missing or unreadable
// folder gives nothing.
std::vector<Path> list_clipper_inbox(const Path& data_dir);

// Saves one record as a note, under the save lock; answers the note id. On success the record file
// is removed (a failure to remove it is ignored) and `clip-saved` {noteId, title, url, queued} is
// emitted. On failure the record stays. Blocking; never on the event loop.
std::expected<std::string, ClipError> save_clip(AppHandle& app, ClipperState& clipper, const Path& record);

// One pass over the inbox, oldest first; answers the number of records saved. Never fails.
size_t process_clipper_inbox(AppHandle& app, ClipperState& clipper);

// Records an attachment name that this thread put into the pending-blob map for the record being
// saved; save_clip drops every such name from the map when that save ends.
void note_pending_clip_blob(std::string name);

// The body of the "clipper-retry" thread: a pass after every `period`, for ever.
void clipper_inbox_loop(AppHandle& app, ClipperState& clipper,
                        std::chrono::milliseconds period = std::chrono::seconds(20));

}  // namespace orvik
