// The note-lock commands as the page drives them, through the headless command runner on a vault
// that orvik-lockfix prepared as an earlier version would have left it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"
#include "util/digest.hpp"
#include "vault/paths.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cmd_line;
using testing::TempDir;

constexpr const char* kUniversalPassword = "first universal";

// Runs scripts of commands through the runner and checks both the answers and the files left
// behind. Each run starts a new runner on the same home folder, so vault and device files carry
// over while unlocked keys do not; a test that needs an open note in a second run must unlock it
// again.
class NotelockCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner creates the vault; lockfix then leaves a universal key pair in it.
    auto created = run({cmd_line("vault_open", {{"path", vault().string()}})});
    ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
    // The stamp 1000 lies far in the past, so a later change of the password can be recognised by
    // a larger one.
    auto made = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "universal", vault().string(), "--at", "1000"},
                                       ChildOptions{.stdin_bytes = kUniversalPassword});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->exit_code, 0) << made->err;
    // The tool prints the pair as JSON; tests take its public key and fingerprint from here to
    // compare with the files.
    pair = parse_json_text(made->out).value();
  }

  // Expects one answer for each script line, so answers can be addressed by the line's position.
  // The err and raw members are overwritten each time and describe the latest run. It returns a
  // value, so it uses EXPECT: the ASSERT macros need a void function.
  std::vector<Json> run(const std::vector<std::string>& script) {
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.lines.size(), script.size()) << out.err;
    err = out.err;
    raw = out.raw;
    return out.lines;
  }
  // Puts vault_open in front of the script and drops its answer from both lists, so out[0] and
  // raw[0] belong to the first command the caller gave.
  std::vector<Json> run_on_vault(std::vector<std::string> script) {
    script.insert(script.begin(), cmd_line("vault_open", {{"path", vault().string()}}));
    auto lines = run(script);
    if (!lines.empty()) lines.erase(lines.begin());
    if (!raw.empty()) raw.erase(raw.begin());
    return lines;
  }

  fs::path vault() const { return home / "vault"; }
  fs::path data() const { return home / "data" / "biz.orvik.archive"; }
  Json vault_json() const { return read_json_file(vault() / "vault.json").value(); }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masks off the file type and keeps the permission bits, so a private file compares equal to
    // 0600.
    return st.st_mode & 0777;
  }

  TempDir home;
  Json pair;
  std::string err;
  std::vector<std::string> raw;  // the answer lines as printed, keys in the order sent
};

// Returns the value under "ok", which may itself be null: commands with nothing to report answer
// that way, and the tests compare with nullptr. An error answer fails the check and gives
// "<error>" in place of a value.
Json notelock_commands_ok(const Json& line) {
  EXPECT_TRUE(line.contains("ok")) << line.dump();
  return line.value("ok", Json("<error>"));
}
// The counterpart for refusals: it fails the check if the command succeeded and otherwise gives
// the message, so tests can compare the exact wording the page receives.
std::string error(const Json& line) {
  EXPECT_TRUE(line.contains("err")) << line.dump();
  return line.value("err", std::string("<answered>"));
}

// The first run holds only refused changes and must leave vault.json as it was. The second changes
// the password for real, and the rest compares the vault, the device's archive and its pins before
// and after.
TEST_F(NotelockCommands, StatusFilesThePairAndTheUniversalPasswordChanges) {
  const Json before = vault_json();
  // The second command gives a wrong old password and a new one of 7 characters, and the answer is
  // about the length, so length is checked first. The third has a long enough new password and
  // reaches the password check.
  auto out = run_on_vault({
      cmd_line("note_lock_status"),
      cmd_line("note_lock_universal_change", {{"old", "wrong"}, {"new", "seven!!"}}),
      cmd_line("note_lock_universal_change", {{"old", "wrong password"}, {"new", "a new password"}}),
      cmd_line("note_lock_universal_set", {{"password", "whatever it is"}, {"force", true}}),
      cmd_line("note_lock_universal_set", {{"password", "whatever it is"}}),
      cmd_line("note_lock_status"),
  });
  ASSERT_EQ(out.size(), 6u);
  // Compared as printed text, which fixes the order of the members as well as their values.
  EXPECT_EQ(raw[0], R"({"ok":{"universal":true,"universalOpen":false,"archiveError":null}})");
  EXPECT_EQ(error(out[1]), "the password must be at least 8 characters");
  EXPECT_EQ(error(out[2]), "wrong password");
  const std::string refusal = "the universal password is no longer supported; encrypt the notebook with its own password";
  EXPECT_EQ(error(out[3]), refusal);
  EXPECT_EQ(error(out[4]), refusal);
  EXPECT_EQ(notelock_commands_ok(out[5])["universalOpen"], false);
  // Neither the refused changes nor the status calls may write to the vault.
  EXPECT_EQ(vault_json(), before);

  // Reading vault.json filed the pair into this device's archive, privately.
  const fs::path archive = data() / "note-key-archive.json";
  ASSERT_TRUE(fs::exists(archive)) << err;
  EXPECT_EQ(mode_of(archive), 0600u);
  const Json blocks = read_json_file(archive).value()["blocks"];
  ASSERT_EQ(blocks.size(), 1u);
  // The archive keeps the whole block as it stood in vault.json, still wrapped, so the password it
  // was wrapped with is still needed to use it.
  EXPECT_EQ(blocks[0]["block"], before["notePassword"]);

  // The change also leaves the pair open, so status says true without a separate unlock. Touch
  // answers true while something is open and false once note_lock_lock has closed it.
  out = run_on_vault({
      cmd_line("note_lock_universal_change", {{"old", kUniversalPassword}, {"new", "a new password"}}),
      cmd_line("note_lock_status"),
      cmd_line("note_lock_touch"),
      cmd_line("note_lock_lock"),
      cmd_line("note_lock_status"),
      cmd_line("note_lock_touch"),
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(notelock_commands_ok(out[0]), nullptr);
  EXPECT_EQ(notelock_commands_ok(out[1])["universalOpen"], true);
  EXPECT_EQ(notelock_commands_ok(out[2]), true);
  EXPECT_EQ(notelock_commands_ok(out[3]), nullptr);
  EXPECT_EQ(notelock_commands_ok(out[4])["universalOpen"], false);
  EXPECT_EQ(notelock_commands_ok(out[5]), false);

  // The pair is kept, re-wrapped, stamped later; the earlier wrapping stays on the device.
  const Json after = vault_json();
  // The public key must stay the same, or notes already locked for it could no longer be opened.
  // Only the wrapping of the secret changes with the password.
  EXPECT_EQ(after["notePassword"]["public"], pair["public"]);
  EXPECT_NE(after["notePassword"]["secret"], before["notePassword"]["secret"]);
  EXPECT_GT(after["notePassword"]["at"].get<int64_t>(), 1000);
  const Json archived = read_json_file(archive).value()["blocks"];
  // The new wrapping is added behind the old one and does not replace it, so this device holds
  // both.
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0]["block"], before["notePassword"]);
  EXPECT_EQ(archived[1]["block"], after["notePassword"]);

  // Proving the password pinned the vault's key.
  const fs::path pins = data() / "note-key-pins.json";
  ASSERT_TRUE(fs::exists(pins));
  EXPECT_EQ(mode_of(pins), 0600u);
  const Json pinned = read_json_file(pins).value();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned.begin().value(), pair["fingerprint"]);
  // The pin is filed under the resolved path of the vault. The temporary folder may be reached
  // through a symbolic link, and then the plain path would not match.
  EXPECT_EQ(pinned.begin().key(), fs::canonical(vault()).string());
}

