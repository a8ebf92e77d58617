#include "sync/download_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "sync/client.hpp"
#include "sync/conflict_copy.hpp"
#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "sync/vault_json_merge.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "util/parallel.hpp"
#include "vault/atomic_write.hpp"
#include "vault/journal.hpp"
#include "vault/new_folders.hpp"
#include "vault/note_record.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSealedProbeBytes = 5;

bool is_sealed(std::string_view bytes) {
  return bytes.size() >= kSealedProbeBytes && bytes.starts_with(crypto::kSealedMagic);
}

DownloadOutcome failed_download(SyncError error) {
  DownloadOutcome out;
  out.kind = DownloadOutcome::Kind::Failed;
  out.error = std::move(error);
  return out;
}

DownloadOutcome done(DownloadDone d) {
  DownloadOutcome out;
  out.kind = DownloadOutcome::Kind::Done;
  out.done = std::move(d);
  return out;
}

DownloadOutcome staged(size_t index) {
  DownloadDone d;
  d.staged = index;
  return done(std::move(d));
}

// A refused server version: one line, one count, and nothing recorded, so the local version goes
// up again.
DownloadOutcome not_applied(SyncEngine& engine, std::string line, std::string server_hash, std::string local_path) {
  diag_line("[sync] " + line);
  {
    std::lock_guard lock(engine.counters_mutex);
    engine.counters.plaintext_skipped += 1;
  }
  DownloadDone d;
  d.server_hash = std::move(server_hash);
  d.local_path = std::move(local_path);
  d.not_applied = true;
  return done(std::move(d));
}

int64_t now_utc_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

InstallResult stamp_result(const fs::path& local, bool conflict_copy) {
  InstallResult out;
  if (auto stamp = file_stamp(local)) {
    out.mtime = stamp->mtime;
    out.size = stamp->size;
  }
  out.conflict_copy = conflict_copy;
  return out;
}

// The folder of `target`, created with its parents. A folder made here (a pulled note's folder,
// the first attachment of a shard) is flushed into the folder above it before any file is installed
// in it: otherwise a crash could lose the new folder with every flushed file installed in it. At
// once, or with `unflushed`, later by the caller, the folders made being added there.
std::expected<fs::path, SyncError> make_parent(const fs::path& target, std::vector<fs::path>* unflushed) {
  if (!target.has_parent_path() || target.parent_path() == target)
    return std::unexpected(SyncError::local("path has no parent folder"));
  fs::path parent = target.parent_path();
  auto made = create_folders_noting_new(parent);
  if (!made)
    return std::unexpected(SyncError::local(fmt::format("mkdir {}: {}", parent.string(), io_error_text(made.error()))));
  if (unflushed) {
    unflushed->insert(unflushed->end(), made->begin(), made->end());
    return parent;
  }
  if (auto flushed = flush_new_folders(*made); !flushed)
    return std::unexpected(SyncError::local(fmt::format("syncing {}: {}", parent.parent_path().string(), flushed.error())));
  return parent;
}

// A new temporary file beside `target`, created exclusively (a clash of random names draws again).
struct OpenTemp {
  fs::path path;
  int fd = -1;
};
std::expected<OpenTemp, SyncError> create_temp_beside(const fs::path& target,
                                                     std::vector<fs::path>* unflushed = nullptr) {
  auto parent = make_parent(target, unflushed);
  if (!parent) return std::unexpected(parent.error());
  OpenTemp temp;
  for (int attempt = 0; attempt < 8 && temp.fd < 0; ++attempt) {
    temp.path = *parent / temp_file_name(target.filename());
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp.fd < 0 && errno != EEXIST) break;
  }
  if (temp.fd < 0)
    return std::unexpected(SyncError::local(fmt::format("writing {}: {}", temp.path.string(), io_error_text(errno))));
  return temp;
}

