// Bringing one file from the sync server into the vault: fetch, open when the server is end-to-end
// encrypted, check attachments against their content-derived names, write beside the target as a
// temporary file and install it, keeping a local version that changed meanwhile as a conflict copy.
// `vault.json` is never overwritten: its install merges the server's copy with the local one
// (sync/vault_json_merge.hpp).
//
// Every transfer uses this one operation; callers run it in parallel on the engine's pool, the
// operation itself is sequential. The vault key slot is only read, counters change under the
// counters mutex, and every install holds the process-wide note write lock, so an install never
// interleaves with a note save or another install. A temporary file is never left behind by a
// failed step.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/paths.hpp"
#include "sync/protocol.hpp"
#include "sync/transfer_pool.hpp"
#include "util/sqlite.hpp"

namespace orvik {

struct SyncEngine;

// An expected stamp that matches no file: any existing local file counts as changed.
inline constexpr SyncFileStamp kNeverMatchingStamp{-1, -1};

// What the caller last recorded of the local file's content: its plaintext hash and its stamp.
struct KnownContent {
  std::string hash;
  SyncFileStamp stamp;
};

// A completed download.
struct DownloadDone {
  std::string server_hash;                // hex SHA-256 of the bytes exactly as the server sent them
  std::string local_path;                 // vault-relative
  std::optional<std::string> plain_hash;  // hex SHA-256 of the opened content of a sealed file
  int64_t mtime = 0;                      // the local file's stamp afterwards; 0 when unreadable
  int64_t size = 0;
  bool conflict_copy = false;  // the previous local version was kept as a conflict copy
  bool written = false;        // the local file was replaced (false: it already held this content)
  bool not_applied = false;    // the server's version was refused; the local one goes up again
  // With not_applied: the server's note.json is an older version of the changed local file (its
  // exact bytes are in the note's history), which stays and goes up with the server's digest as
  // its base.
  bool older = false;
  // Only this is set for a download left to a DownloadStaging: its index there.
  std::optional<size_t> staged;
  friend bool operator==(const DownloadDone&, const DownloadDone&) = default;
};

struct DownloadOutcome {
  enum class Kind { NotOnServer, Failed, Done };
  Kind kind = Kind::NotOnServer;
  SyncError error;    // Failed
  DownloadDone done;  // Done
};

// Downloads `server_path` to `local_path` (nothing: the server path, or for an attachment of an
// encrypted server "blobs/<2>/<plaintext hash>"). With a vault key the whole file is held in memory
// and opened; a sealed file that does not open, a plain file outside the move to encryption and a
// file sealed twice are refused (not applied, one line each, `plaintextSkipped` + 1). Without a
// key the body is streamed to the temporary file in 64 KiB chunks under a running SHA-256, and a
// sealed body fails Locked "the server sent an encrypted file and this device has no vault key".
// `expected` is the stamp the caller last recorded (see install_download); `known` lets a file
// whose recorded plaintext hash equals the content stay untouched. A note.json changed here since
// `expected` is not replaced by a version its history already holds byte for byte: that version
// was replaced here or on another device, so it is older than the local one (not applied, older),
// whatever the sync database says (an upload the server took just before this device stopped
// leaves the database a version behind). `announced_size` is the size
// the journal or the catalog gave for the server's file: a body longer than that (or, without
// one, longer than kMaxServerFileBytes) is cut there and fails Local "download <server path>: the
// server sent more than <n> bytes", nothing installed.
//
// With `staging`, a download that would be installed is left there instead, written but neither
// flushed nor installed (Done with only `staged` set), for the caller to flush and install with
// the others of its page (DownloadStaging).
class DownloadStaging;
DownloadOutcome download_file(SyncEngine& engine, std::string_view server_path,
                              const std::optional<std::string>& local_path,
                              const std::optional<SyncFileStamp>& expected, const std::optional<KnownContent>& known,
                              std::optional<int64_t> announced_size = std::nullopt,
                              DownloadStaging* staging = nullptr);

// A download written beside its target, to be flushed and installed.
struct StagedDownload {
  std::filesystem::path temp;
  std::filesystem::path local;
  std::string local_path;  // vault-relative
  std::optional<SyncFileStamp> expected;
  std::string server_hash;
  std::optional<std::string> plain_hash;
  std::vector<std::filesystem::path> new_folders;  // made for it, not yet flushed into the folders above
};

// The downloads of a page, flushed together and then installed: a download flushed on its own
// costs the file system a commit of its own, and most of a page's downloads share one this way.
// Every file and every new folder is still on the device before anything is installed in it, as
// with a single download. add() is safe from the transfer threads; flush() and install() (or
// install_all(), once) run on one thread after them. Temporary files never installed are removed
// with the staging.
class DownloadStaging {
 public:
  DownloadStaging() = default;
  DownloadStaging(const DownloadStaging&) = delete;
  DownloadStaging& operator=(const DownloadStaging&) = delete;
  ~DownloadStaging();