TEST_F(NotelockCommands, WithoutAVaultAndTheSchemeForANameNotInMemory) {
  // A hash of some text has the form of a real attachment name, but no opened note has put
  // anything under it.
  const std::string name = sha256_hex("not in memory");
  auto out = run({
      cmd_line("note_lock_lock"),
      cmd_line("note_lock_status"),
      cmd_line("note_lock_touch"),
      cmd_line("note_lock_universal_change", {{"old", "whatever1"}, {"new", "whatever2"}}),
      Json{{"uri", "notelock://localhost/" + name}}.dump(),
      Json{{"uri", "nothing:here"}}.dump(),
  });
  ASSERT_EQ(out.size(), 6u);
  // Locking works without a vault and answers null, since there is nothing to close. The three
  // commands after it need a vault and say so.
  EXPECT_EQ(notelock_commands_ok(out[0]), nullptr);
  EXPECT_EQ(error(out[1]), "no vault is open");
  EXPECT_EQ(error(out[2]), "no vault is open");
  EXPECT_EQ(error(out[3]), "no vault is open");
  // An unknown name is an ordinary 404 answer with an empty body, not a command error. The sha256
  // given is that of zero bytes, matching the length of 0.
  EXPECT_EQ(raw[4],
            R"({"ok":{"status":404,"headers":{"Cache-Control":"no-store","Access-Control-Allow-Origin":"*"},"length":0,)"
            R"("sha256":")" + sha256_hex("") + R"("}})");
  // A scheme nobody registered is different: the runner itself reports it as an error.
  EXPECT_EQ(error(out[5]), "orvik-cmd: no scheme nothing is registered");
}

// Checks the preparing tool itself, because the flows below rely on it: adding a retired pair must
// leave the current one alone, and a copy must be an exact image of vault.json in the vault or in
// its .stversions folder.
TEST_F(NotelockCommands, LockfixLeavesRetiredPairsAndCopies) {
  auto retired = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "universal", vault().string(), "--retired"},
                                        ChildOptions{.stdin_bytes = "an older password"});
  ASSERT_TRUE(retired);
  ASSERT_EQ(retired->exit_code, 0) << retired->err;
  for (const auto& args : std::vector<std::vector<std::string>>{{"vault 2.json"}, {"vault~1.json", "--stversions"}}) {
    std::vector<std::string> argv = {ORVIK_LOCKFIX_EXE, "copy", vault().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto copied = run_child_with_timeout(argv, ChildOptions{});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->exit_code, 0) << copied->err;
  }
  const Json value = vault_json();
  EXPECT_EQ(value["notePassword"]["public"], pair["public"]);
  // The stamp from SetUp is still there, so adding the retired pair did not touch the current
  // block.
  EXPECT_EQ(value["notePassword"]["at"], 1000);
  ASSERT_EQ(value["notePasswordRetired"].size(), 1u);
  EXPECT_EQ(value["notePasswordRetired"][0]["public"], parse_json_text(retired->out).value()["public"]);
  EXPECT_EQ(read_json_file(vault() / "vault 2.json").value(), value);
  EXPECT_EQ(read_json_file(vault() / ".stversions" / "vault~1.json").value(), value);

  // Both pairs of vault.json are filed by the first status.
  auto out = run_on_vault({cmd_line("note_lock_status")});
  ASSERT_EQ(out.size(), 1u);
  // The two copies repeat the same pairs, and the archive still ends up with two blocks, one for
  // the current pair and one for the retired pair.
  EXPECT_EQ(read_json_file(data() / "note-key-archive.json").value()["blocks"].size(), 2u);
}

// Locked notes prepared by lockfix as earlier versions left them, each with an image attachment.
class LockedNoteFlows : public NotelockCommands {
 protected:
  static constexpr const char* kOwnPassword = "own password 1";
  static constexpr const char* kLegacyPassword = "legacy88";
  static constexpr const char* kEarlierPassword = "earlier universal";