// `bytes` in a new temporary file beside `target`, closed: flushed, or with `unflushed` only handed
// to the device, the folders made for it added there for the caller to flush (make_parent).
std::expected<fs::path, SyncError> write_temp_beside(const fs::path& target, std::string_view bytes,
                                                     std::vector<fs::path>* unflushed) {
  auto temp = create_temp_beside(target, unflushed);
  if (!temp) return std::unexpected(temp.error());
  int err = 0;
  if (!unflushed) {
    err = write_flush_close(temp->fd, bytes);
  } else {
    err = write_all_fd(temp->fd, bytes);
    if (err == 0) start_writeback(temp->fd);
    if (::close(temp->fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    ::unlink(temp->path.c_str());
    return std::unexpected(SyncError::local(fmt::format("writing {}: {}", temp->path.string(), io_error_text(err))));
  }
  return temp->path;
}

// Whether both files parse as JSON values equal apart from the top-level "updated": then the local
// change is no change worth a copy.
bool same_apart_from_updated(const fs::path& local, const fs::path& temp) {
  auto a = read_json_value(local);
  if (!a) return false;
  auto b = read_json_value(temp);
  return b && json_equal_except_updated(*a, *b, true);
}

// Whether the local file counts as changed against the stamp the caller expected (as
// install_download decides it).
bool changed_since(const fs::path& local, const std::optional<SyncFileStamp>& expected) {
  const std::optional<SyncFileStamp> stamp = file_stamp(local);
  return stamp && !(expected && *expected == *stamp);
}

// Whether the history folder beside `note_file` holds a slot of exactly these bytes: `size` and
// SHA-256 `hash` (hex) of the content.
bool in_note_history(const fs::path& note_file, int64_t size, const std::string& hash) {
  std::error_code ec;
  fs::directory_iterator it(note_file.parent_path() / "history", ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path& slot = it->path();
    if (slot.extension() != ".json") continue;
    const auto stamp = file_stamp(slot);
    if (!stamp || stamp->size != size) continue;
    auto bytes = read_file_raw(slot);
    if (bytes && sha256_hex(*bytes) == hash) return true;
  }
  return false;
}

// A server version of a changed local note.json that its history holds: older than the local one.
bool older_than_local_note(const std::string& local_path, const fs::path& local,
                           const std::optional<SyncFileStamp>& expected, int64_t size, const std::string& hash) {
  return is_note_json_path(local_path) && changed_since(local, expected) && in_note_history(local, size, hash);
}

DownloadOutcome older_version(std::string server_hash, std::optional<std::string> plain_hash, std::string local_path) {
  diagf("[sync]", "{}: the server holds an older version of the local file, which stays and goes up", local_path);
  DownloadDone d;
  d.server_hash = std::move(server_hash);
  d.plain_hash = std::move(plain_hash);
  d.local_path = std::move(local_path);
  d.not_applied = true;
  d.older = true;
  return done(std::move(d));
}

// The streamed download of a device without a vault key.
DownloadOutcome download_streamed(SyncEngine& engine, std::string_view server_path, const std::string& local_path,
                                  const std::optional<SyncFileStamp>& expected, size_t limit,
                                  DownloadStaging* staging) {
  const fs::path local = engine.vault->vault_root / local_path;
  std::optional<OpenTemp> temp;
  std::vector<fs::path> new_folders;
  std::vector<fs::path>* unflushed = staging ? &new_folders : nullptr;
  Sha256Stream hash;
  std::string head;  // the first bytes, to tell a sealed body
  size_t received = 0;
  auto sink = [&](std::string_view chunk) -> std::expected<void, std::string> {
    if (chunk.size() > limit - received)
      return std::unexpected(fmt::format("download {}: the server sent more than {} bytes", server_path, limit));
    received += chunk.size();
    if (!temp) {
      auto made = create_temp_beside(local, unflushed);
      if (!made) return std::unexpected(made.error().text);
      temp = *made;
    }
    hash.update(chunk);
    if (head.size() < kSealedProbeBytes) head.append(chunk.substr(0, kSealedProbeBytes - head.size()));
    if (int err = write_all_fd(temp->fd, chunk))
      return std::unexpected(fmt::format("writing {}: {}", temp->path.string(), io_error_text(err)));
    return {};
  };
  auto discard = [&] {
    if (!temp) return;
    if (temp->fd >= 0) ::close(temp->fd);
    ::unlink(temp->path.c_str());
  };

  auto got = engine.client->server_get_file_streamed(server_path, sink);
  if (!got) {
    discard();
    return failed_download(got.error());
  }
  if (!*got) {
    discard();
    return DownloadOutcome{};
  }
  if (!temp) {  // an empty body
    auto made = create_temp_beside(local, unflushed);
    if (!made) return failed_download(made.error());
    temp = *made;
  }
  if (staging) {
    start_writeback(temp->fd);
  } else if (full_flush(temp->fd) != 0) {
    const int err = errno;
    discard();
    return failed_download(SyncError::local(fmt::format("fsync {}: {}", temp->path.string(), io_error_text(err))));
  }
  if (::close(temp->fd) != 0) {
    const int err = errno;
    temp->fd = -1;
    discard();
    return failed_download(SyncError::local(fmt::format("writing {}: {}", temp->path.string(), io_error_text(err))));
  }
  temp->fd = -1;

  const std::string server_hash = to_hex(hash.finish());
  if (local_path.starts_with("blobs/") && local_path.substr(local_path.rfind('/') + 1) != server_hash) {
    discard();
    return failed_download(SyncError::local(fmt::format("{}: content does not match its name", local_path)));
  }
  if (is_sealed(head)) {
    discard();
    return failed_download(SyncError::locked("the server sent an encrypted file and this device has no vault key"));
  }
  if (older_than_local_note(local_path, local, expected, static_cast<int64_t>(received), server_hash)) {
    discard();
    return older_version(server_hash, std::nullopt, local_path);
  }
  if (staging) return staged(staging->add({temp->path, local, local_path, expected, server_hash, std::nullopt,
                                           std::move(new_folders)}));
  auto installed = install_download(local_path, temp->path, local, expected, engine.device_label);
  if (!installed) return failed_download(installed.error());
  DownloadDone d;
  d.server_hash = server_hash;
  d.local_path = local_path;
  d.mtime = installed->mtime;
  d.size = installed->size;
  d.conflict_copy = installed->conflict_copy;
  d.written = true;
  return done(std::move(d));
}

// The download of a device holding the vault key: the whole file, opened in memory.
DownloadOutcome download_sealed(SyncEngine& engine, const SecureBytes& key, std::string_view server_path,
                                const std::optional<std::string>& given_path,
                                const std::optional<SyncFileStamp>& expected,
                                const std::optional<KnownContent>& known, size_t limit, DownloadStaging* staging) {
  auto fetched = engine.client->server_get_file(server_path, limit);
  if (!fetched) return failed_download(fetched.error());
  if (!*fetched) return DownloadOutcome{};
  const std::string& bytes = **fetched;
  const std::string server_hash = sha256_hex(bytes);
  const bool attachment = server_path.starts_with("blobs/");
  const std::string refused_path = given_path.value_or(std::string(server_path));

  std::optional<SecureBytes> opened;
  if (is_sealed(bytes)) {
    const std::string context = attachment ? std::string(crypto::labels::kSyncBlob) : std::string(server_path);
    auto plain = crypto::open_sealed(key, bytes, context);
    if (!plain) return not_applied(engine, plain.error(), server_hash, refused_path);
    if (!attachment && is_sealed(plain->view()))
      return not_applied(engine, fmt::format("{}: encrypted twice on the server, skipped", server_path), server_hash,
                         refused_path);
    opened = std::move(*plain);
  } else if (!engine.migration_running.load()) {
    return not_applied(engine, fmt::format("{}: unencrypted file on an encrypted server, skipped", server_path),
                       server_hash, refused_path);
  }

  const std::string_view content = opened ? opened->view() : std::string_view(bytes);
  const std::string content_hash = opened ? sha256_hex(content) : server_hash;
  std::string local_path;
  if (given_path) {
    local_path = *given_path;
    if (attachment && !local_path.ends_with(content_hash))
      return failed_download(SyncError::local(fmt::format("{}: the attachment from the server does not match its name", local_path)));
  } else {
    local_path = attachment_server_path(content_hash);
  }

  DownloadDone d;
  d.server_hash = server_hash;
  d.local_path = local_path;
  if (opened) d.plain_hash = content_hash;
  const fs::path local = engine.vault->vault_root / local_path;
  if (known && known->hash == content_hash) {
    d.mtime = known->stamp.mtime;
    d.size = known->stamp.size;
    return done(std::move(d));
  }
  if (attachment) {
    if (auto stamp = file_stamp(local)) {  // named by its content: already this content
      d.mtime = stamp->mtime;
      d.size = stamp->size;
      return done(std::move(d));
    }
  }
  if (older_than_local_note(local_path, local, expected, static_cast<int64_t>(content.size()), content_hash))
    return older_version(server_hash, d.plain_hash, local_path);
  if (staging) {
    std::vector<fs::path> new_folders;
    auto temp = write_temp_beside(local, content, &new_folders);
    if (!temp) return failed_download(temp.error());
    return staged(
        staging->add({*temp, local, local_path, expected, server_hash, d.plain_hash, std::move(new_folders)}));
  }
  auto temp = write_temp_file(local, content);
  if (!temp) return failed_download(temp.error());
  auto installed = install_download(local_path, *temp, local, expected, engine.device_label);
  if (!installed) return failed_download(installed.error());
  d.mtime = installed->mtime;
  d.size = installed->size;
  d.conflict_copy = installed->conflict_copy;
  d.written = true;
  return done(std::move(d));
}

}  // namespace

DownloadOutcome download_file(SyncEngine& engine, std::string_view server_path,
                              const std::optional<std::string>& local_path,
                              const std::optional<SyncFileStamp>& expected, const std::optional<KnownContent>& known,
                              std::optional<int64_t> announced_size, DownloadStaging* staging) {
  const size_t limit = download_limit(announced_size);
  if (SyncVaultKey key = current_vault_key(engine))
    return download_sealed(engine, *key, server_path, local_path, expected, known, limit, staging);
  return download_streamed(engine, server_path, local_path.value_or(std::string(server_path)), expected, limit,
                           staging);
}

size_t download_limit(std::optional<int64_t> announced_size) {
  if (announced_size && *announced_size > 0 && static_cast<uint64_t>(*announced_size) < kMaxServerFileBytes)
    return static_cast<size_t>(*announced_size);
  return kMaxServerFileBytes;
}

std::expected<fs::path, SyncError> write_temp_file(const fs::path& target, std::string_view bytes) {
  return write_temp_beside(target, bytes, nullptr);
}

namespace {

// install_download's work, under the note write lock its caller holds.
std::expected<InstallResult, SyncError> install_download_held(std::string_view path, const fs::path& temp,
                                                              const fs::path& local,
                                                              const std::optional<SyncFileStamp>& expected,
                                                              std::string_view device_label) {
  if (path == "vault.json") return install_vault_json(temp, local);

  const std::optional<SyncFileStamp> stamp = file_stamp(local);
  const bool changed = stamp ? !(expected && *expected == *stamp) : expected.has_value();
  bool copied = false;
  if (changed && stamp && conflict_copy_path(path, device_label, 0) && !same_apart_from_updated(local, temp)) {
    // The local version must survive: when it cannot be set aside, nothing is installed and the
    // file is tried again later.
    auto copy = keep_conflict_copy(local, path, device_label, now_utc_ms());
    if (!copy) {
      ::unlink(temp.c_str());
      return std::unexpected(
          SyncError::local(fmt::format("keeping {} as a conflict copy: {}", local.string(), copy.error())));
    }
    journal_changed_path(local.parent_path() / fs::path(*copy).filename());
    copied = true;
  }
  if (::rename(temp.c_str(), local.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(SyncError::local(fmt::format("rename {}: {}", local.string(), io_error_text(err))));
  }
  record_sweep_write(local);
  return stamp_result(local, copied);
}

}  // namespace

std::expected<InstallResult, SyncError> install_download(std::string_view path, const fs::path& temp,
                                                         const fs::path& local,
                                                         const std::optional<SyncFileStamp>& expected,
                                                         std::string_view device_label) {
  std::lock_guard write_lock(note_write_lock());
  return install_download_held(path, temp, local, expected, device_label);
}

size_t DownloadStaging::add(StagedDownload download) {
  std::lock_guard lock(mutex_);
  items_.push_back({std::move(download), {}});
  return items_.size() - 1;
}

size_t DownloadStaging::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// The flushes of a page's downloads that wait on the device together.
constexpr size_t kFlushesAtOnce = 64;

void DownloadStaging::flush(TransferPool* pool) {
  std::lock_guard lock(mutex_);
  // Each folder above a new one once, however many downloads went into it.
  std::map<fs::path, std::vector<fs::path>> above;  // folder to flush -> the new folders in it
  for (const Item& item : items_) {
    for (const fs::path& folder : item.download.new_folders) {
      fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
      if (parent != folder) above[std::move(parent)].push_back(folder);
    }
  }
  std::vector<std::pair<fs::path, std::vector<fs::path>>> folders(above.begin(), above.end());
  std::vector<std::string> folder_errors(folders.size());
  // The files' data was handed to the device as each was written; flushed side by side, most of
  // the flushes find their file already on the device and share one commit of the file system.
  const size_t jobs = items_.size() + folders.size();
  auto flush_one = [&](size_t k) {
    if (k >= items_.size()) {
      const size_t f = k - items_.size();
      if (auto flushed = fsync_dir(folders[f].first); !flushed) folder_errors[f] = flushed.error();
      return;
    }
    Item& item = items_[k];
    const int fd = ::open(item.download.temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || full_flush(fd) != 0)
      item.error = fmt::format("fsync {}: {}", item.download.temp.string(), io_error_text(errno));
    if (fd >= 0) ::close(fd);
  };
  // Each flush after that commit still waits for the device to write out its cache, and one such
  // write serves every flush that waits meanwhile: many waiting at once need few of them, where
  // one thread per core would queue for one after another.
  if (!run_on_transfer_threads(pool, kFlushesAtOnce, jobs, flush_one)) parallel_for(jobs, flush_one);
  // A new folder that may not last fails every download inside it, whichever of them made it.
  for (size_t f = 0; f < folders.size(); ++f) {
    if (folder_errors[f].empty()) continue;
    for (Item& item : items_) {
      if (!item.error.empty()) continue;
      for (const fs::path& folder : folders[f].second) {
        if (!path_is_within(item.download.local, folder)) continue;
        item.error = fmt::format("syncing {}: {}", folders[f].first.string(), folder_errors[f]);
        break;
      }
    }
  }
  flushed_ = true;
}

DownloadOutcome DownloadStaging::install(size_t index, std::string_view device_label) {
  std::lock_guard lock(mutex_);
  std::lock_guard write_lock(note_write_lock());
  return install_item(items_.at(index), device_label);
}

std::vector<DownloadOutcome> DownloadStaging::install_all(std::string_view device_label) {
  std::lock_guard lock(mutex_);
  std::vector<DownloadOutcome> outcomes(items_.size());
  // Each download has a path of its own, so the renames do not depend on one another; a note's
  // writer waits for the whole page's once, not between every two files.
  std::lock_guard write_lock(note_write_lock());
  parallel_for(items_.size(), [&](size_t k) { outcomes[k] = install_item(items_[k], device_label); });
  return outcomes;
}

DownloadOutcome DownloadStaging::install_item(Item& item, std::string_view device_label) {
  StagedDownload& download = item.download;
  if (!flushed_ && item.error.empty()) item.error = "the download was installed before its flush";
  if (!item.error.empty()) {
    ::unlink(download.temp.c_str());
    download.temp.clear();
    return failed_download(SyncError::local(item.error));
  }
  auto installed =
      install_download_held(download.local_path, download.temp, download.local, download.expected, device_label);
  download.temp.clear();  // renamed, or removed by the failed install
  if (!installed) return failed_download(installed.error());
  DownloadDone d;
  d.server_hash = download.server_hash;
  d.plain_hash = download.plain_hash;
  d.local_path = download.local_path;
  d.mtime = installed->mtime;
  d.size = installed->size;
  d.conflict_copy = installed->conflict_copy;
  d.written = true;
  return done(std::move(d));
}

DownloadStaging::~DownloadStaging() {
  for (const Item& item : items_)
    if (!item.download.temp.empty()) ::unlink(item.download.temp.c_str());
}

std::vector<std::pair<std::string, std::string>> blob_server_paths(const std::vector<std::string>& local_paths,
                                                                   bool has_key, SqliteConnection& db) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& path : local_paths) {
    if (!has_key) {
      out.emplace_back(path, path);
      continue;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    if (auto server = blobmap_server_for(db, name)) {
      out.emplace_back(path, attachment_server_path(*server));
    } else {
      diagf("[sync]", "{}: no server name known for this attachment yet", path);
    }
  }
  return out;
}

}  // namespace orvik
