/*
 * Puts the running bundle into the Applications folder, or clears the download mark from one
 * already there. Both start from a fresh probe and refuse with "ERR:same" unless `location_kind`
 * names their case. `move_to_applications` opens an update transaction, copies the checked source
 * into a private staging folder beside the destination, checks and unmarks the copy, and only then
 * renames it into place, setting an existing bundle aside first. Guard objects clean up the record
 * and the temporary folders on early returns. `move_relaunch_args` turns the result into the
 * arguments for the restart.
 */
#include "app_location/move.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "update_txn/record.hpp"
#include "update_txn/update_log.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

// Only a name that is already taken uses up a try; other errors end the search at once.
constexpr int kTempDirAttempts = 65536;
constexpr size_t kQuarantineNotes = 10;

std::string move_path_text(const Path& path) { return utf8_lossy(path.native()); }

bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::string();
  size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Bytes 0 to 247 spread evenly over the 62 characters: 61 gives '9', 62 starts again at 'A', 247
// gives '9' again. A byte from 248 up is drawn again.
char random_name_char() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    uint8_t byte = 0;
    random_bytes(&byte, 1);
    // 248 = 4 * 62: bytes above it would favour the first letters.
    if (byte < 248) return kChars[byte % kChars.size()];
  }
}

// The move's transaction: deleted when the move fails unless the failure says the previous copy
// waits in the backup folder.
class TxnGuard {
 public:
  explicit TxnGuard(Path folder) : folder_(std::move(folder)) {}
  ~TxnGuard() {
    // The outcome is dropped because a destructor has no caller to report it to.
    if (armed_) (void)remove_update_txn(folder_);
  }
  void release() { armed_ = false; }

 private:
  Path folder_;
  bool armed_ = true;
};

std::string existing_error(const Path& dest, const std::error_code& ec) {
  return fmt::format("{}: {}", move_path_text(dest), io_error_text(ec));
}

// A folder that fails the privacy check is deleted on return, because `made` still owns it. On
// success the ownership passes to the caller, whose object deletes the folder unless told to keep
// it.
std::expected<PlacementTempDir, std::string> private_temp_dir(const Path& parent, std::string_view prefix,
                                                              std::string_view what) {
  auto made = make_applications_temp_dir(parent, prefix);
  if (!made) {
    if (made.error().permission) return std::unexpected(std::string("ERR:permission"));
    return std::unexpected(fmt::format("{}: {}", what, made.error().text));
  }
  if (!is_private_dir(made->path())) return std::unexpected(std::string("ERR:unsafe"));
  return std::move(*made);
}

// Exit code 0 is success whatever the tool printed. Otherwise its error text is searched for known
// phrases, permission before space, to give the short codes; text that matches none is passed on
// trimmed after "ditto: ".
std::expected<void, std::string> copy_bundle(BundleCopyTool& copier, const Path& from, const Path& to) {
  CopyToolOutcome outcome = copier.copy(from, to);
  if (outcome.start_error) return std::unexpected("ditto: " + *outcome.start_error);
  if (outcome.exit_code == 0) return {};
  if (outcome.err.find("Permission denied") != std::string::npos ||
      outcome.err.find("Operation not permitted") != std::string::npos)
    return std::unexpected(std::string("ERR:permission"));
  if (outcome.err.find("No space") != std::string::npos) return std::unexpected(std::string("ERR:space"));
  return std::unexpected("ditto: " + trimmed(utf8_lossy(outcome.err)));
}

}  // namespace

PlacementSystem system_placement() {
  PlacementSystem system;
  system.probe = app_location_info;
  system.mark = &system_download_mark();
  system.trust = &system_bundle_trust();
  system.images = &system_disk_images();
  system.copier = &system_copy_tool();
  system.applications = &system_applications_folder();
  // The error comes back as a value, not as an exception, because the move must be able to react
  // to a failed rename by putting the old bundle back.
  system.rename = [](const Path& from, const Path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  };
  return system;
}