  // Passes the password on standard input, so it is not among the arguments. A failed ASSERT in
  // here ends only this helper; the calling test goes on with whatever state the vault has.
  void lockfix(const std::vector<std::string>& args, const std::string& password = "") {
    std::vector<std::string> argv = {ORVIK_LOCKFIX_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto made = run_child_with_timeout(argv, ChildOptions{.stdin_bytes = password});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->exit_code, 0) << made->err;
  }

  // A plain note with a paragraph and an image, written as a file of the vault.
  std::string plain_note_with_image(const fs::path& root, const std::string& id) {
    // The length of 8 covers the PNG signature. The id at the end makes the bytes, and so the hash
    // and file name, different for each note.
    const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels of " + id;
    const std::string sha = sha256_hex(image);
    // Attachments lie in a folder named by the first two characters of their hash, and tests
    // rebuild this same path to see whether a plaintext file is present.
    testing::write_bytes(root / "blobs" / sha.substr(0, 2) / sha, image);
    const Json note{{"id", id},
                    {"title", "Locked " + id},
                    {"created", 1000},
                    {"updated", 1000},
                    {"doc", testing::paragraph_doc("secret words of " + id)},
                    {"resources", Json::array({Json{{"sha256", sha}, {"mime", "image/png"}, {"name", "p.png"}}})}};
    testing::write_bytes(*note_dir(root, id) / "note.json", note.dump(2));
    return sha;
  }

  fs::path note_folder(const std::string& id) const { return *note_dir(vault(), id); }
};

// Follows locked notes of both kinds through a wrong password, opening, serving the image,
// closing, an edit and a save without changes. After each run it checks what is on disk as well as
// what was answered.
TEST_F(LockedNoteFlows, UnlockOpenServeLockAndSaveLocked) {
  const std::string own_image = plain_note_with_image(vault(), "note-own");
  const std::string universal_image = plain_note_with_image(vault(), "note-universal");
  plain_note_with_image(vault(), "note-plain");
  lockfix({"lock", vault().string(), "note-own", "own"}, kOwnPassword);
  lockfix({"lock", vault().string(), "note-universal", "universal"});
  // Locking seals the attachment too, so the plaintext file under the image's own hash must be
  // gone before anything is opened.
  EXPECT_FALSE(fs::exists(vault() / "blobs" / own_image.substr(0, 2) / own_image));

  // The address uses the hash of the plaintext image, although no file of that name is left in the
  // vault.
  const std::string uri = "notelock://localhost/" + own_image;
  // The same image is asked for twice, before and after note_lock_lock. It is served with 200
  // while the note is open and gives 404 afterwards, so closing must also drop the opened
  // attachments.
  auto out = run_on_vault({
      cmd_line("note_unlock", {{"id", "note-own"}, {"password", "not the one"}}),
      cmd_line("note_unlock", {{"id", "note-own"}, {"password", kOwnPassword}}),
      cmd_line("note_get", {{"id", "note-own"}}),
      Json{{"uri", uri}}.dump(),
      cmd_line("note_lock_lock"),
      Json{{"uri", uri}}.dump(),
      cmd_line("note_get", {{"id", "note-own"}}),
      cmd_line("note_unlock", {{"id", "note-universal"}, {"password", kUniversalPassword}}),
      cmd_line("note_get", {{"id", "note-universal"}}),
      Json{{"uri", "notelock://localhost/" + universal_image}}.dump(),
      cmd_line("note_unlock", {{"id", "note-plain"}, {"password", "anything"}}),
  });
  ASSERT_EQ(out.size(), 11u) << err;
  EXPECT_EQ(error(out[0]), "wrong password");
  EXPECT_EQ(notelock_commands_ok(out[1]), nullptr);
  Json view = notelock_commands_ok(out[2]);
  EXPECT_EQ(view["lockedView"], true);
  EXPECT_EQ(view["lockKind"], "own");
  EXPECT_EQ(view["doc"], testing::paragraph_doc("secret words of note-own"));
  EXPECT_EQ(notelock_commands_ok(out[3])["status"], 200);
  EXPECT_EQ(notelock_commands_ok(out[3])["headers"]["Content-Type"], "image/png");
  EXPECT_EQ(notelock_commands_ok(out[5])["status"], 404);
  Json closed = notelock_commands_ok(out[6]);
  // A closed note still answers, with its sealed part and its kind, which is enough for the page
  // to ask for the right password. The missing lockedView marks it as not opened.
  EXPECT_FALSE(closed.contains("lockedView"));
  EXPECT_TRUE(closed["locked"].is_object());
  EXPECT_EQ(closed["lockKind"], "own");
  EXPECT_EQ(notelock_commands_ok(out[7]), nullptr);
  EXPECT_EQ(notelock_commands_ok(out[8])["lockKind"], "universal");
  EXPECT_EQ(notelock_commands_ok(out[8])["doc"], testing::paragraph_doc("secret words of note-universal"));
  EXPECT_EQ(notelock_commands_ok(out[9])["status"], 200);
  // Unlocking a plain note is refused whatever the password, rather than treated as already done.
  EXPECT_EQ(error(out[10]), "this note is not encrypted");

  // An edit saved while the note is open is written locked: its words are in no file and found by
  // no search, and it keeps no history.
  Json edited = view;
  // The added word occurs nowhere else, so finding it in any file or search result means the edit
  // leaked.
  edited["doc"] = testing::paragraph_doc("secret words of note-own zebracorn");
  const int64_t updated_before = read_json_file(note_folder("note-own") / "note.json").value()["updated"];
  // Saves the same edit twice in one run: the first save must leave the note open, or the second
  // could not answer with its content.
  auto saved = run_on_vault({
      cmd_line("note_unlock", {{"id", "note-own"}, {"password", kOwnPassword}}),
      cmd_line("note_save", {{"note", edited}}),
      cmd_line("note_save", {{"note", edited}}),
      cmd_line("search_ids", {{"query", "zebracorn"}}),
      cmd_line("note_get", {{"id", "note-own"}}),
  });
  ASSERT_EQ(saved.size(), 5u) << err;
  EXPECT_EQ(notelock_commands_ok(saved[1])["lockedView"], true);
  EXPECT_EQ(notelock_commands_ok(saved[2])["doc"], edited["doc"]);
  // The note is open during this search and is still not found, because its words must stay out of
  // the index even then.
  EXPECT_EQ(notelock_commands_ok(saved[3]), Json::array());
  EXPECT_EQ(notelock_commands_ok(saved[4])["doc"], edited["doc"]);
  // Covers the whole home folder, so the device's data files are searched together with the vault.
  for (const auto& [path, bytes] : testing::file_snapshot(home.path())) {
    EXPECT_EQ(bytes.find("zebracorn"), std::string::npos) << path;
  }
  EXPECT_FALSE(fs::exists(note_folder("note-own") / "history"));
  EXPECT_GT(read_json_file(note_folder("note-own") / "note.json").value()["updated"].get<int64_t>(), updated_before);

  // Saving the note back as it was read writes nothing.
  const std::string written = testing::read_bytes(note_folder("note-own") / "note.json");
  // The note is handed back exactly as note_get gave it. A real write would move its updated time,
  // as the check above shows, so equal bytes mean the file was not rewritten.
  auto resaved = run_on_vault({
      cmd_line("note_unlock", {{"id", "note-own"}, {"password", kOwnPassword}}),
      cmd_line("note_save", {{"note", notelock_commands_ok(saved[4])}}),
  });
  ASSERT_EQ(resaved.size(), 2u) << err;
  EXPECT_EQ(notelock_commands_ok(resaved[1])["lockedView"], true);
  EXPECT_EQ(testing::read_bytes(note_folder("note-own") / "note.json"), written);
}

