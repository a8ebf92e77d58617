// Where the page reads an attachment, and copies of attachments for other applications. Copies go
// to the caches folder, never into the vault: SVG pictures to `svg/<sha256>.svg` (the page's
// viewer needs the extension), exported files to `export/<first 16 of sha256>/<safe name>`.
//
// Copies are mode 0600: they are plaintext of the user's notes. A note that is locked takes its
// attachments' copies with it (`remove_blob_copies`).
//
// No lock is taken: two requests for one copy may both write it, and both write the same bytes.
// The list of caches folders has a mutex of its own. Thread-safe; run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

using Path = std::filesystem::path;

// The page's address of an attachment: "notelock:<name>" when its decrypted bytes are held in
// memory; else the path of its file in the blob store, or of an ".svg" copy for an SVG picture
// (made on the first request). Errors: "invalid sha256: <name>", the I/O text when the copies'
// folder cannot be made, "svg copy: <error>".
std::expected<std::string, std::string> blob_path(const Path& vault, const Path& caches, std::string_view sha256);

// Copies the attachment out under a readable name and answers the copy's path; a copy of the same
// length already there is answered as it is. The copy has mode 0600 whatever the blob's mode, so
// it is never executable nor readable by other users. Errors: the refusal for bytes of an encrypted note, "invalid sha256:
// <name>", "blob <sha256>: <error>", "mkdir export: <error>", "copying <target>: <error>".
std::expected<std::string, std::string> blob_export(const Path& vault, const Path& caches, std::string_view sha256,
                                                    const std::optional<std::string>& name);

// Adds a caches folder whose copies `remove_blob_copies` looks at (the program's, set at start;
// `blob_path` and `blob_export` add the folder they are given too).
void add_blob_copies_folder(const Path& caches);

// Removes every copy of the named attachments in the known caches folders: `svg/<name>.svg` and
// the folder `export/<first 16 of name>/`. Invalid names are ignored; failures are ignored.
void remove_blob_copies(const std::vector<std::string>& names);

// A file name for an export copy: bidirectional controls dropped; "/", ":", "\" and control
// characters made "_"; white space trimmed, leading dots and trailing dots and spaces removed;
// cut to 255 bytes on a character boundary with the extension kept; the first 16 characters of
// `sha256` when nothing is left. `name` must be valid UTF-8.
std::string safe_export_name(const std::optional<std::string>& name, std::string_view sha256);

}  // namespace orvik
