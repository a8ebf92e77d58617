// Unpacking an update archive (a gzip-compressed tar archive of one top-level folder, the bundle)
// into a folder that becomes the new bundle.
//
// The first path component of every entry is dropped, so the top folder's contents land in the
// folder itself. Files, folders, symbolic links and hard links are written with their permission
// bits (set-id bits dropped) and modification times, never owners, ACLs or extended attributes.
// Nothing may land outside the folder: after the first component is dropped every path and every
// hard-link target must be relative and free of ".." components, no entry is written through a
// symbolic link, and device nodes, FIFOs and sockets are refused. A refusal or failure answers
// "failed to unpack `<entry>` into `<folder>`: <reason>" and leaves what was written for the caller
// to remove.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik::updater {

// gzip failures: "invalid gzip header" (no gzip magic), "corrupt gzip stream does not have a
// matching checksum" (the trailer's CRC or length differs), "corrupt deflate stream".
std::expected<void, std::string> unpack_update_archive(std::string_view gzip_bytes, const std::filesystem::path& folder);

}  // namespace orvik::updater
