// Adding an attachment: the bytes (or a file on this computer) meant for one note are stored under
// their SHA-256 name where that note keeps its attachments, and the attachment's record is
// answered for the page to put into the note. Nothing here touches a note file.
//
// Where the bytes go:
//   - a note of an encrypted notebook (`secure_nb` given): sealed into that notebook;
//   - an unlocked locked note (`locked`): held in memory only (memory_blobs.hpp) until the note is
//     saved and sealed with its attachments;
//   - any other note: the vault's blob store (blobs.hpp), written once, held against purges.
//
// The blob write lock is taken only while a hold is registered and the final file looked for; the
// copy and rename happen outside it, which is safe because the final name is the content's hash
// and comes into being only by a rename. Thread-safe; run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vault/image.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The largest attachment: exactly this many bytes are accepted, one more is refused.
inline constexpr uint64_t MAX_ATTACHMENT_BYTES = 209715200;
// Leading bytes of a stored file read for its image type and size.
inline constexpr size_t SNIFF_HEAD_BYTES = 8388608;

// "File is <size in MiB, one decimal, shortest form> MB, the limit for one attachment is 200 MB".
std::string attachment_size_text(uint64_t size);

// The MIME type of a file name's extension (ASCII case ignored); "application/octet-stream" for
// none or an unknown one.
std::string mime_from_extension(std::string_view name);

// The note an attachment is meant for, as the page describes it.
struct BlobTarget {
  std::optional<std::string> note;       // id of the target note
  bool locked = false;                   // the note is a locked note, unlocked in the editor
  std::optional<std::string> secure_nb;  // id of the encrypted notebook holding the note
};

// Refuses an attachment bound for the wrong place: a note of an open encrypted notebook unless
// `secure_nb` names that notebook; a locked note (its note.json has a "locked" object) without
// `locked` or `secure_nb`; and `locked` without a locked note to go with it, since bytes held in
// memory for a note that is never sealed would vanish at exit while the saved note names them.
// Error: "the attachment does not belong where the note is stored; nothing was written".
std::expected<void, std::string> check_blob_target(const Path& vault, const BlobTarget& target);

// The record of a stored attachment, as the page writes it into the note.
struct StoredAttachment {
  std::string sha256;
  std::string md5;
  uint64_t size = 0;
  std::optional<ImageSize> dimensions;
  std::optional<std::string> mime;
  std::optional<std::string> name;  // only for a file
};

// The body of `blob_put`: the size limit, the target check, then storing. `mime` is answered
// whenever it is not empty, else the sniffed image type, else nothing.
std::expected<StoredAttachment, std::string> put_blob_bytes(const Path& vault, std::string_view bytes,
                                                            const std::optional<std::string>& mime,
                                                            const BlobTarget& target);

struct BlobFileRequest {
  Path path;
  std::optional<std::string> mime;
  std::optional<std::string> name;
  bool temp = false;  // `path` is a temporary copy that may be removed when it lies in the caches folder
  BlobTarget target;
  // Test seam: runs after the file was hashed and before it is copied into the blob store.
  std::function<void()> before_copy;
};

// The body of `blob_put_path`: the target check, then the file is stored (streamed through both
// digests for the blob store, read whole for the other targets), named, typed and measured. With
// `temp`, the source file is removed afterwards (success or failure) when its canonical path lies
// inside the canonical caches folder, and then its folder when that became empty; after a failed
// target check only the file goes.
std::expected<StoredAttachment, std::string> put_blob_file(const Path& vault, const Path& caches,
                                                           const BlobFileRequest& request);

// Places `source` into the blob store as `final_path`: copied to `temp_path` while hashing,
// flushed, checked against `expected_size` and `expected_sha256` ("file changed while copying"),
// renamed into place and reported to the changed-path journal. On failure the temporary file is
// removed and the error of the failing step answered.
std::expected<void, std::string> copy_into_blob_store(const Path& source, const Path& temp_path, uint64_t expected_size,
                                                      std::string_view expected_sha256, const Path& final_path);

}  // namespace orvik