  size_t add(StagedDownload download);
  size_t size() const;
  // Flushes every staged file and the folder above each new folder, side by side: on threads of
  // `pool` when it is free, else on threads of its own.
  void flush(TransferPool* pool = nullptr);
  // After flush(): installs download `index` (install_download) and answers what download_file
  // answers without staging; a failed flush fails Local "fsync <temp>: <error>" or "syncing
  // <folder>: <error>", its temporary file removed.
  DownloadOutcome install(size_t index, std::string_view device_label);
  // After flush(): installs every download as install() does, side by side, under one hold of the
  // note write lock; the outcomes in the order the downloads were added.
  std::vector<DownloadOutcome> install_all(std::string_view device_label);

 private:
  struct Item {
    StagedDownload download;
    std::string error;  // of its flush
  };
  DownloadOutcome install_item(Item& item, std::string_view device_label);  // under both locks
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  bool flushed_ = false;
};

// The most bytes a download of a file announced with `size` may bring: the size itself when one
// was announced (a journal entry without one reads as 0, so 0 counts as none), else the largest
// file a vault holds.
size_t download_limit(std::optional<int64_t> announced_size);

// Writes `bytes` to a new temporary file "<name>.tmp-<12 hex>" beside `target` (created
// exclusively, flushed, closed), creating the folder. Answers its path. Errors (Local): "mkdir
// <folder>: <error>", "path has no parent folder", "writing <temporary file>: <error>".
std::expected<std::filesystem::path, SyncError> write_temp_file(const std::filesystem::path& target,
                                                                std::string_view bytes);

// The local file after an install: its stamp (0 and 0 when unreadable) and whether a conflict copy
// was made.
struct InstallResult {
  int64_t mtime = 0;
  int64_t size = 0;
  bool conflict_copy = false;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

// Moves the temporary file `temp` onto `local` (the absolute file of the vault-relative `path`)
// under the note write lock. The local file counts as changed unless it is missing and no stamp was
// expected, or it exists with exactly the expected stamp; a changed file whose path admits a copy is
// first kept as a conflict copy (recorded in the changed-path journal) unless both sides parse as
// JSON equal apart from the top-level "updated". When the copy cannot be made the temporary file is
// removed and the install fails Local "keeping <local> as a conflict copy: <error>", the local
// file untouched. The installed file is reported to folder sweeps, not to the journal.
// "vault.json" is merged instead (install_vault_json). Other errors: Local "rename <local>: <error>"
// (temporary file removed, previous file in place).
std::expected<InstallResult, SyncError> install_download(std::string_view path, const std::filesystem::path& temp,
                                                         const std::filesystem::path& local,
                                                         const std::optional<SyncFileStamp>& expected,
                                                         std::string_view device_label);

// The server paths of local attachment paths: without a key each path is its own; with one
// "blobs/<2>/<server name>" of the name `blobmap` gives for the file name, a path without a row
// being left out with "[sync] <path>: no server name known for this attachment yet". The caller
// holds the engine's database mutex.
std::vector<std::pair<std::string, std::string>> blob_server_paths(const std::vector<std::string>& local_paths,
                                                                   bool has_key, SqliteConnection& db);

}  // namespace orvik
