#include "merge/tidy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "merge/conflict_copies.hpp"
#include "merge/twins.hpp"
#include "notelock/notebook_lock.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"
#include "vault/journal.hpp"
#include "vault/key_entries.hpp"
#include "vault/meta_records.hpp"
#include "vault/records.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr RecordKind kFoldedKinds[] = {RecordKind::Notebooks, RecordKind::Tags, RecordKind::Searches,
                                       RecordKind::Favorites, RecordKind::Settings};

// The stem of the Telegram settings record, `settings/telegram.json`.
constexpr std::string_view kTelegram = "telegram";

// How many "<name>.<n>" the keeping folder is searched for a free name before giving up.
constexpr int kMaxKeepNames = 100000;

// The folder that holds the vault's index file; empty when the session names none.
Path data_dir_of(const VaultSession& session) { return session.index_path.parent_path(); }

// Removes a copy from the vault. Only a removal that happened is announced: a copy another pass
// removed first is not reported twice.
void fold_copy(const Path& copy) {
  if (::unlink(copy.c_str()) != 0) return;
  journal_changed_path(copy);
  diag_line("[twins] conflict copy " + copy.string() + " folded");
}

void fold_notebook_copy(const Path& vault, const FolderCopy& copy) {
  auto main = meta_record_path(vault, RecordKind::Notebooks, copy.stem);
  std::error_code ec;
  if (!main || !std::filesystem::is_regular_file(*main, ec)) {
    fold_copy(copy.path);
    return;
  }
  // Gathers keys kept only in copies (this one included) or in vault.json; the rewrite below puts
  // them into both places before the copy, which may be their last holder, goes.
  NotebookLockState state = load_notebook_record(vault, copy.stem);
  if (!state.lock && state.retired.empty()) {
    fold_copy(copy.path);
    return;
  }
  if (rewrite_notebook_lock(vault, copy.stem, state.lock, state.retired)) fold_copy(copy.path);
}

// "receiverAt" as it counts: an integer in the signed 64-bit range, anything else 0.
int64_t receiver_at(const Json& record) {
  const Json* at = json_member(record, "receiverAt");
  if (!at) return 0;
  return json_int64(*at).value_or(0);
}

bool member_differs(const Json& a, const Json& b, const char* key) {
  const Json* x = json_member(a, key);
  const Json* y = json_member(b, key);
  if (!x || !y) return x != y;
  return !json_equal_strict(*x, *y);
}

// Merges a Telegram settings copy into the main record when it holds a newer receiver. Answers
// whether the copy may go on to be kept on the device and removed.
bool merge_telegram_copy(const Path& vault, const Json& copy) {
  auto main_path = meta_record_path(vault, RecordKind::Settings, kTelegram);
  if (!main_path) return false;
  auto main = read_json_file(*main_path);
  // "settings/telegram.json is not readable": the copy stays until the main record can be read.
  if (!main || !main->is_object()) return false;

  if (member_differs(*main, copy, "token") || member_differs(*main, copy, "chat")) return true;
  const std::string* receiver = json_string_member(copy, "receiver");
  if (!receiver || receiver->empty()) return true;

  const std::string* main_receiver = json_string_member(*main, "receiver");
  const int64_t copy_at = receiver_at(copy);
  const int64_t main_at = receiver_at(*main);
  const bool newer = !main_receiver || main_receiver->empty() || copy_at > main_at ||
                     (copy_at == main_at && *receiver > *main_receiver);
  if (!newer) return true;

  (*main)["receiver"] = *receiver;
  (*main)["receiverAt"] = copy_at;
  // The record writer names the file after "id": without it the receiver would go to a new file
  // beside telegram.json while the copy that held it is removed.
  (*main)["id"] = std::string(kTelegram);
  return create_meta_record(vault, RecordKind::Settings, std::move(*main)).has_value();
}

void fold_settings_copy(const Path& vault, const Path& data_dir, const FolderCopy& copy) {
  if (copy.stem != kTelegram) {
    fold_copy(copy.path);
    return;
  }
  // A copy that cannot be read cannot be merged, but what it holds is still kept on the device.
  auto parsed = read_json_file(copy.path);
  if (parsed && parsed->is_object() && !merge_telegram_copy(vault, *parsed)) return;
  if (keep_copy_on_device(data_dir, copy.path)) fold_copy(copy.path);
}

