#include "vault/note_record.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "util/clock.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "vault/atomic_write.hpp"
#include "vault/folder_checks.hpp"
#include "vault/image.hpp"
#include "vault/journal.hpp"
#include "vault/new_folders.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

constexpr int64_t kMaxSlotAttempts = 100000;
constexpr size_t kChunk = 65536;

std::atomic<bool> g_links_unsupported{false};

std::optional<std::string> file_md5_hex(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  char buf[kChunk];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Equal representation and value, or else equal as 64-bit floating point. The second covers the
// first, so 1 equals 1.0 and two large integers that round to the same double count as equal.
bool numbers_equal(const Json& a, const Json& b) { return a.get<double>() == b.get<double>(); }

bool values_equal(const Json& a, const Json& b, bool ignore_updated) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!values_equal(a[i], b[i], false)) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    auto counted = [&](const Json& o) {
      size_t n = o.size();
      if (ignore_updated && o.contains("updated")) --n;
      return n;
    };
    if (counted(a) != counted(b)) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (ignore_updated && it.key() == "updated") continue;
      auto other = b.find(it.key());
      if (other == b.end() || !values_equal(*it, *other, false)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

void set_history_links_unsupported_for_testing(bool unsupported) { g_links_unsupported.store(unsupported); }

Json new_note_record(std::string_view notebook_id) {
  int64_t now = now_ms();
  Json note = Json::object();
  note["format"] = "t4vlen-note";
  note["v"] = 1;
  note["id"] = new_uuid_v4();
  note["title"] = "";
  note["notebook"] = std::string(notebook_id);
  note["tags"] = Json::array();
  note["created"] = now;
  note["updated"] = now;
  note["deletedAt"] = nullptr;
  note["source"] = Json{{"url", nullptr}, {"application", nullptr}, {"kind", "manual"}};
  note["doc"] = Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}}})}};
  note["resources"] = Json::array();
  note["evernote"] = nullptr;
  return note;
}