// Purging a note removes its attachments only if no other note needs them, and a closed locked
// note cannot be asked. The purge therefore leaves a journal on the device and is finished in a
// later run, once that note can be read.
TEST_F(LockedNoteFlows, APurgeHeldByALockedNoteFinishesOnceTheNoteIsUnlocked) {
  const std::string own_image = plain_note_with_image(vault(), "note-own");
  lockfix({"lock", vault().string(), "note-own", "own"}, kOwnPassword);
  // Written after the other note was locked, so this image is still a plaintext file when the
  // purge looks at it.
  const std::string gone_image = plain_note_with_image(vault(), "note-gone");
  const fs::path gone_file = vault() / "blobs" / gone_image.substr(0, 2) / gone_image;
  // Lists the purge journals in the device's data folder: one means unfinished work, none means
  // the purge is complete.
  auto journals = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().string().ends_with(".purge.json")) out.push_back(entry.path());
    }
    return out;
  };

  // The note goes to the trash first and is purged from there. The purge itself succeeds and
  // reports the attachment it had to leave behind.
  auto out = run_on_vault({
      cmd_line("note_trash", {{"id", "note-gone"}}),
      cmd_line("note_purge", {{"id", "note-gone"}}),
  });
  ASSERT_EQ(out.size(), 2u) << err;
  // The locked note is closed: its sealed content may need the attachment, so it stays.
  EXPECT_EQ(notelock_commands_ok(out[1])["blobsUnchecked"], 1);
  EXPECT_TRUE(fs::exists(gone_file));
  ASSERT_EQ(journals().size(), 1u);

  // The empty id list purges nothing new, so any removal in this run is work left over from the
  // journal.
  auto unlocked = run_on_vault({
      cmd_line("note_unlock", {{"id", "note-own"}, {"password", kOwnPassword}}),
      cmd_line("notes_purge", {{"ids", Json::array()}}),
      cmd_line("note_get", {{"id", "note-own"}}),
      Json{{"uri", "notelock://localhost/" + own_image}}.dump(),
  });
  ASSERT_EQ(unlocked.size(), 4u) << err;
  EXPECT_EQ(notelock_commands_ok(unlocked[0]), nullptr);
  // The retry after the unlock, or this pass behind it, read the open note and removed the rest.
  EXPECT_EQ(notelock_commands_ok(unlocked[1])["blobsUnchecked"], 0);
  EXPECT_FALSE(fs::exists(gone_file));
  EXPECT_TRUE(journals().empty());
  // Clearing the leftover must not harm the note that held it up: its text and its own image still
  // open.
  EXPECT_EQ(notelock_commands_ok(unlocked[2])["doc"], testing::paragraph_doc("secret words of note-own"));
  EXPECT_EQ(notelock_commands_ok(unlocked[3])["status"], 200);
}