// Opens (creating it 0700 when missing) one level of the keeping folder and sets it to 0700.
std::expected<void, std::string> make_private_dir(const Path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("create " + folder.string() + ": " + io_error_text(errno));
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected("chmod " + folder.string() + ": " + io_error_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> keep_copy_on_device(const Path& data_dir, const Path& copy) {
  auto bytes = read_file_bytes(copy);
  if (!bytes) return std::unexpected("read " + copy.string() + ": " + bytes.error());
  if (data_dir.empty()) return std::unexpected("no data directory");

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("create " + data_dir.string() + ": " + io_error_text(ec));
  const Path outer = data_dir / "conflict-copies";
  const Path folder = outer / "settings";
  if (auto made = make_private_dir(outer); !made) return made;
  if (auto made = make_private_dir(folder); !made) return made;

  const std::string name = copy.filename().string();
  if (!utf8_valid(name)) return std::unexpected("bad conflict copy name");

  for (int n = 0; n < kMaxKeepNames; ++n) {
    const Path target = folder / (n == 0 ? name : name + "." + std::to_string(n));
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected("writing " + target.string() + ": " + io_error_text(errno));
      // Owner-only from the temporary file's first byte: the copy may hold the bot's token.
      if (auto written = write_file_atomic(target, *bytes, {.mode = 0600, .create_folders = false}); !written)
        return written;
      diag_line("[twins] conflict copy " + name + " kept on this device");
      return {};
    }
    if (S_ISREG(st.st_mode)) {
      auto there = read_file_bytes(target);
      if (there && *there == *bytes) return {};
    }
  }
  return std::unexpected("writing " + (folder / name).string() + ": no free name");
}

std::expected<void, std::string> rewrite_notebook_lock(const Path& vault, std::string_view notebook_id,
                                                       const std::optional<Json>& lock,
                                                       const std::vector<Json>& retired) {
  auto path = meta_record_path(vault, RecordKind::Notebooks, notebook_id);
  if (!path) return std::unexpected(path.error());
  auto record = read_json_file(*path);
  if (!record) return std::unexpected("notebook not found");
  if (!record->is_object()) return std::unexpected("notebook must be an object");

  Json retired_array = Json::array();
  for (const Json& entry : retired) retired_array.push_back(entry);
  if (lock) {
    (*record)["lock"] = *lock;
  } else {
    record->erase("lock");
  }
  if (retired.empty()) {
    record->erase("lockRetired");
  } else {
    (*record)["lockRetired"] = retired_array;
  }
  if (auto written = write_json_file(*path, *record); !written) return written;

  std::lock_guard guard(vault_json_lock());
  const Path vault_json = vault / "vault.json";
  auto doc = read_json_file(vault_json);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("vault.json must be an object");
  Json& locks = (*doc)["notebookLocks"];
  if (!locks.is_object()) locks = Json::object();
  locks[std::string(notebook_id)] = Json{{"lock", lock ? *lock : Json(nullptr)}, {"lockRetired", retired_array}};
  return write_json_file(vault_json, *doc);
}

void fold_conflict_copies(VaultSession& session) {
  const Path& vault = session.vault_root;
  const Path data_dir = data_dir_of(session);
  for (RecordKind kind : kFoldedKinds) {
    std::error_code ec;
    std::filesystem::directory_iterator listing(vault / record_kind_folder(kind), ec);
    if (ec) continue;
    // Listed whole first: treating a copy writes into the same folder, which would disturb an open
    // listing.
    std::vector<FolderCopy> copies;
    auto lazy = folder_conflict_copies(std::move(listing));
    while (auto copy = lazy.next()) copies.push_back(std::move(*copy));

    for (const auto& copy : copies) {
      switch (kind) {
        case RecordKind::Notebooks:
          fold_notebook_copy(vault, copy);
          break;
        case RecordKind::Settings:
          fold_settings_copy(vault, data_dir, copy);
          break;
        default:
          // Tags, saved searches and favorites: the main record wins.
          fold_copy(copy.path);
          break;
      }
    }
  }
}

void run_twins_pass(VaultSession& session) {
  fold_conflict_copies(session);
  merge_twins(session);
}

}  // namespace orvik
