// Saving a shared item as a note. `share_save` turns the item into a clipper-inbox record of kind
// "share", removes the item file and asks the clipper to save the record at once; the clipper hands
// such records to save_share_clip, which writes the note: the shared text or HTML, the shared
// files as attachments and, for a link, its loaded page as the user chose (whole, as text, or the
// link alone). A link whose page is still loading gets a link-only note first; the record stays
// queued and a later pass fills the same note with the page, keeping what the user changed since.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

class AppHandle;
struct ClipperState;
struct VaultSession;

inline constexpr std::string_view kWaitingForPage = "waiting for the page";
inline constexpr std::string_view kOutsideItemFolder = "outside the shared item's folder";

struct ShareChoices {
  std::optional<std::string> title;
  std::optional<std::string> notebook;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> mode;
};

// The body of `share_save`: answers {saved, noteId, pageLoading, queued, reason} as the outcome has
// them. Errors: "clip queue is not running" without a clipper, the item's reading error, the record's
// write error (the item stays then). Blocking.
std::expected<OrderedJson, std::string> save_shared_item(AppHandle& app, ClipperState* clipper, std::string_view id,
                                                         const ShareChoices& choices);

// Writes the note of a record of kind "share" and answers its id; runs inside the clipper's save
// lock. An error starting with kWaitingForPage means a link-only note exists and the page still
// loads.
std::expected<std::string, std::string> save_share_clip(AppHandle& app, VaultSession& vault, ClipperState& clipper,
                                                        const Json& record);

}  // namespace orvik
