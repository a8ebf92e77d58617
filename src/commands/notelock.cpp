// Command handlers of the note lock and encrypted notebooks.
#include "commands/groups.hpp"

#include <string>
#include <vector>

#include "blob_purge.hpp"
#include "commands/app_state.hpp"
#include "commands/on_vault.hpp"
#include "notelock/note_decrypt.hpp"
#include "notelock/note_unlock.hpp"
#include "notelock/universal_password.hpp"
#include "notelock/unlock_session.hpp"
#include "notes/note_save.hpp"
#include "util/secure_buffer.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// Wipes a password text that argument decoding handed over as a plain string.
class WipedOnExit {
 public:
  // The guard keeps a reference, not a copy, so the string has to outlive it. Handlers declare it
  // after the decoded `args`: locals die in reverse order, so the wipe runs while the text still
  // exists.
  explicit WipedOnExit(std::string& text) : text_(text) {}
  // Pointer and size are read at exit, so what gets wiped is the buffer the string holds then.
  // Text moved out earlier would escape, which is why the handlers below lend a password by
  // reference.
  ~WipedOnExit() { secure_wipe(text_.data(), text_.size()); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  std::string& text_;
};

CommandResult note_lock_status(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    // The `orvik::` prefix is needed: unqualified, the name would find this handler, because the
    // unnamed namespace hides the outer function. The same holds for the other handlers that share
    // a name with what they call.
    const NoteLockStatus status = orvik::note_lock_status(vault.vault_root);
    OrderedJson out = OrderedJson::object();
    out["universal"] = status.universal;
    out["universalOpen"] = status.universal_open;
    // Both branches are wrapped so that they have one type. The key is present either way, null
    // when there is no archive error.
    out["archiveError"] = status.archive_error ? OrderedJson(*status.archive_error) : OrderedJson(nullptr);
    return out;
  });
}

CommandResult note_lock_touch(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    return OrderedJson(orvik::note_lock_touch(vault.vault_root));
  });
}

CommandResult note_unlock(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"), arg<std::string>("password"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id, password] = *args;
  // Set up before the vault lookup, so the password is also wiped when no vault is available.
  WipedOnExit wipe(password);
  // Taken directly, not through on_open_vault, whose body gets a plain VaultSession reference:
  // request_blob_purge below needs the session handle itself.
  auto session = current_vault(*state);
  if (!session) return std::unexpected(session.error());
  // The body finishes before the handler returns, so it may use the password in place.
  return run_blocking([session = std::move(*session), &id, &password]() -> CommandResult {
    // Passed in as a callback, so the unlock decides when the notes are reported as changed and
    // with which ids.
    auto reindex = [](VaultSession& vault, const std::vector<std::string>& ids) { return on_notes_changed(vault, ids); };
    auto unlocked = orvik::note_unlock(*session, id, password, reindex);
    // A failed unlock leaves here, before any purge is requested.
    if (!unlocked) return std::unexpected(unlocked.error());
    // Purges that waited for this note's key can go on now.
    request_blob_purge(session);
    return OrderedJson(nullptr);
  });
}

CommandResult note_decrypt(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  return on_open_vault(*state, [id = std::move(id)](VaultSession& vault) -> CommandResult {
    auto reindex = [](VaultSession& session, const std::vector<std::string>& ids) { return on_notes_changed(session, ids); };
    auto missing = decrypt_note(vault, id, reindex);
    // Tests whether the decryption succeeded, not what it counted or listed; the value itself goes
    // out under "missing".
    if (!missing) return std::unexpected(missing.error());
    OrderedJson out = OrderedJson::object();
    out["missing"] = *missing;
    return out;
  });
}

CommandResult note_encrypt(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"), optional_arg<std::string>("password"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id, password] = *args;
  std::string empty;
  // Both operands are string lvalues, so the guard refers to the real password, not to a temporary
  // copy. Without a password it gets `empty`, which is declared first and so outlives it.
  WipedOnExit wipe(password ? *password : empty);
  (void)id;
  return on_open_vault(*state, [](VaultSession&) -> CommandResult {
    return std::unexpected(std::string(kEncryptRefusal));
  });
}

CommandResult note_lock_lock(CommandCall&) {
  orvik::note_lock_lock();
  return OrderedJson(nullptr);
}

CommandResult note_lock_universal_set(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("password"), optional_arg<bool>("force"));
  if (!args) return std::unexpected(args.error());
  auto& [state, password, force] = *args;
  WipedOnExit wipe(password);
  (void)force;
  // The session goes unused, but the lookup decides the answer: its error comes before the refusal
  // that ends every other decoded call.
  auto vault = current_vault(*state);
  if (!vault) return std::unexpected(vault.error());
  return std::unexpected(std::string(kUniversalSetRefusal));
}

CommandResult note_lock_universal_change(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("old"), arg<std::string>("new"));
  if (!args) return std::unexpected(args.error());
  auto& [state, old_password, new_password] = *args;
  WipedOnExit wipe_old(old_password);
  WipedOnExit wipe_new(new_password);
  // The body finishes before the handler returns, so it may use the passwords in place.
  return on_open_vault(*state, [&old_password, &new_password](VaultSession& vault) -> CommandResult {
    auto changed = change_universal_password(vault.vault_root, old_password, new_password);
    if (!changed) return std::unexpected(changed.error());
    return OrderedJson(nullptr);
  });
}

}  // namespace

// Out here a name such as note_unlock covers both the handler and the function it calls; the
// handler type of CommandBinding selects the one taking a CommandCall. The table is built on the
// first call and lives until the program ends, so the returned span stays valid.
std::span<const CommandBinding> notelock_commands() {
  static const std::vector<CommandBinding> bindings = {
      {"note_lock_status", note_lock_status},
      {"note_lock_touch", note_lock_touch},
      {"note_unlock", note_unlock},
      {"note_lock_lock", note_lock_lock},
      {"note_lock_universal_set", note_lock_universal_set},
      {"note_lock_universal_change", note_lock_universal_change},
      {"note_decrypt", note_decrypt},
      {"note_encrypt", note_encrypt},
  };
  return bindings;
}

}  // namespace orvik