std::optional<std::pair<uint32_t, uint32_t>> stored_image_size(const Path& vault, std::string_view sha) {
  auto path = blob_file_path(vault, sha);
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string header(kChunk, '\0');
  size_t got = 0;
  while (got < header.size()) {
    ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  header.resize(got);
  auto size = image_dimensions(header);
  if (!size) return std::nullopt;
  return std::pair{size->width, size->height};
}

void fill_resource_meta(const Path& vault, Json& note) {
  if (!note.is_object()) return;
  auto resources = note.find("resources");
  if (resources == note.end() || !resources->is_array() || resources->empty()) return;
  for (Json& r : *resources) {
    if (!r.is_object()) continue;
    auto sha_it = r.find("sha256");
    if (sha_it == r.end() || !sha_it->is_string()) continue;
    std::string sha = sha_it->get<std::string>();

    auto md5 = r.find("md5");
    if (md5 == r.end() || !md5->is_string() || md5->get_ref<const std::string&>().empty()) {
      if (auto path = blob_file_path(vault, sha))
        if (auto digest = file_md5_hex(*path)) r["md5"] = *digest;
    }

    auto absent = [&](const char* key) {
      auto it = r.find(key);
      return it == r.end() || it->is_null();
    };
    bool size_missing = absent("width") || absent("height");
    bool look = false;
    auto mime = r.find("mime");
    if (mime != r.end() && mime->is_string()) {
      const auto& m = mime->get_ref<const std::string&>();
      look = m.size() >= 6 && size_missing && m.starts_with("image/");
    } else {
      look = size_missing;
    }
    if (!look) continue;
    if (auto size = stored_image_size(vault, sha)) {
      r["width"] = size->first;
      r["height"] = size->second;
    }
  }
}

namespace {

enum class LiveLink { Linked, Taken, NotMade };

// Links `live_file` to `slot` when the file holds exactly `bytes`. The open file is the one read
// and linked, so a file renamed over `live_file` meanwhile is never taken for it.
LiveLink link_live_file(const Path& live_file, const Path& slot, std::string_view bytes) {
  int fd = ::open(live_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return LiveLink::NotMade;
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes.size();
  std::string held;
  if (same) {
    held.resize(bytes.size());
    size_t got = 0;
    while (got < held.size()) {
      ssize_t n = ::pread(fd, held.data() + got, held.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    same = got == held.size() && held == bytes;
  }
  LiveLink out = LiveLink::NotMade;
  if (same) {
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, by_fd.c_str(), AT_FDCWD, slot.c_str(), AT_SYMLINK_FOLLOW) == 0)
      out = LiveLink::Linked;
    else if (errno == EEXIST)
      out = LiveLink::Taken;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<int64_t, std::string> write_history_slot(const Path& folder, int64_t n, std::string_view bytes,
                                                       const Path* live_file, std::vector<Path>* flush_later) {
  if (auto real = check_real_folder(folder); !real) return std::unexpected(real.error());
  // A history folder made here is flushed into the note's folder with the first slot, so that the
  // slot does not vanish with its new folder in a crash.
  auto made = create_folders_noting_new(folder);
  if (!made) return std::unexpected("mkdir " + folder.string() + ": " + io_error_text(made.error()));

  // A slot in place: journaled, then its folder flushed, and a history folder made here flushed
  // into the note's folder.
  auto slot_made = [&](int64_t k) -> std::expected<int64_t, std::string> {
    journal_changed_path(folder / (std::to_string(k) + ".json"));
    if (flush_later) {
      flush_later->push_back(folder);
      for (const Path& made_folder : *made)
        if (made_folder.has_parent_path() && made_folder.parent_path() != made_folder)
          flush_later->push_back(made_folder.parent_path());
      return k;
    }
    if (auto flushed = fsync_dir(folder); !flushed)
      return std::unexpected("syncing " + folder.string() + ": " + flushed.error());
    if (auto flushed = flush_new_folders(*made); !flushed)
      return std::unexpected("syncing " + folder.parent_path().string() + ": " + flushed.error());
    return k;
  };

  int64_t k = n;
  for (int64_t attempt = 0; attempt < kMaxSlotAttempts; ++attempt) {
    Path slot = folder / (std::to_string(k) + ".json");
    // The errno, not a text: "not there" must be told from every other failure without a second
    // look that could race with another writer.
    auto existing = read_file_raw(slot);
    bool taken = existing.has_value();
    if (existing && *existing == bytes) return k;
    if (!existing) {
      struct stat st{};
      const bool present = ::lstat(slot.c_str(), &st) == 0;
      const int lstat_err = errno;
      // The folder itself cannot be searched: no slot of it could be told free.
      if (!present && lstat_err != ENOENT) return std::unexpected("reading " + slot.string() + ": " + io_error_text(lstat_err));
      // A file that appeared since the read is looked at again; a slot that is there but does
      // not read (a folder in its place, a link to nothing, no permission) is never overwritten
      // nor taken as equal: the search moves past it.
      if (present && existing.error() == ENOENT && !S_ISLNK(st.st_mode)) continue;
      taken = present;
    }
    if (taken) {
      // The highest number has no successor; with no free slot left the search ends.
      if (k == std::numeric_limits<int64_t>::max()) break;
      ++k;
      continue;
    }

    if (!slot.has_parent_path()) return std::unexpected(std::string("path has no parent folder"));
    if (!slot.has_filename()) return std::unexpected(std::string("path has no file name"));
    const LiveLink live = live_file && !g_links_unsupported.load() ? link_live_file(*live_file, slot, bytes)
                                                                   : LiveLink::NotMade;
    if (live == LiveLink::Taken) continue;  // taken meanwhile: compare its bytes on the next pass
    if (live == LiveLink::Linked) return slot_made(k);
    Path tmp = slot.parent_path() / temp_file_name(slot.filename());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("writing " + tmp.string() + ": " + io_error_text(errno));
    if (int err = write_flush_close(fd, bytes)) {
      ::unlink(tmp.c_str());
      return std::unexpected("writing " + tmp.string() + ": " + io_error_text(err));
    }

    // A hard link never replaces an existing name, so a slot another writer took meanwhile is
    // never overwritten.
    int link_err = 0;
    if (g_links_unsupported.load())
      link_err = EPERM;
    else if (::link(tmp.c_str(), slot.c_str()) != 0)
      link_err = errno;
    ::unlink(tmp.c_str());
    if (link_err == EEXIST) continue;  // taken meanwhile: compare its bytes on the next pass
    if (link_err != 0) {
      // No hard links here: exclusive creation gives the same guarantee.
      int sfd = ::open(slot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (sfd < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected("writing " + slot.string() + ": " + io_error_text(errno));
      }
      if (int err = write_flush_close(sfd, bytes))
        return std::unexpected("writing " + slot.string() + ": " + io_error_text(err));
    }

    return slot_made(k);
  }
  return std::unexpected("no free history slot after " + std::to_string(n) + " in " + folder.string());
}

std::expected<int64_t, std::string> snapshot_to_history(const Path& vault, std::string_view note_id, int64_t n,
                                                        std::string_view bytes, const Path* live_file,
                                                        std::vector<Path>* flush_later) {
  auto dir = note_dir(vault, note_id);
  if (!dir) return std::unexpected(dir.error());
  return write_history_slot(*dir / "history", n, bytes, live_file, flush_later);
}

int64_t file_mtime_ms(const Path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Truncated toward zero, so a time before 1970 is the negative of its truncated distance.
  int64_t sec = st.st_mtim.tv_sec, nsec = st.st_mtim.tv_nsec;
  int64_t ms = sec * 1000 + nsec / 1000000;
  if (sec < 0 && nsec % 1000000 != 0) ++ms;
  return ms;
}

bool json_equal_except_updated(const Json& a, const Json& b, bool ignore_updated) {
  return values_equal(a, b, ignore_updated);
}

uint64_t count_notes_on_disk(const Path& vault) {
  namespace fs = std::filesystem;
  uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator shards(vault / "notes", ec);
  if (ec) return 0;
  for (fs::directory_iterator end; shards != end; shards.increment(ec)) {
    if (ec) break;
    const Path shard = shards->path();
    std::error_code sec;
    fs::directory_iterator notes(shard, sec);
    if (sec) continue;
    for (; notes != end; notes.increment(sec)) {
      if (sec) break;
      std::string name = notes->path().filename().string();
      if (!is_record_id(name)) continue;
      struct stat st{};
      Path file = shard / name / "note.json";
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++count;
    }
  }
  return count;
}

}  // namespace orvik
