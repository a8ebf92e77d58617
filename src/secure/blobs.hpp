// Attachments of encrypted notebooks: each stored once per notebook, sealed under the notebook key
// (context "secure-blob", no envelope) in `blobs/` under a name that hides its SHA-256
// (`secure_blob_name`). An attachment no note uses any more waits in `blobs-trash/<stored name>.<n>`
// (n the time of the move in milliseconds; a higher n is newer) and is brought back when a note
// needs it again. Decrypted bytes are served from the memory-blob map, owned by the notebook.
//
// Callers hold the encrypted-notebook session's lock.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

// Stores the bytes as attachment `name` of the notebook: answers whether no file existed before.
// A valid file of the same bytes is left as it is; a damaged or foreign one is replaced. Errors:
// "attachment: the bytes do not match" (their SHA-256 is not the name), those of
// `secure_blob_path`, "attachment: the file could not be written".
std::expected<bool, std::string> store_secure_blob(const Path& vault, std::string_view notebook_id,
                                                   const SecureBytes& key, std::string_view name,
                                                   std::string_view bytes);

// The bytes of one attachment file, checked against the name. Errors: "attachment: <kind>" (the
// file does not read), "attachment: does not decrypt", "attachment: the file does not match the
// note".
std::expected<SecureBytes, std::string> open_secure_blob(const Path& file, const SecureBytes& key,
                                                         std::string_view name);

// The notebook's attachment; when its file is missing, the newest set-aside copy in `blobs-trash/`
// that opens is moved back first.
std::expected<SecureBytes, std::string> load_secure_blob(const Path& vault, std::string_view notebook_id,
                                                         const SecureBytes& key, std::string_view name);

// Every "sha256" of the note's resources (whatever their "missing") and every non-empty "blob"
// attribute of its document, sorted, each once.
std::vector<std::string> note_blob_refs_secure(const Json& note);

// The attachments the note needs and should hold: resources not marked missing, and the document's
// "blob" attributes except names of resources marked missing.
std::set<std::string> note_blob_refs_present(const Json& note);

// Every non-empty text at "attrs"/"blob" of a document tree, depth first, parents before children,
// children in order; walked with an explicit stack, so no nesting depth exhausts the call stack.
std::vector<std::string> node_blob_attr(const Json* doc);

// "<stem>.<n>" with n a decimal integer (optionally signed) that fits 64 bits: the stem and n.
std::optional<std::pair<std::string, int64_t>> split_numbered_name(std::string_view name);

}  // namespace orvik
