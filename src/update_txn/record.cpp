/*
 * Keeps one open transaction record on disk and puts aside what the file held before a new record
 * replaces it. start_update_txn reads the current file through update_txn_file and parse_txn,
 * copies damaged bytes or archives a valid record, and only then writes the new one. The record
 * and the history are both written through replace_file, and their entries are both checked by
 * txn_from_value, so the two files follow the same field rules. Nothing is held in memory between
 * calls: the files are the whole state.
 */
#include "update_txn/record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Serves error texts and also the paths stored in the record, which have to be text that JSON can
// hold.
std::string record_path_text(const Path& path) { return utf8_lossy(path.string()); }

// A clock before the epoch gives 0; otherwise the rest is cut off, so 1999 ms gives 1.
int64_t whole_seconds(const Clock& clock) {
  int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : ms / 1000;
}

// Both accepted forms are first brought into `fields`, in the order of kKeys, and then share the
// same checks. Keys of an object that are not listed are ignored. The pointers lead into `value`,
// which must outlive them.
std::expected<Txn, std::string> txn_from_value(const Json& value) {
  static constexpr std::string_view kKeys[] = {"id", "kind", "from_version", "to_version", "app_path", "backup_path",
                                               "started"};
  std::vector<const Json*> fields(7, nullptr);
  if (value.is_object()) {
    for (size_t i = 0; i < 7; ++i) fields[i] = json_member(value, std::string(kKeys[i]).c_str());
    for (size_t i = 0; i < 7; ++i) {
      // Only an object may leave out `backup_path`; its slot then stays null and means "no
      // backup". An array must have all seven places filled.
      if (!fields[i] && kKeys[i] != "backup_path") return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    }
  } else if (value.is_array()) {
    if (value.size() != 7) return std::unexpected(fmt::format("invalid length {}, expected 7 values", value.size()));
    for (size_t i = 0; i < 7; ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(std::string("invalid type: expected an update transaction record"));
  }
  Txn txn;
  // The order must match the first five entries of kKeys, since the same index picks the value,
  // its target and the name in the error. A new field also changes the count 7 and the fixed
  // indexes 5 and 6 below.
  std::string* texts[] = {&txn.id, &txn.kind, &txn.from_version, &txn.to_version, &txn.app_path};
  for (size_t i = 0; i < 5; ++i) {
    auto text = read_strict_text(*fields[i]);
    if (!text) return std::unexpected(fmt::format("{}: {}", kKeys[i], text.error()));
    *texts[i] = std::move(*text);
  }
  if (fields[5]) {
    auto backup = read_strict_opt_text(*fields[5]);
    if (!backup) return std::unexpected(fmt::format("backup_path: {}", backup.error()));
    txn.backup_path = std::move(*backup);
  }
  auto started = read_strict_i64(*fields[6]);
  if (!started) return std::unexpected(fmt::format("started: {}", started.error()));
  txn.started = *started;
  return txn;
}

// Writes `bytes` to `tmp` (created or truncated), flushes it and renames it over `target`, then
// flushes the folder so that the rename itself survives a crash.
std::expected<void, std::string> replace_file(const Path& tmp, const Path& target, std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", record_path_text(tmp), io_error_text(errno)));
  int err = write_all_fd(fd, bytes);
  // Flushing before the rename matters: otherwise a crash could leave the final name on a file
  // whose content never reached the disk. `errno` is saved before close can change it.
  if (err == 0 && full_flush(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("{}: {}", record_path_text(tmp), io_error_text(err)));
  // `tmp` lies in the same folder as the target, so the rename swaps the file in one step and a
  // reader finds either the old content or the new, never half of it.
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(fmt::format("{}: {}", record_path_text(target), io_error_text(errno)));
  // A bare file name has an empty parent path, which cannot be opened, so the current folder
  // stands in.
  const Path parent = target.has_parent_path() ? target.parent_path() : Path(".");
  // A failure here is not reported, because the new content is already in place under its final
  // name.
  if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)full_flush(dir);
    ::close(dir);
  }
  return {};
}

