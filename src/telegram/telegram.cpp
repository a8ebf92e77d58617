/*
 * Keeps the bot's settings in clipper.json and builds the status object from them and from two
 * process-wide states: the last error and the list of waiting messages, each behind its own mutex.
 * Error texts are masked on the way in, so whoever reads the last error gets masked text. The
 * status shows that error first and falls back to the waiting notice, which is checked against the
 * inbox folder at each call. Storing a different token or unlinking resets the pairing keys, while
 * storing the same token again keeps the pairing.
 */
#include "telegram/telegram.hpp"

#include <algorithm>
#include <mutex>
#include <regex>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "vault/records.hpp"

namespace orvik {
namespace {

constexpr std::string_view kWaitingNotice = "A message from Telegram is in the queue and is not a note yet";

struct LastError {
  std::mutex mutex;
  std::string text;
};

// Created on first use and never deleted, so the mutex and the text stay usable even while static
// objects are destroyed at exit. waiting() does the same.
LastError& last_error() {
  static LastError* error = new LastError;
  return *error;
}

// `reason` has a meaning only while `failed` is true: waiting_notice clears the flag and leaves
// the old text in place.
struct Waiting {
  std::mutex mutex;
  std::vector<std::string> keys;
  bool failed = false;
  std::string reason;
};

Waiting& waiting() {
  static Waiting* state = new Waiting;
  return *state;
}

// Keeps the keys some file of the inbox still stands for ("<…>-<key>.json").
std::string waiting_notice(const Path& data_dir) {
  Waiting& w = waiting();
  std::lock_guard lock(w.mutex);
  if (!w.keys.empty()) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(clipper_inbox_path(data_dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // The dash belongs to the compared tail, so a key cannot match the end of a longer one: key
    // "42" is kept by "1700-42.json" but not by "1700-142.json".
    std::erase_if(w.keys, [&names](const std::string& key) {
      const std::string tail = "-" + key + ".json";
      return std::none_of(names.begin(), names.end(), [&tail](const std::string& name) { return name.ends_with(tail); });
    });
  }
  // With the last key gone the failure is dropped too, so a message remembered later does not
  // start out with an old reason.
  if (w.keys.empty()) {
    w.failed = false;
    return "";
  }
  std::string notice(kWaitingNotice);
  if (w.failed) notice += ": " + w.reason;
  return notice;
}

std::string telegram_text_or_empty(const Json& settings, const char* key) {
  const std::string* text = json_string_member(settings, key);
  return text ? *text : std::string();
}

// The unsigned case comes first because is_number_integer is true for unsigned numbers as well,
// and a value above the int64_t range would not survive the signed read. Negative numbers count:
// -100 gives true, while 0, 5.0 and "5" give false.
bool is_nonzero_integer(const Json* value) {
  if (!value) return false;
  if (value->is_number_unsigned()) return value->get<uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<int64_t>() != 0;
  return false;
}

// Every failure on the way (no path, no readable record, no text under the key) counts as "no
// receiver named".
bool receiver_named(const Path& vault) {
  auto path = meta_record_path(vault, RecordKind::Settings, "telegram");
  if (!path) return false;
  auto record = read_json_file(*path);
  if (!record) return false;
  const std::string* receiver = json_string_member(*record, "receiver");
  return receiver && !receiver->empty();
}

// The keys a new token or an unlink starts afresh.
void reset_pairing(const Path& data_dir) {
  (void)write_clipper_setting(data_dir, "telegramChat", 0);
  (void)write_clipper_setting(data_dir, "telegramPairedHere", false);
  (void)write_clipper_setting(data_dir, "telegramLastPair", "");
  (void)write_clipper_setting(data_dir, "telegramOffset", 0);
  (void)write_clipper_setting(data_dir, "telegramReceiverSeen", nullptr);
}

}  // namespace

// The path rule takes the whole segment whatever its length: "/bot123456:AB/getMe" becomes
// "/bot<hidden>/getMe", although "AB" is too short for the token rule. The second pass then
// catches tokens quoted outside an address.
std::string mask_telegram_secrets(std::string_view text) {
  static const std::regex bot_path(R"(/bot[^/\s"'<>)]+)");
  static const std::regex token(R"([0-9]{6,}:[A-Za-z0-9_-]{30,})");
  std::string masked = std::regex_replace(std::string(text), bot_path, "/bot<hidden>");
  return std::regex_replace(masked, token, "<hidden>");
}

// Masking runs before the lock is taken, so the regex work does not hold up readers.
void set_telegram_error(std::string_view text) {
  std::string masked = mask_telegram_secrets(text);
  LastError& error = last_error();
  std::lock_guard lock(error.mutex);
  error.text = std::move(masked);
}

std::string telegram_error() {
  LastError& error = last_error();
  std::lock_guard lock(error.mutex);
  return error.text;
}

void remember_waiting_telegram_message(std::string key) {
  Waiting& w = waiting();
  std::lock_guard lock(w.mutex);
  if (std::find(w.keys.begin(), w.keys.end(), key) == w.keys.end()) w.keys.push_back(std::move(key));
}

// Only nullopt clears the failure; an empty text still sets it.
void set_telegram_waiting_failure(std::optional<std::string> reason) {
  Waiting& w = waiting();
  std::lock_guard lock(w.mutex);
  w.failed = reason.has_value();
  w.reason = reason.value_or("");
}

// With an integer `created` the identity stays the same when the folder is moved or renamed; the
// path fallback changes with it.
std::string telegram_vault_identity(const Path& vault) {
  if (auto read = read_json_file(vault / "vault.json")) {
    if (const Json* created = json_member(*read, "created"); created && created->is_number_integer()) {
      if (created->is_number_unsigned()) return "vault:" + std::to_string(created->get<uint64_t>());
      return "vault:" + std::to_string(created->get<int64_t>());
    }
  }
  return vault.string();
}

OrderedJson telegram_status_object(const ClipperState& clipper, const TelegramPlace& place) {
  const Json settings = read_clipper_settings(clipper.data_dir);
  std::string error = telegram_error();
  // The inbox is looked at, and finished keys are dropped, only when there is no error to show.
  if (error.empty()) error = waiting_notice(clipper.data_dir);

  const Json* receive = json_member(settings, "telegramReceive");
  bool local = false;
  // `local` needs all of these: no sync engine, an open vault, the paired-here flag set to true,
  // and a stored vault identity equal to that of the open vault.
  if (!place.synced && place.vault) {
    const Json* here = json_member(settings, "telegramPairedHere");
    const std::string* paired_vault = json_string_member(settings, "telegramPairedVault");
    local = here && here->is_boolean() && here->get<bool>() && paired_vault &&
            *paired_vault == telegram_vault_identity(*place.vault);
  }

  OrderedJson status = OrderedJson::object();
  status["configured"] = !telegram_text_or_empty(settings, "telegramToken").empty();
  status["bot"] = telegram_text_or_empty(settings, "telegramBot");
  status["paired"] = is_nonzero_integer(json_member(settings, "telegramChat"));
  status["receiving"] = receive && receive->is_boolean() ? receive->get<bool>() : true;
  status["notebook"] = telegram_text_or_empty(settings, "telegramNotebook");
  status["error"] = error;
  status["synced"] = place.synced;
  status["local"] = local;
  status["receiverNamed"] = place.vault ? receiver_named(*place.vault) : false;
  status["osync"] = false;
  status["mainKnown"] = false;
  return status;
}

void store_telegram_token(const ClipperState& clipper, const std::string& token, const Json& bot) {
  const Path& data_dir = clipper.data_dir;
  // The comparison must come before the new token is written, since afterwards both would be equal
  // and the old pairing would stay with the new bot.
  if (token != telegram_text_or_empty(read_clipper_settings(data_dir), "telegramToken")) reset_pairing(data_dir);
  (void)write_clipper_setting(data_dir, "telegramToken", token);
  (void)write_clipper_setting(data_dir, "telegramBot", telegram_text_or_empty(bot, "username"));
  (void)write_clipper_setting(data_dir, "telegramReceive", true);
  set_telegram_error("");
}

// Leaves `telegramReceive` and `telegramNotebook` as they are.
void unlink_telegram(const ClipperState& clipper) {
  const Path& data_dir = clipper.data_dir;
  (void)remove_clipper_setting(data_dir, "telegramToken");
  (void)remove_clipper_setting(data_dir, "telegramBot");
  reset_pairing(data_dir);
}

}  // namespace orvik