OrderedJson move_result_json(const MoveResult& result) {
  auto text_or_null = [](const std::optional<Path>& p) { return p ? OrderedJson(move_path_text(*p)) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  out["dest"] = move_path_text(result.dest);
  out["kept"] = result.kept ? OrderedJson(*result.kept) : OrderedJson(nullptr);
  // True when the source lay on a disk image; the move only records the image and detaches nothing
  // itself.
  out["detachedImage"] = result.disk_image.has_value();
  out["backup"] = text_or_null(result.backup);
  out["notes"] = result.notes;
  return out;
}

RelaunchArgs move_relaunch_args(const MoveResult& result, const Path& data_folder) {
  RelaunchArgs args;
  args.bundle = result.dest;
  args.previous = result.backup;
  args.log_file = data_folder / kUpdateLogName;
  // Only a replacement has both a backup and a transaction id. A plain install leaves these three
  // fields unset, as it has no record to delete, no confirmation to wait for and no backup folder
  // to tidy.
  if (result.backup && result.txn_id) {
    args.delete_after = data_folder / kTxnFileName;
    args.confirmation = ack_file_path(data_folder, *result.txn_id);
    args.remove_if_empty = result.backup_folder;
  }
  return args;
}

// The signature comes first, so a bundle failing both checks reports "ERR:signature". A Gatekeeper
// refusal carries the system's text after its code.
std::expected<void, std::string> check_bundle_trust(const Path& bundle, BundleTrust& trust) {
  if (!trust.verify_code_signature(bundle)) return std::unexpected(std::string("ERR:signature"));
  auto status = trust.gatekeeper_status(bundle);
  if (!status) return std::unexpected("ERR:gatekeeper:" + status.error());
  return {};
}

std::expected<MoveResult, std::string> move_to_applications(const Path& data_folder, std::string_view version,
                                                            const PlacementSystem& system) {
  const std::string same = "ERR:same";
  auto probe = system.probe();
  if (!probe) return std::unexpected(same);
  const AppLocation location = location_kind(*probe);
  if (location.kind != "move") return std::unexpected(same);

  std::error_code ec;
  Path source = probe->bundle_path;
  // The original is preferred to the translocated copy, but it may be gone by now; then the
  // running bundle itself is copied.
  if (probe->original_path) {
    struct stat st{};
    if (::stat(probe->original_path->c_str(), &st) == 0) source = *probe->original_path;
  }

  MoveResult result;
  {
    // Takes the first component below /Volumes as the mount: /Volumes/Disk/X.app gives
    // /Volumes/Disk. A source elsewhere, or a volume that is no disk image, leaves `disk_image`
    // empty.
    auto part = source.begin();
    if (part != source.end() && *part == "/" && ++part != source.end() && *part == "Volumes" &&
        ++part != source.end()) {
      const Path mount = Path("/Volumes") / *part;
      if (system.images->is_disk_image(mount)) result.disk_image = mount;
    }
  }

  const Path name = source.filename();
  // The name is appended to the Applications folder, so one that is empty or a dot component would
  // make the destination that folder itself or its parent.
  if (name.empty() || name == "." || name == "..") return std::unexpected(same);
  const Path applications = system.applications->path();
  const Path dest = applications / name;
  result.dest = dest;

  const std::string id = uuid_simple(uuid_v4_bytes());
  auto started = start_update_txn(data_folder, id, "move", version, version, dest, std::nullopt);
  if (!started) return std::unexpected(started.error());
  // Made only after the start succeeded, so a failed start deletes no record. From here each
  // return drops the record unless `release` was called.
  TxnGuard txn(data_folder);

  bool replacing = false;
  // The link itself is examined, not its target: a symbolic link at the destination is refused as
  // "ERR:unsafe", like a plain file. A missing destination is the plain install, whether or not it
  // is also reported as an error.
  const auto dest_status = std::filesystem::symlink_status(dest, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(existing_error(dest, ec));
  if (!ec && dest_status.type() != std::filesystem::file_type::not_found) {
    if (dest_status.type() != std::filesystem::file_type::directory) return std::unexpected(std::string("ERR:unsafe"));
    std::error_code dest_ec, source_ec;
    const Path real_dest = std::filesystem::canonical(dest, dest_ec);
    const Path real_source = std::filesystem::canonical(source, source_ec);
    // Stops the bundle from being moved onto itself through another spelling or a link. When
    // neither path resolves they cannot be told apart, which counts as the same; when only one
    // fails, the move goes on.
    if ((dest_ec && source_ec) || (!dest_ec && !source_ec && real_dest == real_source)) return std::unexpected(same);
    const auto existing_version = read_info_plist_key(dest, "CFBundleShortVersionString");
    const auto source_version = read_info_plist_key(source, "CFBundleShortVersionString");
    // Only a strictly newer installed copy is kept: 1.10 stays when the source is 1.9, while equal
    // versions are replaced. If either version cannot be read, the copy is replaced too. The kept
    // bundle must pass the signature check before it is reported as the one to use.
    if (existing_version && source_version && is_newer_version(*existing_version, *source_version)) {
      if (!system.trust->verify_code_signature(dest)) return std::unexpected(std::string("ERR:signature"));
      result.kept = "newer";
      return result;  // the guard deletes the record: nothing was replaced
    }
    replacing = true;
  }

  if (auto trusted = check_bundle_trust(source, *system.trust); !trusted) return std::unexpected(trusted.error());

  // Staging lies inside the Applications folder so that the later step is a rename within one
  // folder tree, not a second copy: a rename cannot cross file systems.
  auto staging = private_temp_dir(applications, ".ORVIK-new-", "staging");
  if (!staging) return std::unexpected(staging.error());
  const Path staged = staging->path() / name;
  if (auto copied = copy_bundle(*system.copier, source, staged); !copied) return std::unexpected(copied.error());
  // The check of the source says nothing about what arrived, so the copy is verified on its own
  // before it can replace anything.
  if (!system.trust->verify_code_signature(staged)) return std::unexpected(std::string("ERR:signature"));
  // The mark goes while the copy is still in staging, so a copy that keeps it never reaches the
  // destination. Failures on inner files become notes; only a mark left on the bundle folder
  // itself stops the move.
  const QuarantineClearing clearing = clear_quarantine(staged, *system.mark);
  result.notes = quarantine_failure_notes(staged, clearing.failures);
  if (has_quarantine(staged, *system.mark)) return std::unexpected(std::string("ERR:quarantine"));

  std::optional<PlacementTempDir> backup_dir;
  if (!replacing) {
    if (auto failed = system.rename(staged, dest))
      return std::unexpected(fmt::format("install: {}", io_error_text(failed)));
  } else {
    auto made = private_temp_dir(applications, ".ORVIK-old-", "backup");
    if (!made) return std::unexpected(made.error());
    backup_dir = std::move(*made);
    const Path backup = backup_dir->path() / name;
    // When this rename fails the old bundle is still in place, and the empty backup folder is
    // deleted by its owner on return.
    if (auto failed = system.rename(dest, backup)) {
      if (is_permission(failed)) return std::unexpected(std::string("ERR:permission"));
      return std::unexpected(fmt::format("replace: {}", io_error_text(failed)));
    }
    if (auto e1 = system.rename(staged, dest)) {
      // Between the two renames there is no bundle at the destination, so a failed install first
      // tries to put the old one back. If that fails too, the backup folder holds the only
      // installed copy: it is kept, and so is the record.
      if (auto e2 = system.rename(backup, dest)) {
        backup_dir->keep();
        txn.release();
        // A code the page takes apart (the backup path up to the first "|"), shown in its own words.
        std::string code =
            fmt::format("ERR:rollback:{}|{}|{}", move_path_text(backup), io_error_text(e1), io_error_text(e2));
        return std::unexpected(code);
      }
      return std::unexpected(fmt::format("replace: {}", io_error_text(e1)));
    }
    // Must come before the function returns, or the destructor would delete the old bundle that
    // the restart is given as `previous`.
    backup_dir->keep();
    result.backup = backup;
    result.backup_folder = backup_dir->path();
  }

  // The bundle has been renamed out, so a leftover folder does no harm to the install and is only
  // noted.
  if (auto failed = staging->remove()) result.notes.push_back("staging directory not removed: " + *failed);

  if (replacing) {
    Txn record = *started;
    record.app_path = move_path_text(dest);
    // The record names the folder around the backup, not the bundle in it; `result.backup` has the
    // bundle's own path.
    record.backup_path = move_path_text(*result.backup_folder);
    if (auto written = write_update_txn(data_folder, record); !written) return std::unexpected(written.error());
    // The record must outlive this call: `move_relaunch_args` passes its file on as
    // `delete_after`, together with the confirmation path built from the same id.
    txn.release();
    result.txn_id = id;
  }
  // Without a replacement the guard deletes the record.
  return result;
}

OrderedJson translocation_fix_json(const TranslocationFix& fix) {
  OrderedJson out = OrderedJson::object();
  out["originalPath"] = move_path_text(fix.original_path);
  out["removed"] = fix.removed;
  out["spctl"] = fix.spctl;
  out["notes"] = fix.notes;
  return out;
}

std::expected<TranslocationFix, std::string> fix_translocation(const PlacementSystem& system) {
  const std::string same = "ERR:same";
  auto probe = system.probe();
  if (!probe) return std::unexpected(same);
  const AppLocation location = location_kind(*probe);
  if (location.kind != "unquarantine" || !probe->original_path) return std::unexpected(same);
  const Path original = *probe->original_path;
  // Trust is settled while the mark is still on, so a bundle that fails the checks keeps it.
  if (auto trusted = check_bundle_trust(original, *system.trust); !trusted) return std::unexpected(trusted.error());
  const QuarantineClearing clearing = clear_quarantine(original, *system.mark);
  TranslocationFix fix;
  fix.original_path = original;
  fix.removed = clearing.removed;
  fix.notes = quarantine_failure_notes(original, clearing.failures);
  // Looks at the bundle folder only, as the move does. Marks left on inner files stay visible in
  // `notes` without failing the fix.
  if (has_quarantine(original, *system.mark)) {
    std::string joined;
    for (const auto& note : fix.notes) joined += (joined.empty() ? "" : "; ") + note;
    return std::unexpected("ERR:quarantine " + joined);
  }
  auto status = system.trust->gatekeeper_status(original);
  // The mark is already gone, so a refusal at this point is reported in the text and not as an
  // error.
  fix.spctl = status ? *status : "after clearing: " + status.error();
  return fix;
}

// Never fails: a piece that is not wholly a number, or is too large, counts as 0. "1.x.3" gives 1,
// 0, 3, and an empty text gives the single piece 0. The text is cut at the first dash, so
// "1.2.0-beta.3" gives the pieces 1, 2, 0 and the pre-release number 3.
AppVersion parse_app_version(std::string_view text) {
  const std::string whole = trimmed(text);
  std::string_view rest = whole;
  AppVersion version;
  const size_t dash = rest.find('-');
  std::string_view main = rest.substr(0, dash);
  for (;;) {
    const size_t dot = main.find('.');
    std::string_view piece = main.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    uint64_t value = 0;
    auto [end, err] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || err != std::errc() || end != piece.data() + piece.size()) value = 0;
    version.pieces.push_back(value);
    if (dot == std::string_view::npos) break;
    main.remove_prefix(dot + 1);
  }
  if (dash != std::string_view::npos) {
    std::string digits;
    // Digits are joined across dots and letters: "beta.1.2" becomes 12, and "beta" alone becomes
    // 0.
    for (char c : rest.substr(dash + 1))
      if (c >= '0' && c <= '9') digits += c;
    uint64_t value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    version.pre_release = (digits.empty() || err != std::errc()) ? 0 : value;
    (void)end;
  }
  return version;
}

// Pieces are compared as numbers from the left, so 1.10 is newer than 1.9. Missing pieces count as
// 0, which makes 1.2 and 1.2.0 equal up to here; the pre-release number decides only between equal
// pieces.
bool is_newer_version(std::string_view a, std::string_view b) {
  const AppVersion va = parse_app_version(a);
  const AppVersion vb = parse_app_version(b);
  const size_t n = std::max(va.pieces.size(), vb.pieces.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < va.pieces.size() ? va.pieces[i] : 0;
    const uint64_t y = i < vb.pieces.size() ? vb.pieces[i] : 0;
    if (x != y) return x > y;
  }
  return va.pre_release > vb.pre_release;
}

PlacementTempDir::PlacementTempDir(PlacementTempDir&& other) noexcept
    : path_(std::move(other.path_)), kept_(other.kept_) {
  // A moved-from path has no guaranteed content. Clearing it marks the object as owning nothing,
  // so its destructor cannot delete the folder the new owner holds.
  other.path_.clear();
}

PlacementTempDir& PlacementTempDir::operator=(PlacementTempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far loses its owner here, so it is deleted first unless it was kept.
    if (!path_.empty() && !kept_) (void)remove();
    path_ = std::move(other.path_);
    kept_ = other.kept_;
    other.path_.clear();
  }
  return *this;
}