// A missing history starts as an empty list. A damaged one is copied aside and begun again. Any
// other read error stops the archiving, so that a history which exists but cannot be read is not
// replaced.
std::expected<void, std::string> archive_superseded(const Path& folder, const Txn& superseded, const Clock& clock) {
  const Path history_path = folder / kTxnHistoryFileName;
  std::vector<Txn> history;
  auto raw = read_file_raw(history_path);
  if (!raw) {
    if (raw.error() != ENOENT) return std::unexpected(fmt::format("{}: {}", record_path_text(history_path), io_error_text(raw.error())));
  } else {
    bool whole = false;
    if (!std::string_view(*raw).starts_with(kBom)) {
      auto value = parse_json_text(*raw);
      auto duplicates = find_duplicate_keys_in_elements(*raw);
      // The parsed value does not show that a key was given twice, so the raw text is searched as
      // well; a search that fails counts as damage too.
      whole = value && value->is_array() && duplicates && duplicates->empty();
      if (whole) {
        for (const auto& entry : *value) {
          auto txn = txn_from_value(entry);
          if (!txn) {
            // One bad entry makes the whole file damaged. The entries already read are cleared
            // below, and the copy put aside still holds them all.
            whole = false;
            break;
          }
          history.push_back(std::move(*txn));
        }
      }
    }
    if (!whole) {
      auto kept = preserve_damaged_record(folder, "update-txn-history", *raw, clock);
      if (!kept) return std::unexpected(kept.error());
      history.clear();
    }
  }
  // A record can come here twice, when it was archived but writing its successor failed. Removing
  // the same id first keeps one entry per transaction, placed last as the newest. With 20 other
  // entries the list reaches 21, and the loop below drops the oldest.
  std::erase_if(history, [&](const Txn& t) { return t.id == superseded.id; });
  history.push_back(superseded);
  while (history.size() > kTxnHistoryLimit) history.erase(history.begin());
  OrderedJson list = OrderedJson::array();
  for (const Txn& txn : history) list.push_back(txn_json(txn));
  // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
  // handler would throw.
  const std::string text = list.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  const Path tmp = folder / (std::string(kTxnHistoryFileName) + ".tmp");
  return replace_file(tmp, history_path, text);
}

}  // namespace

bool is_valid_txn_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Plain ranges do not depend on the locale. An id such as "../x" fails at its first character.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::expected<Txn, std::string> parse_txn(std::string_view text) {
  // The mark is refused here, ahead of the parser, so the result does not depend on how the parser
  // treats it.
  if (text.starts_with(kBom)) return std::unexpected(std::string("expected value at line 1 column 1"));
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(value.error());
  // Needs the raw text, since a repeated key leaves no trace in the parsed value.
  auto duplicates = find_duplicate_keys(text, "");
  if (!duplicates) return std::unexpected(std::string("the record does not parse"));
  if (auto first = duplicates->find(0); first != duplicates->end())
    return std::unexpected(fmt::format("duplicate field `{}`", first->second));
  return txn_from_value(*value);
}

