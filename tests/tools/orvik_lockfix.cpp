// orvik-lockfix: makes and reads lock material from the command line, for tests and for checking
// files by hand. The password is read from standard input, all of it, byte for byte (no line end
// is removed), so any password can be given and none shows in a process list.
//
//   orvik-lockfix keyfile [--random-fails] <hex key>
//       writes a key file for the 32-byte key to standard output (the vault's JSON form and a line
//       end). --random-fails makes the random source fail, to show that nothing is written then.
//   orvik-lockfix openkey <key file>
//       prints the key's hex and a line end.
//   orvik-lockfix universal <vault> [--retired] [--at <ms>] [--secret <hex key>]
//       writes a universal key pair into <vault>/vault.json (created when missing) as an earlier
//       version or another device left it: the X25519 pair (a random secret unless one is given)
//       with its secret in a key file under the password, as "notePassword" (replacing the one
//       there) or, with --retired, appended to "notePasswordRetired"; "at" only when given. Prints
//       {"public": <base64>, "fingerprint": <hex SHA-256 of the public key>}.
//   orvik-lockfix copy <vault> <file name> [--stversions]
//       copies <vault>/vault.json under another name into the vault folder, or into its
//       ".stversions" folder (created when missing), as a person or a synchronisation tool would.
//   orvik-lockfix notebook <vault> <notebook id> own|universal [--retired] [--secret <hex key>]
//       gives the notebook record a lock as an earlier version or another device left it: an X25519
//       pair (a random secret unless one is given) whose secret is in a key file of the notebook
//       password (own), or wrapped for the vault's universal key pair and signed with its secret,
//       which the universal password opens (universal). The entry becomes the record's "lock" (an
//       earlier lock moves to "lockRetired") or, with --retired, joins "lockRetired"; vault.json
//       keeps a copy of the record's lock data under "notebookLocks". Prints {"public": <base64>,
//       "fingerprint": <hex SHA-256 of the public key>}.
//   orvik-lockfix lock <vault> <note id> own|universal|legacy|notebook
//       locks the plain note in place as an earlier version left it: kind own under a fresh key in a
//       key file of the password; universal for the vault's universal key pair (no password is
//       read); legacy as a record of the older scheme ("v" 1) whose key is the key file under
//       "noteLock" in vault.json, opened with the password, or made for a fresh key when missing;
//       notebook for the current lock of the note's notebook (no password is read).
//       Prints the locked note.json. The index is left to the program's catch-up at the next open.
//   orvik-lockfix secure <vault> <notebook id> [--tag <id>=<name>]... [--no-tags]
//       creates the encrypted notebook folder secure/<notebook id>/ as the step that creates one
//       would: notebook.json (a key file of a fresh notebook key under the password, 0600), an empty
//       notes/ folder and tags.json sealed with the tags given (none: an empty list; --no-tags: no
//       tags.json at all). Refuses a folder that exists. Prints nothing.
//
// Failures print their text alone on standard error and exit 1 (the reader's text for a key file
// that does not open; the internal fault's text when the random source fails); wrong usage exits 2.
#include <charconv>
#include <expected>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/fault.hpp"
#include "crypto/key_file.hpp"
#include "crypto/note_key.hpp"
#include "crypto/random.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/notebook_key.hpp"
#include "notelock/universal_key.hpp"
#include "secure/folders.hpp"
#include "secure/tags.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/atomic_write.hpp"
#include "vault/records.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace {

using namespace orvik;

int usage() {
  std::fputs("usage: orvik-lockfix keyfile [--random-fails] <hex key> < password\n"
             "       orvik-lockfix openkey <key file> < password\n"
             "       orvik-lockfix universal <vault> [--retired] [--at <ms>] [--secret <hex key>] < password\n"
             "       orvik-lockfix copy <vault> <file name> [--stversions]\n"
             "       orvik-lockfix notebook <vault> <notebook id> own|universal [--retired] [--secret <hex key>] < password\n"
             "       orvik-lockfix lock <vault> <note id> own|universal|legacy|notebook < password\n"
             "       orvik-lockfix secure <vault> <notebook id> [--tag <id>=<name>]... [--no-tags] < password\n",
             stderr);
  return 2;
}

