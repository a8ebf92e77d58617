// The settings side of the Telegram link: the bot token and the pairing keys in clipper.json, the
// link's last error and the status object the settings page shows. Receiving messages from
// Telegram is not part of this program.
//
// clipper.json keys: `telegramToken` (the token as entered; non-empty means configured),
// `telegramBot` (the bot's user name), `telegramChat` (a non-zero integer means paired),
// `telegramPairedHere`, `telegramPairedVault`, `telegramLastPair`, `telegramOffset`,
// `telegramReceiverSeen` (pairing bookkeeping, reset with a new token), `telegramReceive`
// (missing or not a boolean counts as on), `telegramNotebook` (the notes' notebook, "" for the
// default). The token never appears in an answer, a log line or an error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;
struct ClipperState;

// Replaces every "/bot" followed by characters other than "/", white space, '"', "'", "<", ">"
// and ")" by "/bot<hidden>", then every bot token (six or more digits, ":", thirty or more of
// A-Z a-z 0-9 _ -) by "<hidden>".
std::string mask_telegram_secrets(std::string_view text);

// The link's last error: one process-wide text, stored masked; "" clears it.
void set_telegram_error(std::string_view text);
std::string telegram_error();

// The keys of received messages whose records wait in the clipper inbox, and the reason their
// saving failed. Only a receiver of Telegram messages adds to them; the status reports them.
void remember_waiting_telegram_message(std::string key);
void set_telegram_waiting_failure(std::optional<std::string> reason);

// What the status needs to know of the program beyond clipper.json.
struct TelegramPlace {
  bool synced = false;        // a sync engine runs
  std::optional<Path> vault;  // the open vault's folder
};

// "vault:<created>" with the integer `created` of the vault's vault.json, else the folder's path.
std::string telegram_vault_identity(const Path& vault);

// {configured, bot, paired, receiving, notebook, error, synced, local, receiverNamed, osync,
// mainKnown}, from clipper.json as it is now.
OrderedJson telegram_status_object(const ClipperState& clipper, const TelegramPlace& place);

// Stores a token the lookup accepted: when it differs from the stored one the pairing keys are
// reset first; then the token, the bot's `username` (or "") and receiving on; the last error is
// cleared. Writes key by key, each write by the settings rule (failures ignored).
void store_telegram_token(const ClipperState& clipper, const std::string& token, const Json& bot);

// Forgets the bot: removes the token and the bot's name and resets the pairing keys.
void unlink_telegram(const ClipperState& clipper);

}  // namespace orvik