PlacementTempDir::~PlacementTempDir() {
  if (!path_.empty() && !kept_) (void)remove();
}

std::optional<std::string> PlacementTempDir::remove() {
  if (path_.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // Cleared even after a failure: the destructor does not try again, and a second call reports no
  // error.
  path_.clear();
  if (ec) return io_error_text(ec);
  return std::nullopt;
}

// `mkdir` creates the folder or fails if the name exists, so a folder made by someone else is
// never adopted. Mode 0700 closes it to other users from the start.
std::expected<PlacementTempDir, TempDirError> make_applications_temp_dir(const Path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += random_name_char();
    const Path path = parent / name;
    if (::mkdir(path.c_str(), 0700) == 0) return PlacementTempDir(path);
    const int err = errno;
    if (err == EEXIST || err == EADDRINUSE) continue;
    return std::unexpected(TempDirError{err == EACCES || err == EPERM, io_error_text(err)});
  }
  return std::unexpected(TempDirError{false, std::string(kTooManyTempFiles)});
}

// Checks the entry itself, so a link to a folder fails. It must belong to the effective user and
// be writable by neither group nor others: mode 0755 passes, 0775 does not.
bool is_private_dir(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks the tree with its own stack and carries on after errors, so one stubborn file does not
// leave the rest marked. `removed` counts the entries that had a mark; one folder can add two
// failures, for its mark and for its listing.
QuarantineClearing clear_quarantine(const Path& root, DownloadMark& mark) {
  QuarantineClearing clearing;
  std::vector<Path> stack{root};
  while (!stack.empty()) {
    Path path = std::move(stack.back());
    stack.pop_back();
    auto removed = mark.remove(path);
    if (!removed) clearing.failures.push_back({path, removed.error()});
    else if (*removed) ++clearing.removed;
    struct stat st{};
    // Only real folders are entered. Links are not followed, which keeps the walk inside the
    // bundle and free of loops.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    std::filesystem::directory_iterator entries(path, ec);
    if (ec) {
      clearing.failures.push_back({path, ec.value()});
      continue;
    }
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      stack.push_back(it->path());
    }
    // A listing that breaks off is recorded here; the entries found before the error are still on
    // the stack and get handled.
    if (ec) clearing.failures.push_back({path, ec.value()});
  }
  return clearing;
}

