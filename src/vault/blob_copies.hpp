// Where the page reads an attachment, and copies of attachments for other applications. Copies go
// to the caches folder, never into the vault: SVG pictures to `svg/<sha256>.svg` (the page's
// viewer needs the extension), exported files to `export/<first 16 of sha256>/<safe name>`.
//
// No lock is taken: two requests for one copy may both write it, and both write the same bytes.
// Thread-safe; run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

using Path = std::filesystem::path;

// The page's address of an attachment: "notelock:<name>" when its decrypted bytes are held in
// memory; else the path of its file in the blob store, or of an ".svg" copy for an SVG picture
// (made on the first request). Errors: "invalid sha256: <name>", the I/O text when the copies'
// folder cannot be made, "svg copy: <error>".
std::expected<std::string, std::string> blob_path(const Path& vault, const Path& caches, std::string_view sha256);

// Copies the attachment out under a readable name and answers the copy's path; a copy of the same
// length already there is answered as it is. The copy has mode 0644 whatever the blob's mode, so
// it is never executable. Errors: the refusal for bytes of an encrypted note, "invalid sha256:
// <name>", "blob <sha256>: <error>", "mkdir export: <error>", "copying <target>: <error>".
std::expected<std::string, std::string> blob_export(const Path& vault, const Path& caches, std::string_view sha256,
                                                    const std::optional<std::string>& name);

// A file name for an export copy: bidirectional controls dropped; "/", ":", "\" and control
// characters made "_"; white space trimmed, leading dots and trailing dots and spaces removed;
// cut to 255 bytes on a character boundary with the extension kept; the first 16 characters of
// `sha256` when nothing is left. `name` must be valid UTF-8.
std::string safe_export_name(const std::optional<std::string>& name, std::string_view sha256);

}  // namespace orvik