std::string render_txn(const Txn& txn) { return txn_json(txn).dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

OrderedJson txn_json(const Txn& txn) {
  OrderedJson out = OrderedJson::object();
  out["id"] = txn.id;
  out["kind"] = txn.kind;
  out["from_version"] = txn.from_version;
  out["to_version"] = txn.to_version;
  out["app_path"] = txn.app_path;
  // Written as null and not left out, so the file has the same seven keys in each case.
  out["backup_path"] = txn.backup_path ? OrderedJson(*txn.backup_path) : OrderedJson(nullptr);
  out["started"] = txn.started;
  return out;
}

// Only ENOENT counts as Missing. Every other read error is Unreadable, which lets start_update_txn
// refuse to begin instead of replacing a record it could not see.
TxnFileState update_txn_file(const Path& folder) {
  const Path path = folder / kTxnFileName;
  TxnFileState state;
  auto raw = read_file_raw(path);
  if (!raw) {
    if (raw.error() == ENOENT) return state;
    state.kind = TxnFileState::Kind::Unreadable;
    state.error = fmt::format("{}: {}", record_path_text(path), io_error_text(raw.error()));
    return state;
  }
  auto txn = parse_txn(*raw);
  if (!txn) {
    state.kind = TxnFileState::Kind::Damaged;
    // The original bytes are handed on for preserve_damaged_record; the parser's error is dropped.
    state.bytes = std::move(*raw);
    return state;
  }
  state.kind = TxnFileState::Kind::Found;
  state.txn = std::move(*txn);
  return state;
}

std::expected<void, std::string> write_update_txn(const Path& folder, const Txn& txn) {
  const Path tmp = folder / (std::string(kTxnFileName) + ".tmp");
  return replace_file(tmp, folder / kTxnFileName, render_txn(txn));
}

std::expected<void, std::string> remove_update_txn(const Path& folder) {
  const Path path = folder / kTxnFileName;
  if (::unlink(path.c_str()) != 0) return std::unexpected(fmt::format("{}: {}", record_path_text(path), io_error_text(errno)));
  return {};
}

std::expected<Txn, std::string> start_update_txn(const Path& folder, std::string_view id, std::string_view kind,
                                                 std::string_view from_version, std::string_view to_version,
                                                 const Path& app_path, const std::optional<Path>& backup_path,
                                                 const Clock& clock) {
  // Checked before anything on disk is touched, as the id later becomes part of the
  // acknowledgement file's name.
  if (!is_valid_txn_id(id)) return std::unexpected(fmt::format("invalid transaction id {}", quoted_text(id)));
  Txn txn;
  txn.id = std::string(id);
  txn.kind = std::string(kind);
  txn.from_version = std::string(from_version);
  txn.to_version = std::string(to_version);
  txn.app_path = record_path_text(app_path);
  if (backup_path) txn.backup_path = record_path_text(*backup_path);
  txn.started = whole_seconds(clock);

  // Whatever the file holds must be put aside before the write at the end. Each failure in the
  // switch returns early and leaves `update-txn.json` as it was.
  TxnFileState current = update_txn_file(folder);
  switch (current.kind) {
    case TxnFileState::Kind::Unreadable:
      return std::unexpected(fmt::format("cannot read the update record, the update does not start: {}", current.error));
    case TxnFileState::Kind::Damaged:
      if (auto kept = preserve_damaged_record(folder, "update-txn", current.bytes, clock); !kept)
        return std::unexpected(fmt::format("the damaged update record could not be preserved: {}", kept.error()));
      break;
    case TxnFileState::Kind::Found:
      if (auto archived = archive_superseded(folder, current.txn, clock); !archived)
        return std::unexpected(fmt::format("the unconfirmed transaction {} could not be archived: {}", current.txn.id,
                                           archived.error()));
      break;
    case TxnFileState::Kind::Missing:
      break;
  }
  // If this fails after archiving, the old record may be in both files; the next start archives it
  // again, and archive_superseded drops the double.
  if (auto written = write_update_txn(folder, txn); !written) return std::unexpected(written.error());
  return txn;
}

std::expected<Path, std::string> preserve_damaged_record(const Path& folder, std::string_view stem,
                                                         std::string_view bytes, const Clock& clock) {
  int64_t stamp = clock.now_ms();
  if (stamp < 0) stamp = 0;
  // The first try has no counter. If "update-txn.damaged-1700000000000.json" is taken, the next is
  // "update-txn.damaged-1700000000000-1.json", and so on up to -999.
  for (int n = 0; n <= 999; ++n) {
    const std::string name = n == 0 ? fmt::format("{}.damaged-{}.json", stem, stamp)
                                    : fmt::format("{}.damaged-{}-{}.json", stem, stamp, n);
    const Path path = folder / name;
    // O_EXCL makes the test for a free name and the creation one step, so an earlier copy is not
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a taken name is worth another try; errors such as a missing folder would meet the
      // next name as well.
      if (errno == EEXIST) continue;
      return std::unexpected(fmt::format("{}: {}", record_path_text(path), io_error_text(errno)));
    }
    int err = write_all_fd(fd, bytes);
    if (err == 0 && full_flush(fd) != 0) err = errno;
    ::close(fd);
    if (err != 0) return std::unexpected(fmt::format("{}: {}", record_path_text(path), io_error_text(err)));
    return path;
  }
  return std::unexpected(fmt::format("no free name for the damaged copy of {} in {}", stem, record_path_text(folder)));
}

// Does not check the id: pass one that is_valid_txn_id accepts, since a "/" in it would lead into
// another folder.
Path ack_file_path(const Path& folder, std::string_view id) { return folder / fmt::format("update-txn-{}.ack", id); }

void prune_ack_files(const Path& folder, const std::optional<std::string>& keep_id) {
  std::optional<Path> keep;
  // Built from the same `folder` as the paths the iterator gives, so the comparison of whole paths
  // below can match.
  if (keep_id) keep = ack_file_path(folder, *keep_id);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened ends the call quietly.
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const Path path = it->path();
    const std::string name = utf8_lossy(path.filename().string());
    // Both ends are tested because "update-txn-history.json" shares the beginning;
    // "update-txn.json" already fails at the dash.
    if (name.size() <= 10 || !name.starts_with("update-txn-") || !name.ends_with(".ack")) continue;
    if (keep && path == *keep) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

// The error carries no path, unlike the others here, so the caller has to add it.
std::expected<void, std::string> write_empty_file(const Path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  ::close(fd);
  return {};
}

}  // namespace orvik