std::vector<std::string> quarantine_failure_notes(const Path& root, const std::vector<QuarantineFailure>& failures) {
  std::vector<std::string> notes;
  for (const auto& failure : failures) {
    // Caps the list at ten notes, so a large bundle on which each file fails does not flood the
    // answer.
    if (notes.size() == kQuarantineNotes) break;
    notes.push_back(fmt::format("quarantine not cleared on {} (errno {}), under {}", move_path_text(failure.path),
                                failure.err, move_path_text(root)));
  }
  return notes;
}

// Keys and values are siblings in the list, so the value is the next element after the matching
// key, past any text or comments between them. The first match decides: if its value is not a
// string the answer is empty, with no further search. A file that does not load as XML has no
// value either.
std::optional<std::string> read_info_plist_key(const Path& bundle, std::string_view key) {
  pugi::xml_document doc;
  const Path file = bundle / "Contents" / "Info.plist";
  // Resolving no entities and reading no external files: the list is data from the bundle.
  if (!doc.load_file(file.c_str(), pugi::parse_default & ~pugi::parse_doctype)) return std::nullopt;
  const pugi::xml_node dict = doc.child("plist").child("dict");
  for (pugi::xml_node node = dict.first_child(); node; node = node.next_sibling()) {
    if (std::string_view(node.name()) != "key" || std::string_view(node.child_value()) != key) continue;
    pugi::xml_node value = node.next_sibling();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    if (!value || std::string_view(value.name()) != "string") return std::nullopt;
    return trimmed(value.text().get());
  }
  return std::nullopt;
}

}  // namespace orvik