// A legacy lock is turned into an own lock at the first unlock, but only if its password meets the
// present minimum of 8 characters. "legacy7" has 7, so unlocking is refused and the file stays
// byte for byte; "legacy88" has 8 and the note is locked again as own.
TEST_F(LockedNoteFlows, LegacyNotesBecomeOwnWithEightCharacters) {
  struct Case {
    std::string folder;
    std::string password;
    bool relocked;
  };
  for (const Case& c : {Case{"legacy7", "legacy7", false}, Case{"legacy8", kLegacyPassword, true}}) {
    SCOPED_TRACE(c.password);
    const fs::path root = home / c.folder;
    // Each case gets a vault of its own. That is why run is used here: run_on_vault would open the
    // fixture's vault.
    auto created = run({cmd_line("vault_open", {{"path", root.string()}})});
    ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
    const std::string image = plain_note_with_image(root, "note-legacy");
    lockfix({"lock", root.string(), "note-legacy", "legacy"}, c.password);
    const fs::path file = *note_dir(root, "note-legacy") / "note.json";
    const std::string before = testing::read_bytes(file);

    // Unlocks twice with a lock in between. The first unlock converts the note, and the second
    // shows that the converted note opens with the same password.
    auto out = run({
        cmd_line("vault_open", {{"path", root.string()}}),
        cmd_line("note_unlock", {{"id", "note-legacy"}, {"password", c.password}}),
        cmd_line("note_lock_lock"),
        cmd_line("note_unlock", {{"id", "note-legacy"}, {"password", c.password}}),
        cmd_line("note_get", {{"id", "note-legacy"}}),
        Json{{"uri", "notelock://localhost/" + image}}.dump(),
    });
    ASSERT_EQ(out.size(), 6u) << err;
    if (!c.relocked) {
      EXPECT_EQ(error(out[1]), "the password must be at least 8 characters");
      // The refusal comes before anything is written, so the note keeps its legacy lock.
      EXPECT_EQ(testing::read_bytes(file), before);
      continue;
    }
    EXPECT_EQ(notelock_commands_ok(out[1]), nullptr);
    EXPECT_EQ(notelock_commands_ok(out[3]), nullptr);
    EXPECT_EQ(notelock_commands_ok(out[4])["lockKind"], "own");
    EXPECT_EQ(notelock_commands_ok(out[4])["doc"], testing::paragraph_doc("secret words of note-legacy"));
    EXPECT_EQ(notelock_commands_ok(out[5])["status"], 200);
    const Json locked = read_json_file(file).value()["locked"];
    EXPECT_EQ(locked["kind"], "own");
    EXPECT_EQ(locked["v"], 2);
    // Converting a note does not remove the legacy block from vault.json; other notes may still
    // depend on it.
    EXPECT_TRUE(read_json_file(root / "vault.json").value().contains("noteLock"));
  }
}

// The order of the steps matters: the note is locked for the earlier pair, vault.json is copied
// while it holds that pair, and only then is the pair replaced. From there on the copy in
// .stversions is the one place in the vault that has the earlier pair.
TEST_F(LockedNoteFlows, AUniversalNoteOpensWithAnEarlierPasswordKeptOnlyInAStversionsCopy) {
  lockfix({"universal", vault().string()}, kEarlierPassword);
  plain_note_with_image(vault(), "note-earlier");
  lockfix({"lock", vault().string(), "note-earlier", "universal"});
  lockfix({"copy", vault().string(), "vault~20240101.json", "--stversions"});
  lockfix({"universal", vault().string()}, kUniversalPassword);
  // Makes sure the tool did not keep the replaced pair as retired, which would let the note open
  // without the copy being read.
  ASSERT_FALSE(vault_json().contains("notePasswordRetired"));

  auto out = run_on_vault({
      cmd_line("note_unlock", {{"id", "note-earlier"}, {"password", kUniversalPassword}}),
      cmd_line("note_unlock", {{"id", "note-earlier"}, {"password", kEarlierPassword}}),
      cmd_line("note_get", {{"id", "note-earlier"}}),
  });
  ASSERT_EQ(out.size(), 3u) << err;
  // The current password is right for the vault but not for this note, so the message names the
  // earlier password instead of calling it wrong.
  EXPECT_TRUE(error(out[0]).starts_with("this note is encrypted with an earlier universal password")) << out[0];
  EXPECT_EQ(notelock_commands_ok(out[1]), nullptr);
  EXPECT_EQ(notelock_commands_ok(out[2])["lockedView"], true);
  // Opening the note also writes the recovered pair back to vault.json as retired, so it no longer
  // depends on the copy.
  EXPECT_EQ(vault_json()["notePasswordRetired"].size(), 1u);
}

// Notebooks that reach the vault with a lock (prepared by lockfix as another device would leave
// them): notes filed in them are sealed without a password, open with the notebook's password, and
// lose their lock again with note_decrypt.
class NotebookLockFlows : public LockedNoteFlows {
 protected:
  static constexpr const char* kNotebookPassword = "notebook pw 1";
  static constexpr const char* kNewNotebookPassword = "notebook pw 2";