int fail(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

SecureBytes read_password() {
  std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  SecureBytes password(all);
  secure_wipe(all.data(), all.size());
  return password;
}

// The 32-byte key of 64 hex digits; false for anything else.
bool secret_from_hex(std::string_view text, SecureBytes& secret) {
  auto raw = from_hex(text);
  if (!raw || raw->size() != 32) return false;
  secret = SecureBytes(*raw);
  secure_wipe(raw->data(), raw->size());
  return true;
}

int keyfile(const std::vector<std::string_view>& args) {
  bool random_fails = false;
  std::string_view hex_key;
  for (std::string_view a : args) {
    if (a == "--random-fails") {
      random_fails = true;
    } else if (hex_key.empty()) {
      hex_key = a;
    } else {
      return usage();
    }
  }
  auto raw = from_hex(hex_key);
  if (!raw || raw->size() != 32) return fail("the key must be 64 hex digits");
  SecureBytes key(*raw);
  secure_wipe(raw->data(), raw->size());
  SecureBytes password = read_password();
  if (random_fails) crypto::set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto file = crypto::create_vault_key_file(password.view(), key);
  if (!file) return fail(file.error());
  auto text = render_pretty_json(*file);
  if (!text) return fail(text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

int openkey(const std::vector<std::string_view>& args) {
  if (args.size() != 1) return usage();
  auto file = read_json_file(std::string(args[0]));
  if (!file) return fail(file.error());
  SecureBytes password = read_password();
  auto key = crypto::open_key_file(*file, password.view());
  if (!key) return fail(key.error());
  std::string hex = to_hex(key->span());
  std::printf("%s\n", hex.c_str());
  secure_wipe(hex.data(), hex.size());
  return 0;
}

int universal(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage();
  const std::filesystem::path vault(args[0]);
  bool retired = false;
  std::optional<int64_t> at;
  SecureBytes secret;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--retired") {
      retired = true;
    } else if (args[i] == "--at" && i + 1 < args.size()) {
      std::string_view text = args[++i];
      int64_t ms = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      if (ec != std::errc() || end != text.data() + text.size()) return usage();
      at = ms;
    } else if (args[i] == "--secret" && i + 1 < args.size()) {
      if (!secret_from_hex(args[++i], secret)) return fail("the key must be 64 hex digits");
    } else {
      return usage();
    }
  }
  if (secret.empty()) secret = crypto::random_bytes(32);
  SecureBytes password = read_password();
  auto file = crypto::create_vault_key_file(password.view(), secret);
  if (!file) return fail(file.error());
  const std::string public_key = crypto::x25519_public_key(secret);
  Json pair = {{"public", base64_encode(public_key)}, {"secret", std::move(*file)}};
  if (at) pair["at"] = *at;

  const auto path = vault / "vault.json";
  Json value = Json::object();
  if (std::filesystem::exists(path)) {
    auto read = read_json_file(path);
    if (!read) return fail(read.error());
    value = std::move(*read);
  }
  if (retired) {
    if (!value["notePasswordRetired"].is_array()) value["notePasswordRetired"] = Json::array();
    value["notePasswordRetired"].push_back(std::move(pair));
  } else {
    value["notePassword"] = std::move(pair);
  }
  if (auto written = write_json_file(path, value); !written) return fail(written.error());
  Json out = {{"fingerprint", sha256_hex(public_key)}, {"public", base64_encode(public_key)}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int copy(const std::vector<std::string_view>& args) {
  if (args.size() < 2 || args.size() > 3) return usage();
  const std::filesystem::path vault(args[0]);
  std::filesystem::path folder = vault;
  if (args.size() == 3) {
    if (args[2] != "--stversions") return usage();
    folder /= ".stversions";
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  std::filesystem::copy_file(vault / "vault.json", folder / std::string(args[1]),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return 0;
}

// The key of the vault's "noteLock" key file under the password; a fresh one is made and written
// into vault.json when there is none.
std::expected<SecureBytes, std::string> legacy_key(const std::filesystem::path& vault, std::string_view password) {
  const auto path = vault / "vault.json";
  auto value = read_json_file(path);
  if (!value) return std::unexpected(value.error());
  if (value->is_object() && value->contains("noteLock")) return crypto::open_key_file((*value)["noteLock"], password);
  SecureBytes key = crypto::random_bytes(32);
  auto file = crypto::create_vault_key_file(password, key);
  if (!file) return std::unexpected(file.error());
  (*value)["noteLock"] = std::move(*file);
  if (auto written = write_json_file(path, *value); !written) return std::unexpected(written.error());
  return key;
}

int lock(const std::vector<std::string_view>& args) {
  if (args.size() != 3) return usage();
  VaultSession session;
  session.vault_root = std::filesystem::path(args[0]);
  const std::string id(args[1]);
  const std::string_view kind = args[2];
  auto note = read_note_json(session.vault_root, id);
  if (!note) return fail(note.error());
  if (note->is_object() && note->contains("locked")) return fail("the note is locked already");

  SecureBytes key;
  NoteLockKeyEntry entry;
  if (kind == "own") {
    SecureBytes password = read_password();
    key = crypto::random_bytes(32);
    auto file = crypto::create_vault_key_file(password.view(), key);
    if (!file) return fail(file.error());
    entry = NoteLockKeyEntry{NoteLockKind::Own, std::move(*file)};
  } else if (kind == "universal") {
    auto public_key = universal_public_key(session.vault_root);
    if (!public_key) return fail(public_key.error());
    key = crypto::random_bytes(32);
    auto wrapped = crypto::wrap_note_key(*public_key, key, id);
    if (!wrapped) return fail(wrapped.error());
    entry = NoteLockKeyEntry{NoteLockKind::Universal, std::move(*wrapped)};
  } else if (kind == "legacy") {
    SecureBytes password = read_password();
    auto old_key = legacy_key(session.vault_root, password.view());
    if (!old_key) return fail(old_key.error());
    key = std::move(*old_key);
    entry = NoteLockKeyEntry{NoteLockKind::Legacy, Json(nullptr)};
  } else if (kind == "notebook") {
    const std::string* notebook = json_string_member(*note, "notebook");
    if (!notebook) return fail("the note has no notebook");
    key = crypto::random_bytes(32);
    auto made = notebook_note_lock_entry(session.vault_root, key, id, *notebook);
    if (!made) return fail(made.error());
    entry = NoteLockKeyEntry{NoteLockKind::Notebook, std::move(*made)};
  } else {
    return usage();
  }
  auto locked = lock_note(session, key, entry, *note, &*note, false, {}, {}, nullptr);
  if (!locked) return fail(locked.error());
  auto written = read_note_json(session.vault_root, id);
  if (!written) return fail(written.error());
  std::printf("%s\n", written->dump().c_str());
  return 0;
}

// The universal secret of vault.json's "notePassword", opened with the password.
std::expected<SecureBytes, std::string> universal_secret(const std::filesystem::path& vault, std::string_view password) {
  auto value = read_json_file(vault / "vault.json");
  if (!value) return std::unexpected(value.error());
  const Json* pair = json_member(*value, "notePassword");
  const Json* secret = pair ? json_member(*pair, "secret") : nullptr;
  if (!secret) return std::unexpected("vault.json has no universal key pair");
  return crypto::open_key_file(*secret, password);
}

int notebook(const std::vector<std::string_view>& args) {
  if (args.size() < 3) return usage();
  const std::filesystem::path vault(args[0]);
  const std::string notebook_id(args[1]);
  const std::string_view kind = args[2];
  if (kind != "own" && kind != "universal") return usage();
  bool retired = false;
  SecureBytes secret;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--retired") {
      retired = true;
    } else if (args[i] == "--secret" && i + 1 < args.size()) {
      if (!secret_from_hex(args[++i], secret)) return fail("the key must be 64 hex digits");
    } else {
      return usage();
    }
  }
  auto path = meta_record_path(vault, RecordKind::Notebooks, notebook_id);
  if (!path) return fail(path.error());
  auto record = read_json_file(*path);
  if (!record) return fail(record.error());
  if (!record->is_object()) return fail("the notebook record is not an object");

  if (secret.empty()) secret = crypto::random_bytes(32);
  const std::string public_text = base64_encode(crypto::x25519_public_key(secret));
  SecureBytes password = read_password();
  Json entry = {{"kind", std::string(kind)}, {"public", public_text}};
  if (kind == "own") {
    auto file = crypto::create_vault_key_file(password.view(), secret);
    if (!file) return fail(file.error());
    entry["secret"] = std::move(*file);
  } else {
    auto universal = universal_secret(vault, password.view());
    if (!universal) return fail(universal.error());
    auto wrapped = crypto::wrap_note_key(crypto::x25519_public_key(*universal), secret, notebook_wrap_id(notebook_id));
    if (!wrapped) return fail(wrapped.error());
    entry["secret"] = std::move(*wrapped);
    entry["mac"] = base64_encode(notebook_signature(*universal, notebook_id, public_text));
  }

  Json& value = *record;
  auto retire = [&](Json e) {
    if (!value["lockRetired"].is_array()) value["lockRetired"] = Json::array();
    value["lockRetired"].push_back(std::move(e));
  };
  if (retired) {
    retire(std::move(entry));
  } else {
    if (value.contains("lock") && value["lock"].is_object()) retire(value["lock"]);
    value["lock"] = std::move(entry);
  }
  if (auto written = write_json_file(*path, value); !written) return fail(written.error());

  const auto vault_json = vault / "vault.json";
  Json copy = Json::object();
  if (std::filesystem::exists(vault_json)) {
    auto read = read_json_file(vault_json);
    if (!read) return fail(read.error());
    copy = std::move(*read);
  }
  Json data = Json::object();
  if (value.contains("lock")) data["lock"] = value["lock"];
  if (value.contains("lockRetired")) data["lockRetired"] = value["lockRetired"];
  copy["notebookLocks"][notebook_id] = std::move(data);
  if (auto written = write_json_file(vault_json, copy); !written) return fail(written.error());

  const std::string public_key = crypto::x25519_public_key(secret);
  Json out = {{"fingerprint", sha256_hex(public_key)}, {"public", public_text}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int secure(const std::vector<std::string_view>& args) {
  if (args.size() < 2) return usage();
  const std::filesystem::path vault(args[0]);
  const std::string notebook(args[1]);
  SecureTagList tags;
  bool with_tags = true;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--no-tags") {
      with_tags = false;
    } else if (args[i] == "--tag" && i + 1 < args.size()) {
      std::string_view spec = args[++i];
      const size_t eq = spec.find('=');
      if (eq == std::string_view::npos) return usage();
      tags.push_back(Json{{"id", std::string(spec.substr(0, eq))}, {"name", std::string(spec.substr(eq + 1))}});
    } else {
      return usage();
    }
  }
  auto dir = secure_notebook_dir(vault, notebook);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  if (std::filesystem::exists(*dir, ec)) return fail("the notebook folder exists already");
  SecureBytes password = read_password();
  SecureBytes key = crypto::random_bytes(32);
  auto file = crypto::create_vault_key_file(password.view(), key);
  if (!file) return fail(file.error());
  std::filesystem::create_directories(*dir / "notes", ec);
  if (ec) return fail("mkdir " + (*dir / "notes").string() + ": " + ec.message());
  if (auto written = write_json_file(*dir / "notebook.json", *file, AtomicWriteOptions{.mode = 0600}); !written) {
    return fail(written.error());
  }
  if (with_tags) {
    if (auto written = write_secure_tags(vault, notebook, key, tags); !written) return fail(written.error());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);
  try {
    if (command == "keyfile") return keyfile(args);
    if (command == "openkey") return openkey(args);
    if (command == "universal") return universal(args);
    if (command == "copy") return copy(args);
    if (command == "notebook") return notebook(args);
    if (command == "lock") return lock(args);
    if (command == "secure") return secure(args);
  } catch (const crypto::CryptoFault& fault) {
    return fail(fault.what());
  }
  return usage();
}
