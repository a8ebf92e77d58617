// Building a note from one clipper-inbox record that is not a shared item: its notebook and tags
// resolved or created, its pictures and files stored as attachments (held in memory and sealed
// with the note when the notebook is locked), its HTML turned into a note document by the
// converter page, a title derived, and the note saved. The same building blocks serve the share
// saver.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "clipper/text_helpers.hpp"
#include "util/json.hpp"

namespace orvik {

class AppHandle;
struct VaultSession;

inline constexpr std::string_view kEncryptedNotebookClip = "encrypted notebooks take notes only with Move to notebook";

// Saves the record as a note and answers its id. Runs inside the clipper's save lock.
std::expected<std::string, std::string> build_clip_note_html(AppHandle& app, VaultSession& vault,
                                                             ClipperState& clipper, const Json& record);

struct EmbeddedImages {
  Json map = Json::object();    // picture address -> blob name
  std::vector<Json> resources;  // attachment entries, one per distinct blob
};

// The record's `images` stored as attachments. A picture whose data: address does not decode is
// left out with an event in the clipper's list; a store failure fails the call.
std::expected<EmbeddedImages, std::string> embed_clip_images(VaultSession& vault, ClipperState& clipper,
                                                             const Json& images, bool locked);

struct StoredClipBytes {
  std::string name;
  uint64_t size = 0;
};

// A plain blob, or, for a locked notebook, bytes kept in the pending-blob map for the note store to
// seal (and dropped by save_clip when the save ends).
std::expected<StoredClipBytes, std::string> store_clip_image(VaultSession& vault, bool locked, std::string_view bytes);

// The notebook id for a clip: the given name or id, else the clipper's setting, else the default
// clip notebook of the interface language; found by id or name (any case) or created.
std::expected<std::string, std::string> clip_notebook_from_settings(VaultSession& vault, ClipperState& clipper,
                                                                    const std::optional<std::string>& notebook);

// The tag id for a name: found by name, else the smallest id of the tags that have it as a synonym,
// else a new tag. Nothing for a blank name.
std::expected<std::optional<Json>, std::string> resolve_clip_tags(VaultSession& vault, std::string_view name);

// Whether the notebook the record goes to carries a notebook lock (false when it cannot be found).
bool clip_notebook_locked(VaultSession& vault, ClipperState& clipper, const Json& record);
// Fails with kEncryptedNotebookClip when the record's `notebook` names an encrypted notebook.
std::expected<void, std::string> refuse_secure_notebook_clip(const Path& vault_root, const Json& record);

std::string clip_html_to_text(std::string_view html);
std::string text_paragraphs_html(std::string_view text);
std::string link_or_paragraphs_html(std::string_view text);
void push_empty_paragraph(std::string& html);
std::string truncate_title_200(std::string_view text);
bool path_exists(const Path& path);

// The default clip notebook's name for an interface language ("ro", "ru", anything else).
std::string default_clip_notebook_name(std::string_view ui_lang);

}  // namespace orvik