  // Like lockfix, but gives back what the tool printed. It cannot use ASSERT because it returns a
  // value, so after a failed start it gives a null value.
  Json lockfix_json(const std::vector<std::string>& args, const std::string& password = "") {
    std::vector<std::string> argv = {ORVIK_LOCKFIX_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto made = run_child_with_timeout(argv, ChildOptions{.stdin_bytes = password});
    EXPECT_TRUE(made) << made.error();
    if (!made) return Json();
    EXPECT_EQ(made->exit_code, 0) << made->err;
    return parse_json_text(made->out).value_or(Json());
  }

  // Writes the record without a lock; the tool adds the lock afterwards, once the notes are in
  // place.
  void notebook_record(const std::string& id) {
    testing::write_bytes(vault() / "notebooks" / (id + ".json"), Json{{"id", id}, {"name", "Book " + id}}.dump(2));
  }

  // A plain note of the notebook with an image, secret words and a history slot that repeats them.
  std::string note_in(const std::string& id, const std::string& notebook, const std::string& words) {
    const std::string image = plain_note_with_image(vault(), id);
    Json note = read_json_file(note_folder(id) / "note.json").value();
    note["notebook"] = notebook;
    note["doc"] = testing::paragraph_doc(words);
    testing::write_bytes(note_folder(id) / "note.json", note.dump(2));
    // The history slot repeats the same words, so sealing the note alone would leave them readable
    // on disk. It is filed under 900, which is the version the kill test asks for.
    testing::write_bytes(note_folder(id) / "history" / "900.json", note.dump(2));
    return image;
  }

  // Checks that the note is locked for the given key and that no plaintext is left: not the image,
  // not the history, and not the words in any file of the vault. The title is expected to stay
  // readable.
  void expect_sealed_for(const std::string& id, const std::string& notebook, const std::string& fingerprint,
                         const std::string& image, const std::string& words) {
    SCOPED_TRACE(id);
    const Json note = read_json_file(note_folder(id) / "note.json").value();
    ASSERT_TRUE(note.contains("locked")) << err;
    EXPECT_EQ(note["locked"]["kind"], "notebook");
    EXPECT_EQ(note["locked"]["key"]["nb"], notebook);
    EXPECT_EQ(note["locked"]["key"]["fp"], fingerprint);
    EXPECT_EQ(note["title"], "Locked " + id);
    EXPECT_FALSE(fs::exists(vault() / "blobs" / image.substr(0, 2) / image));
    EXPECT_FALSE(fs::exists(note_folder(id) / "history"));
    // Looks through the whole vault, so the words must belong to one note. A plain note elsewhere
    // with the same words would fail the check.
    for (const auto& [path, bytes] : testing::file_snapshot(vault())) {
      EXPECT_EQ(bytes.find(words), std::string::npos) << path;
    }
  }
};

// Notes lying plain in a notebook are sealed by the next command that writes them, whether a save
// or a pin. The test then opens them with the notebook passwords, and last replaces the notebook's
// key to show that a changed key is not used before it is confirmed.
TEST_F(NotebookLockFlows, NotesFiledInALockedNotebookAreSealedWithoutAPassword) {
  notebook_record("nb-own");
  notebook_record("nb-universal");
  const std::string saved_image = note_in("note-saved", "nb-own", "zebrasaved words");
  const std::string pinned_image = note_in("note-pinned", "nb-own", "zebrapinned words");
  const std::string universal_image = note_in("note-universal", "nb-universal", "zebrauniversal words");
  // The copy has words of its own, so the check for them further down shows that the copy was
  // sealed as well as the note.
  testing::write_bytes(note_folder("note-saved") / "note.conflict-x.json",
                       Json{{"id", "note-saved"}, {"title", "Copy"}, {"doc", testing::paragraph_doc("zebracopy words")}}.dump());

  const Json own = lockfix_json({"notebook", vault().string(), "nb-own", "own"}, kNotebookPassword);
  const Json universal = lockfix_json({"notebook", vault().string(), "nb-universal", "universal"}, kUniversalPassword);
  ASSERT_TRUE(own.contains("fingerprint"));
  // The notebook's lock is mirrored in vault.json, besides the notebook record itself.
  EXPECT_TRUE(vault_json()["notebookLocks"].contains("nb-own"));

  Json saved = read_json_file(note_folder("note-saved") / "note.json").value();
  saved["doc"] = testing::paragraph_doc("zebrasaved words, edited");
  Json universal_note = read_json_file(note_folder("note-universal") / "note.json").value();
  // Three ways to touch a note: an edited save, a pin and a save of the note as read. Each has to
  // seal it, the last one even though its content did not change.
  auto out = run_on_vault({
      cmd_line("note_save", {{"note", saved}}),
      cmd_line("note_pin", {{"id", "note-pinned"}, {"pinned", true}}),
      cmd_line("note_save", {{"note", universal_note}}),
      cmd_line("search_ids", {{"query", "zebrasaved"}}),
      cmd_line("search_ids", {{"query", "zebrapinned"}}),
      cmd_line("note_get", {{"id", "note-saved"}}),
  });
  ASSERT_EQ(out.size(), 6u) << err;
  // The save answers with the opened view although the file is now sealed, so the page can go on
  // editing without a password.
  EXPECT_EQ(notelock_commands_ok(out[0])["lockedView"], true) << err;
  EXPECT_EQ(notelock_commands_ok(out[1]), nullptr);
  EXPECT_EQ(notelock_commands_ok(out[2])["lockedView"], true);
  EXPECT_EQ(notelock_commands_ok(out[3]), Json::array());
  EXPECT_EQ(notelock_commands_ok(out[4]), Json::array());
  EXPECT_EQ(notelock_commands_ok(out[5])["title"], "Locked note-saved");
  // The pass reports its problems on the error output, so the absence of its tag there means no
  // note was refused.
  EXPECT_EQ(err.find("[notebook-lock]"), std::string::npos) << err;
  expect_sealed_for("note-saved", "nb-own", own["fingerprint"], saved_image, "zebrasaved");
  expect_sealed_for("note-pinned", "nb-own", own["fingerprint"], pinned_image, "zebrapinned");
  expect_sealed_for("note-universal", "nb-universal", universal["fingerprint"], universal_image, "zebrauniversal");
  const Json copy = read_json_file(note_folder("note-saved") / "note.conflict-x.json").value();
  EXPECT_EQ(copy["locked"]["kind"], "notebook");
  EXPECT_EQ(copy["locked"]["key"]["nb"], "nb-own");
  expect_sealed_for("note-saved", "nb-own", own["fingerprint"], saved_image, "zebracopy");

  // Only note-saved is unlocked with the notebook password, yet note-pinned opens too: the
  // password opens the notebook's secret, and that fits the notes locked for it.
  auto opened = run_on_vault({
      cmd_line("note_unlock", {{"id", "note-saved"}, {"password", "wrong notebook pw"}}),
      cmd_line("note_unlock", {{"id", "note-saved"}, {"password", kNotebookPassword}}),
      cmd_line("note_get", {{"id", "note-saved"}}),
      cmd_line("note_get", {{"id", "note-pinned"}}),
      cmd_line("note_unlock", {{"id", "note-universal"}, {"password", kUniversalPassword}}),
      cmd_line("note_get", {{"id", "note-universal"}}),
      Json{{"uri", "notelock://localhost/" + universal_image}}.dump(),
  });
  ASSERT_EQ(opened.size(), 7u) << err;
  EXPECT_EQ(error(opened[0]), "wrong password");
  EXPECT_EQ(notelock_commands_ok(opened[1]), nullptr);
  EXPECT_EQ(notelock_commands_ok(opened[2])["doc"], testing::paragraph_doc("zebrasaved words, edited"));
  EXPECT_EQ(notelock_commands_ok(opened[2])["lockKind"], "notebook");
  EXPECT_EQ(notelock_commands_ok(opened[3])["doc"], testing::paragraph_doc("zebrapinned words"));
  EXPECT_EQ(notelock_commands_ok(opened[4]), nullptr);
  EXPECT_EQ(notelock_commands_ok(opened[5])["doc"], testing::paragraph_doc("zebrauniversal words"));
  EXPECT_EQ(notelock_commands_ok(opened[6])["status"], 200);

  // Another device replaces the notebook's key pair: plain notes filed there stay plain until the
  // new key is confirmed with the notebook password.
  const Json replaced = lockfix_json({"notebook", vault().string(), "nb-own", "own"}, kNewNotebookPassword);
  note_in("note-late", "nb-own", "zebralate words");
  note_in("note-new-key", "nb-own", "zebranewkey words");
  // The tool locks this note for the new key directly. It gives the later run something to open
  // with the new password, which is how the new key is confirmed.
  lockfix({"lock", vault().string(), "note-new-key", "notebook"});
  auto refused = run_on_vault({cmd_line("note_pin", {{"id", "note-late"}, {"pinned", true}})});
  ASSERT_EQ(refused.size(), 1u);
  // The pin command succeeds although the sealing was refused. The refusal is seen only in the log
  // and in the note staying plain.
  EXPECT_EQ(notelock_commands_ok(refused[0]), nullptr);
  EXPECT_FALSE(read_json_file(note_folder("note-late") / "note.json").value().contains("locked"));
  EXPECT_NE(err.find("[notebook-lock] note-late: the key of this notebook differs from the one this device knows; "
                     "enter the notebook password once to confirm it"),
            std::string::npos)
      << err;

  // Unlocking with the new password confirms the new key, and the next write of note-late, here
  // the unpinning, then seals it for that key.
  auto confirmed = run_on_vault({
      cmd_line("note_unlock", {{"id", "note-new-key"}, {"password", kNewNotebookPassword}}),
      cmd_line("note_pin", {{"id", "note-late"}, {"pinned", false}}),
  });
  ASSERT_EQ(confirmed.size(), 2u) << err;
  EXPECT_EQ(notelock_commands_ok(confirmed[0]), nullptr);
  EXPECT_EQ(notelock_commands_ok(confirmed[1]), nullptr);
  const Json late = read_json_file(note_folder("note-late") / "note.json").value();
  ASSERT_TRUE(late.contains("locked")) << err;
  EXPECT_EQ(late["locked"]["key"]["fp"], replaced["fingerprint"]);
}

// A run killed at each step of a first lock: the next open leaves no plaintext of the note on disk,
// and its history answers nothing readable, whether or not the scrub had begun.
TEST_F(NotebookLockFlows, AFirstLockKilledAtAnyStepIsScrubbedAtTheNextOpen) {
  notebook_record("nb-own");
  lockfix_json({"notebook", vault().string(), "nb-own", "own"}, kNotebookPassword);
  struct Case {
    const char* point;
    bool written;  // whether the locked note was on disk when the run ended
  };
  // The points follow the order of a first lock. Only at the first is the sealed note not yet
  // written; from the second on it is, and what remains is removing the plaintext history and
  // files.
  const Case cases[] = {{"lock.recorded", false},
                        {"lock.written", true},
                        {"lock.history", true},
                        {"lock.files", true},
                        {"lock.scrubbed", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // Earlier rounds leave their notes in the same vault, so each round needs its own id and
    // words. Round 1 leaves a plain note with "zebrakill1 words", which a search for "zebrakill2
    // words" does not match.
    const std::string id = "note-kill-" + std::to_string(++round);
    const std::string words = "zebrakill" + std::to_string(round) + " words";
    const std::string image = note_in(id, "nb-own", words);
    const fs::path image_file = vault() / "blobs" / image.substr(0, 2) / image;

    // The kill point is handed to this one runner through its environment; the runs after it get
    // no such setting and work normally.
    auto killed = testing::run_cmd_script(home, {cmd_line("vault_open", {{"path", vault().string()}}),
                                                 cmd_line("note_pin", {{"id", id}, {"pinned", true}})},
                                          {std::string("ORVIK_CMD_KILL_AT=") + c.point});
    // A process ended by a signal may have no exit code, so anything other than a plain 0 counts
    // as killed.
    ASSERT_NE(killed.exit_code, std::optional<int>(0)) << killed.err;
    ASSERT_EQ(killed.lines.size(), 1u) << killed.err;  // the open answered, the pin never did
    const Json after_kill = read_json_file(note_folder(id) / "note.json").value();
    ASSERT_EQ(after_kill.contains("locked"), c.written);

    // Opening the vault is what finishes the interrupted work; the three commands then look for
    // anything still readable.
    auto out = run_on_vault({
        cmd_line("note_history", {{"id", id}}),
        cmd_line("note_version", {{"id", id}, {"at", 900}}),
        cmd_line("search_ids", {{"query", "zebrakill" + std::to_string(round)}}),
    });
    ASSERT_EQ(out.size(), 3u) << err;
    // No .scrub entry may hold work any more, in either case: finished where the note was locked,
    // and dropped where it was not.
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().extension() == ".scrub") {
        EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
      }
    }
    if (!c.written) {
      // The lock never happened: the note and its history are as they were.
      EXPECT_EQ(notelock_commands_ok(out[0]).size(), 1u);
      EXPECT_EQ(notelock_commands_ok(out[1])["doc"], testing::paragraph_doc(words));
      EXPECT_TRUE(fs::exists(image_file));
      continue;
    }
    EXPECT_EQ(notelock_commands_ok(out[0]), Json::array());
    // The version cannot be answered because its file is gone, so the request fails on reading it
    // instead of returning old text.
    EXPECT_NE(error(out[1]).find("version 900: reading "), std::string::npos);
    EXPECT_EQ(notelock_commands_ok(out[2]), Json::array());
    EXPECT_FALSE(fs::exists(image_file));
    EXPECT_FALSE(fs::exists(note_folder(id) / "history"));
    for (const auto& [path, bytes] : testing::file_snapshot(vault())) {
      EXPECT_EQ(bytes.find(words), std::string::npos) << path;
    }
  }
}

// Takes two locked notes, one complete and one whose sealed attachment is missing. The first must
// come back exactly as it was before locking, and the second must be left untouched.
TEST_F(NotebookLockFlows, DecryptRestoresThePlainNoteOrChangesNothing) {
  const std::string image = plain_note_with_image(vault(), "note-own");
  const std::string away_image = plain_note_with_image(vault(), "note-away");
  lockfix({"lock", vault().string(), "note-own", "own"}, kOwnPassword);
  lockfix({"lock", vault().string(), "note-away", "own"}, kOwnPassword);
  // Once a note is locked, its resource names the sealed file rather than the original image.
  auto sealed_of = [&](const std::string& id) {
    return read_json_file(note_folder(id) / "note.json").value()["resources"][0]["sha256"].get<std::string>();
  };
  const std::string sealed = sealed_of("note-own");
  const std::string away_sealed = sealed_of("note-away");
  // Deletes the sealed attachment, as if the note had arrived by sync before its files.
  fs::remove(vault() / "blobs" / away_sealed.substr(0, 2) / away_sealed);
  const std::string away_before = testing::read_bytes(note_folder("note-away") / "note.json");

  // The first decrypt comes before the unlock and is refused, so removing a lock needs an opened
  // note. The two encrypt commands at the end are refused with a password and without one.
  auto out = run_on_vault({
      cmd_line("note_decrypt", {{"id", "note-own"}}),
      cmd_line("note_unlock", {{"id", "note-own"}, {"password", kOwnPassword}}),
      cmd_line("note_decrypt", {{"id", "note-own"}}),
      cmd_line("note_get", {{"id", "note-own"}}),
      cmd_line("note_unlock", {{"id", "note-away"}, {"password", kOwnPassword}}),
      cmd_line("note_decrypt", {{"id", "note-away"}}),
      cmd_line("note_encrypt", {{"id", "note-own"}, {"password", "whatever pw"}}),
      cmd_line("note_encrypt", {{"id", "note-own"}}),
  });
  ASSERT_EQ(out.size(), 8u) << err;
  EXPECT_EQ(error(out[0]), "this note is encrypted; enter the password to open it");
  EXPECT_EQ(notelock_commands_ok(out[1]), nullptr);
  EXPECT_EQ(raw[2], R"({"ok":{"missing":0}})");
  EXPECT_EQ(notelock_commands_ok(out[3])["doc"], testing::paragraph_doc("secret words of note-own"));
  EXPECT_FALSE(notelock_commands_ok(out[3]).contains("lockedView"));
  const fs::path image_file = vault() / "blobs" / image.substr(0, 2) / image;
  // The file under the image's old name hashes to that name, so the restored bytes are the
  // original ones.
  EXPECT_EQ(sha256_hex(testing::read_bytes(image_file)), image);
  // The sealed file has no further use after the decrypt and must not stay behind.
  EXPECT_FALSE(fs::exists(vault() / "blobs" / sealed.substr(0, 2) / sealed));
  EXPECT_FALSE(read_json_file(note_folder("note-own") / "note.json").value().contains("locked"));

  EXPECT_EQ(notelock_commands_ok(out[4]), nullptr);
  EXPECT_EQ(error(out[5]),
            "Some attachments of this note are not on this device yet. Wait until they download, then try again.");
  // All attachments must be available before anything is changed, so the refused note keeps its
  // record byte for byte and no plaintext image appears.
  EXPECT_EQ(testing::read_bytes(note_folder("note-away") / "note.json"), away_before);
  EXPECT_FALSE(fs::exists(vault() / "blobs" / away_image.substr(0, 2) / away_image));
  const std::string refusal = "encrypting a single note is no longer supported; move the note to an encrypted notebook";
  EXPECT_EQ(error(out[6]), refusal);
  EXPECT_EQ(error(out[7]), refusal);
  // Holds after the success and the failure alike: neither may leave a temporary decrypt entry in
  // the vault.
  for (const auto& entry : fs::directory_iterator(vault())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("decrypt.tmp-")) << entry.path();
  }

  // Uses run and not run_on_vault, so no vault is open. That is reported ahead of the refusal
  // given above.
  auto closed = run({cmd_line("note_encrypt", {{"id", "note-own"}, {"password", "whatever pw"}})});
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(error(closed[0]), "no vault is open");
}

}  // namespace
}  // namespace orvik
