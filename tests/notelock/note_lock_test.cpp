// Locked notes: the lock record, opening with a key, locking in place with its scrub, and the
// note keys by lock kind.
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/note_key.hpp"
#include "crypto/sealed.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_access.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/note_unlock.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/scrub.hpp"
#include "notelock/unlock_session.hpp"
#include "notes/note_save.hpp"
#include "support/vault_session.hpp"
#include "util/digest.hpp"
#include "support/temp_dir.hpp"
#include "vault/blob_copies.hpp"
#include "vault/blobs.hpp"
#include "vault/memory_blobs.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cheap_key_file;
using testing::key_pair_entry;
using testing::read_bytes;
using testing::test_key;
using testing::write_bytes;

// Drives note locking and unlocking against a vault folder on disk and checks the files, the error
// texts and the session that result. The usual path is to write a plain note.json and its
// attachments by hand, read the note back, lock it, and open it again with the key or the
// password. The JSON read before a lock is also handed to lock_note as the state expected on disk,
// so it has to be read after the last write. Opened keys and decrypted attachments outlive a
// single call, which is why tests clear them before checking what the next call does by itself.
// The callback here is what the lock and unlock calls receive for reporting changed notes.
std::expected<void, std::string> note_lock_reindex(VaultSession& vault, const std::vector<std::string>& ids) {
  return on_notes_changed(vault, ids);
}

// gtest builds a new object of this class for each test, so the vault member is set up anew each
// time. The helpers write straight to the vault's files, which lets a test plant states that the
// normal save path would not produce.
class NoteLock : public testing::NotelockTest {
 protected:
  const Path& root() const { return f.vault(); }
  // The result of note_dir is dereferenced unchecked, so the id must be one it accepts. The same
  // holds for the name given to blob.
  Path note_file(const std::string& id) const { return *note_dir(root(), id) / "note.json"; }
  Path blob(const std::string& name) const { return *blob_file_path(root(), name); }

  // Stores the bytes as an attachment file and answers its name.
  std::string attach(const std::string& bytes) const {
    // The name is the hash of the content, so attaching equal bytes twice gives one file. Tests
    // that need separate files must attach different text.
    const std::string name = sha256_hex(bytes);
    write_bytes(blob(name), bytes);
    return name;
  }

  // The names in blobs are only listed, not created: attach the bytes first, or a later lock finds
  // the attachment absent and refuses. Both times are fixed at 1000 so that a test can tell
  // exactly whether a lock moved "updated".
  Json plain_note(const std::string& id, const std::vector<std::string>& blobs = {}, const std::string& text = "words") {
    Json resources = Json::array();
    for (const auto& name : blobs) resources.push_back(Json{{"sha256", name}, {"mime", "image/png"}});
    return Json{{"id", id},
                {"title", "Title of " + id},
                {"tags", Json::array({"t1"})},
                {"notebook", "nb-1"},
                {"created", 1000},
                {"updated", 1000},
                {"doc", testing_doc(text)},
                {"resources", resources},
                {"source", Json{{"kind", "web"}, {"url", "https://example.org/secret"}}}};
  }
  // One paragraph with one text run, small enough to compare whole after a round trip through
  // encryption.
  static Json testing_doc(const std::string& text) {
    return Json{{"type", "doc"},
                {"content", Json::array({Json{{"type", "paragraph"},
                                              {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}})}};
  }

  // value() throws when the note cannot be read, which ends the test at that point instead of
  // going on with an empty note.
  Json stored(const std::string& id) const { return read_note_json(root(), id).value(); }

  // Locks the note as written on disk (kind own, a cheap key file) and answers the editor view.
  std::expected<Json, std::string> lock_stored(const std::string& id, const SecureBytes& key, bool bump = true) {
    const Json before = stored(id);
    const NoteLockKeyEntry entry{NoteLockKind::Own, cheap_key_file("password", key)};
    return lock_note(*f.session, key, entry, before, &before, bump, {}, {}, note_lock_reindex);
  }

  // Counts regular files at any depth below blobs. If the folder cannot be opened, the error code
  // form of the iterator gives the end iterator and the count is 0 instead of an exception.
  size_t blob_file_count() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root() / "blobs", ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  testing::VaultFixture f;
};

// encrypt_note only returns the locked record, so the test can look at the visible part and the
// sealed part side by side without a lock_note write in between.
TEST_F(NoteLock, TheRecordOfANoteWithoutDocResourcesOrSourceKeepsItsVisibleFields) {
  const SecureBytes key = test_key(1);
  // lockedView and lockKind belong to the opened view of a note. They are put in here to prove
  // that they do not end up in the stored record.
  const Json note{{"id", "bare-note"}, {"title", "Bare"}, {"tags", Json::array({"x"})}, {"notebook", "nb-1"},
                  {"lockedView", true}, {"lockKind", "own"}};
  auto sealed = encrypt_note(root(), key, NoteLockKind::Own, Json{{"k", 1}}, note);
  ASSERT_TRUE(sealed) << sealed.error();
  const Json& locked = sealed->note;
  EXPECT_EQ(locked["title"], "Bare");
  EXPECT_EQ(locked["tags"], Json::array({"x"}));
  EXPECT_EQ(locked["notebook"], "nb-1");
  // What stays visible is a fixed placeholder: a document with one empty paragraph, no resources,
  // and a source with null fields. It looks the same whatever the note held.
  EXPECT_EQ(locked["doc"], (Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}}})}}));
  EXPECT_EQ(locked["resources"], Json::array());
  EXPECT_EQ(locked["source"], (Json{{"application", nullptr}, {"kind", "note"}, {"url", nullptr}}));
  EXPECT_FALSE(locked.contains("lockedView"));
  EXPECT_FALSE(locked.contains("lockKind"));
  EXPECT_EQ(locked["locked"]["kind"], "own");
  EXPECT_EQ(locked["locked"]["v"], 2);
  EXPECT_EQ(locked["locked"]["key"], (Json{{"k", 1}}));

  auto content = open_locked_data(key, locked);
  ASSERT_TRUE(content) << content.error();
  // The sealed part records what was really there, so it differs from the placeholders: the
  // missing document becomes an empty content list and the missing source becomes null. "blobs"
  // maps plain attachment names to their sealed files and is empty here.
  EXPECT_EQ(*content, (Json{{"blobs", Json::object()},
                            {"doc", Json{{"type", "doc"}, {"content", Json::array()}}},
                            {"resources", Json::array()},
                            {"source", nullptr}}));
  EXPECT_TRUE(sealed->plaintext_names.empty());
  EXPECT_TRUE(sealed->stale_names.empty());

  // The content is bound to the note id and the key.
  Json moved = locked;
  // The id goes into the context under which the content is sealed, so sealed data moved to
  // another note does not open even with the right key. A wrong key gives the same text, and the
  // caller cannot tell the two apart.
  moved["id"] = "other-note";
  EXPECT_EQ(open_locked_data(key, moved).error(), "wrong password or damaged note");
  EXPECT_EQ(open_locked_data(test_key(2), locked).error(), "wrong password or damaged note");
  Json cut = locked;
  // Text that is not base64 fails before any decryption, hence its own message. Removing the
  // member altogether gives a third one.
  cut["locked"]["data"] = "!!";
  EXPECT_EQ(open_locked_data(key, cut).error(), "encrypted note is damaged");
  cut["locked"].erase("data");
  EXPECT_EQ(open_locked_data(key, cut).error(), "encrypted note has no data");
  EXPECT_EQ(encrypt_note(root(), key, NoteLockKind::Own, nullptr, Json{{"title", "x"}}).error(), "note has no id");
}

// Locking again must not pile up sealed files. A second sealed copy under another name would raise
// the file count, and the old one would turn up in stale_names.
TEST_F(NoteLock, RelockingTheSameContentReusesEverySealedFile) {
  const SecureBytes key = test_key(1);
  const std::string a = attach("first attachment");
  const std::string b = attach("second attachment");
  f.write_note("note-one", plain_note("note-one", {a, b}));
  auto view = lock_stored("note-one", key);
  ASSERT_TRUE(view) << view.error();
  const Json locked = stored("note-one");
  ASSERT_EQ(locked["resources"].size(), 2u);
  // The visible md5 is the first 32 of the 64 hex digits of the sealed name, so it reveals nothing
  // beyond the sha256 next to it.
  EXPECT_EQ(locked["resources"][0]["md5"], locked["resources"][0]["sha256"].get<std::string>().substr(0, 32));
  EXPECT_EQ(locked["resources"][0]["name"], "encrypted");
  // Counted after the first lock, so the number covers the sealed files that the second encryption
  // is expected to reuse.
  const size_t files = blob_file_count();

  auto again = encrypt_note(root(), key, NoteLockKind::Own, nullptr, *view);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(blob_file_count(), files);
  EXPECT_TRUE(again->stale_names.empty());
  // The records themselves are not compared, only the decrypted maps: equal maps mean that both
  // attachments still point at the sealed files of the first lock.
  EXPECT_EQ(open_locked_data(key, again->note).value()["blobs"], open_locked_data(key, locked).value()["blobs"]);
}

// An attachment without bytes cannot be sealed. If the note already marks it as missing it is left
// out of the record; if not, the lock is refused, because dropping it silently would lose the
// reference.
TEST_F(NoteLock, AMissingAttachmentIsDroppedOnlyWhenMarkedMissing) {
  const SecureBytes key = test_key(1);
  // Only the hash is computed and no file is written, so the name is well formed but nothing
  // stands behind it.
  const std::string absent = sha256_hex("bytes nowhere on this device");
  struct Case {
    bool marked;
    bool ok;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    Json note = plain_note("note-gone");
    note["resources"] = Json::array({Json{{"sha256", absent}, {"missing", c.marked}}});
    auto sealed = encrypt_note(root(), key, NoteLockKind::Own, nullptr, note);
    ASSERT_EQ(sealed.has_value(), c.ok) << c.marked;
    if (!c.ok) {
      EXPECT_EQ(sealed.error(),
                "Some attachments of this note are not on this device. Encryption becomes possible once they are.");
      // The refused case ends here, since the checks below read the value of a result that holds
      // an error.
      continue;
    }
    EXPECT_EQ(sealed->note["resources"], Json::array());
    EXPECT_EQ(open_locked_data(key, sealed->note).value()["blobs"], Json::object());
  }
}

// Version 1 decides alone: a record with "v" 1 and kind "own" is Legacy. Otherwise the kind text
// counts, also without a version, and it is case-sensitive, so "Own" gives no kind. A "locked"
// that is not an object gives none either.
TEST_F(NoteLock, LockKindReadsVersionThenKind) {
  struct Case {
    Json record;
    std::optional<NoteLockKind> kind;
  };
  const Case cases[] = {
      {Json{{"locked", Json{{"v", 1}, {"kind", "own"}}}}, NoteLockKind::Legacy},
      {Json{{"locked", Json{{"v", 2}, {"kind", "universal"}}}}, NoteLockKind::Universal},
      {Json{{"locked", Json{{"kind", "notebook"}}}}, NoteLockKind::Notebook},
      {Json{{"locked", Json{{"kind", "own"}}}}, NoteLockKind::Own},
      {Json{{"locked", Json{{"kind", "Own"}}}}, std::nullopt},
      {Json{{"locked", Json{{"v", 2}}}}, std::nullopt},
      {Json{{"locked", "own"}}, std::nullopt},
      {Json{{"title", "plain"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_kind(c.record), c.kind) << c.record.dump();
}

TEST_F(NoteLock, OpeningDecryptsAttachmentsIntoMemoryAndSkipsOnlyWhatIsAbsent) {
  const SecureBytes key = test_key(1);
  const std::string a = attach("picture bytes");
  f.write_note("note-open", plain_note("note-open", {a}));
  ASSERT_TRUE(lock_stored("note-open", key));
  // Empties the memory store first, so that finding the attachment there later can only be the
  // work of the open being tested.
  clear_memory_blobs();
  const Json locked = stored("note-open");

  // A wrong key registers nothing.
  EXPECT_EQ(open_locked_note(root(), test_key(9), locked).error(), "wrong password or damaged note");
  EXPECT_FALSE(has_memory_blob(a));

  auto view = open_locked_note(root(), key, locked);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(has_memory_blob(a));
  // The view swaps the "locked" record for two plain members, and the document, source and
  // resources come back from the sealed part. The resource carries its plain name again, which is
  // the name the memory store uses.
  EXPECT_EQ((*view)["lockedView"], true);
  EXPECT_EQ((*view)["lockKind"], "own");
  EXPECT_FALSE(view->contains("locked"));
  EXPECT_EQ((*view)["doc"], testing_doc("words"));
  EXPECT_EQ((*view)["source"]["url"], "https://example.org/secret");
  EXPECT_EQ((*view)["resources"][0]["sha256"], a);

  // A missing sealed file opens without the attachment; a malformed sealed name fails the open.
  clear_memory_blobs();
  // The visible resource names the sealed file, so this is the file to delete to imitate a vault
  // whose attachment has not arrived.
  const std::string sealed_name = locked["resources"][0]["sha256"];
  fs::remove(blob(sealed_name));
  ASSERT_TRUE(open_locked_note(root(), key, locked));
  EXPECT_FALSE(has_memory_blob(a));

  // The content is decrypted, altered and sealed again with the same key and the same note
  // context. Decryption therefore succeeds, and the failure can come only from the bad file name
  // inside.
  Json content = open_locked_data(key, locked).value();
  content["blobs"][a]["sha"] = "NOT-A-NAME";
  Json damaged = locked;
  damaged["locked"]["data"] =
      base64_encode(crypto::seal_with_random_nonce(key, content.dump(), note_content_context("note-open")));
  EXPECT_EQ(open_locked_note(root(), key, damaged).error(), "invalid sha256: NOT-A-NAME");
}

// A file goes only if no other note still needs it. The locked note's own mention does not count,
// a mention in another note's text or history does, and for sealed files the name must stand as a
// whole.
TEST_F(NoteLock, TheScrubCountsMentionsByWhereTheyAre) {
  const std::string own = attach("only the locked note");
  const std::string other = attach("another note too");
  const std::string history = attach("another note's history");
  const std::string stale_kept = attach("sealed, still named whole");
  const std::string stale_gone = attach("sealed, named inside a longer run");
  f.write_note("note-lock", Json{{"id", "note-lock"}, {"resources", Json::array({Json{{"sha256", own}}})}});
  // The name of stale_gone is followed directly by "ab", which makes a run of 64 + 2 = 66 hex
  // digits. That is not a mention of the 64-digit name, so the file counts as unused and is
  // deleted.
  f.write_note("note-else", Json{{"id", "note-else"}, {"text", other + " " + stale_kept + " " + stale_gone + "ab"}});
  write_bytes(*note_dir(root(), "note-else") / "history" / "1.json", Json{{"x", history}}.dump());

  // "not-a-name" is no hash and has no file. It is in the list to show that such an entry does not
  // keep the other names from being handled.
  scrub_plaintext_copies(root(), {own, other, history, "not-a-name"}, {stale_kept, stale_gone}, "note-lock");
  EXPECT_FALSE(fs::exists(blob(own)));
  EXPECT_TRUE(fs::exists(blob(other)));
  EXPECT_TRUE(fs::exists(blob(history)));
  EXPECT_TRUE(fs::exists(blob(stale_kept)));
  EXPECT_FALSE(fs::exists(blob(stale_gone)));
}

// A note that cannot be read might name the sealed file. Deleting the file on incomplete knowledge
// could lose an attachment for good, so it is kept and a diagnostic line says so.
TEST_F(NoteLock, TheStaleScrubKeepsEverythingWhenANoteFileCannotBeRead) {
  const std::string stale = attach("sealed and unused");
  f.write_note("note-lock", Json{{"id", "note-lock"}});
  // A folder where a link to nothing readable stands: the walk cannot read it.
  fs::create_directories(*note_dir(root(), "note-else"));
  fs::create_symlink("/nonexistent/target", *note_dir(root(), "note-else") / "note.json");
  scrub_plaintext_copies(root(), {}, {stale}, "note-lock");
  EXPECT_TRUE(fs::exists(blob(stale)));
  // Checked first because back() on an empty list is undefined.
  ASSERT_FALSE(diag_lines.empty());
  EXPECT_TRUE(diag_lines.back().starts_with("[note-lock] encrypted files kept: ")) << diag_lines.back();
}

TEST_F(NoteLock, AFirstLockWipesEveryPlaintextTraceAndARelockOnlyWhatItReplaced) {
  const SecureBytes key = test_key(1);
  const std::string a = attach("first picture");
  const std::string b = attach("second picture");
  f.write_note("note-wipe", plain_note("note-wipe", {a}));
  const Path dir = *note_dir(root(), "note-wipe");
  // The second picture is named only in this history version. Its file can be found for deletion
  // only from there, so the names have to be collected before the history folder is removed.
  write_bytes(dir / "history" / "1.json", plain_note("note-wipe", {b}).dump());
  write_bytes(root() / ".stversions/notes/no/note-wipe/note~20240101.json", "old plaintext");
  // The copy lies in a folder named after the first two characters of the hash, with a suffix
  // behind the full name, so a lookup by exact file name would not find it.
  write_bytes(root() / ".stversions/blobs" / a.substr(0, 2) / (a + "~20240101"), "first picture");
  // The rows are keyed differently, this one by the attachment's plain hash and the next by the
  // note id, so the lock needs both to clear the tables.
  ASSERT_TRUE(f.db().exec("INSERT INTO blob_text(sha, kind, chars, text, at) VALUES('" + a + "', 'ocr', 5, 'words', 1)"));
  ASSERT_TRUE(f.db().exec("INSERT INTO note_vec(note_id, mtime, hash, vec) VALUES('note-wipe', 1, 'h', x'00')"));

  ASSERT_TRUE(lock_stored("note-wipe", key));
  EXPECT_FALSE(fs::exists(dir / "history"));
  EXPECT_FALSE(fs::exists(blob(a)));
  EXPECT_FALSE(fs::exists(blob(b)));
  EXPECT_FALSE(fs::exists(root() / ".stversions/notes/no/note-wipe"));
  EXPECT_FALSE(fs::exists(root() / ".stversions/blobs" / a.substr(0, 2) / (a + "~20240101")));
  EXPECT_EQ(f.db().query_int64("SELECT count(*) FROM blob_text").value(), 0);
  EXPECT_EQ(f.db().query_int64("SELECT count(*) FROM note_vec").value(), 0);
  // Taken before the relock, which replaces the resource list and with it the only visible mention
  // of this sealed file.
  const std::string old_sealed = stored("note-wipe")["resources"][0]["sha256"];

  // A relock with the attachment replaced drops the earlier sealed file but leaves .stversions.
  write_bytes(root() / ".stversions/notes/no/note-wipe/note~later.json", "kept by the tool");
  Json changed = open_locked_note(root(), key, stored("note-wipe")).value();
  const std::string c = attach("third picture");
  changed["resources"] = Json::array({Json{{"sha256", c}}});
  const Json before = stored("note-wipe");
  // Reuses the key entry already stored in the note. The content key stays the same, so the
  // password that opened the note before still fits.
  const NoteLockKeyEntry entry{NoteLockKind::Own, before["locked"]["key"]};
  ASSERT_TRUE(lock_note(*f.session, key, entry, changed, &before, true, {}, {}, note_lock_reindex));
  EXPECT_FALSE(fs::exists(blob(old_sealed)));
  // The new attachment was written in plain form for the relock, so its plain file has to go just
  // as on a first lock.
  EXPECT_FALSE(fs::exists(blob(c)));
  EXPECT_TRUE(fs::exists(root() / ".stversions/notes/no/note-wipe/note~later.json"));
}

// Display and export copies lie outside the vault folder and would otherwise stay readable after
// the lock. The copy of another note's attachment in the same folder must survive.
TEST_F(NoteLock, LockingRemovesTheCopiesOfItsAttachmentsFromTheCaches) {
  testing::TempDir caches;
  const std::string svg = attach("<svg xmlns='http://www.w3.org/2000/svg'><text>secret</text></svg>");
  const std::string kept = attach("<svg xmlns='http://www.w3.org/2000/svg'><text>other note</text></svg>");
  f.write_note("note-c", plain_note("note-c", {svg}));
  f.write_note("note-other", plain_note("note-other", {kept}));
  // The copies are made before the lock because they need the plain file. The cache folder is not
  // passed to lock_stored, so finding them again depends on what these calls leave behind.
  auto display = blob_path(root(), caches.path(), svg);
  auto exported = blob_export(root(), caches.path(), svg, "picture.svg");
  auto other = blob_export(root(), caches.path(), kept, "other.svg");
  ASSERT_TRUE(display && exported && other);

  ASSERT_TRUE(lock_stored("note-c", test_key(9)));
  EXPECT_FALSE(fs::exists(*display));
  EXPECT_FALSE(fs::exists(*exported));
  EXPECT_TRUE(fs::exists(*other));
}

// lock_note compares the file with the note the caller read. Here another writer gets in between,
// and going on would replace those words with the encrypted older text.
TEST_F(NoteLock, WritesOnlyOverTheNoteItRead) {
  const SecureBytes key = test_key(1);
  f.write_note("note-race", plain_note("note-race"));
  const Json read_before = stored("note-race");
  Json other = plain_note("note-race", {}, "the other writer's words");
  f.write_note("note-race", other);
  // Kept as raw bytes, so the later comparison also catches a rewrite with equal content but other
  // formatting.
  const std::string theirs = read_bytes(note_file("note-race"));
  const NoteLockKeyEntry entry{NoteLockKind::Own, nullptr};
  auto out = lock_note(*f.session, key, entry, read_before, &read_before, true, {}, {}, note_lock_reindex);
  EXPECT_EQ(out.error(), "the note changed after it was read; try again");
  EXPECT_EQ(read_bytes(note_file("note-race")), theirs);
}

// "updated" must grow even when the stored time is ahead of the clock. The lock then takes the
// stored value plus one: 99,999,999,999,999 becomes 100,000,000,000,000.
TEST_F(NoteLock, SavingTheSameContentWritesNothingAndUpdatedNeverGoesBack) {
  const SecureBytes key = test_key(1);
  Json note = plain_note("note-time");
  note["updated"] = 99'999'999'999'999;  // far in the future
  f.write_note("note-time", note);
  ASSERT_TRUE(lock_stored("note-time", key));
  EXPECT_EQ(stored("note-time")["updated"], 100'000'000'000'000);
  const std::string bytes = read_bytes(note_file("note-time"));

  Json view = open_locked_note(root(), key, stored("note-time")).value();
  // An older time alone is no change of content. The save succeeds but leaves the file byte for
  // byte as it was.
  view["updated"] = 5;
  const Json before = stored("note-time");
  const NoteLockKeyEntry entry{NoteLockKind::Own, before["locked"]["key"]};
  auto same = lock_note(*f.session, key, entry, view, &before, true, {}, {}, note_lock_reindex);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(read_bytes(note_file("note-time")), bytes);

  // Now the content differs and the note is written. The new time is the stored
  // 100,000,000,000,000 plus one, not derived from the 5 in the view. The earlier read still
  // matches the disk, because the save in between wrote nothing.
  view["doc"] = testing_doc("new words");
  ASSERT_TRUE(lock_note(*f.session, key, entry, view, &before, true, {}, {}, note_lock_reindex));
  EXPECT_EQ(stored("note-time")["updated"], 100'000'000'000'001);
}

// Adds password unlocking to the base fixture. A successful unlock leaves the note key in the
// session and opens() looks for it there, so tests call note_lock_lock first to make the password
// matter.
class NoteUnlock : public NoteLock {
 protected:
  // The note locked with a universal pair of `secret`, the pair written wherever `place` says.
  void lock_universal(const std::string& id, const SecureBytes& secret) {
    // The content key is wrapped for the public half of the pair and bound to the note id, so only
    // the secret half gets it back. The pair itself is not stored here: the caller has to put it
    // into vault.json or a copy of it.
    const SecureBytes key = test_key(40);
    const Json note = plain_note(id);
    f.write_note(id, note);
    const NoteLockKeyEntry entry{NoteLockKind::Universal,
                                 crypto::wrap_note_key(crypto::x25519_public_key(secret), key, id).value()};
    ASSERT_TRUE(lock_note(*f.session, key, entry, note, &note, false, {}, {}, note_lock_reindex));
    // Drops keys the lock may have left in the session. Without this a later unlock could succeed
    // without using the password.
    note_lock_lock();
  }
  std::expected<void, std::string> unlock(const std::string& id, const std::string& password) {
    return note_unlock(*f.session, id, password, note_lock_reindex);
  }
  // Takes no password: it is true only when the session can already supply the key and that key
  // also decrypts the content. A missing key gives false, not a test failure.
  bool opens(const std::string& id) {
    auto key = unlock_note_key(root(), stored(id));
    return key && open_locked_note(root(), *key, stored(id)).has_value();
  }
  // Replaces the whole file, so pairs from an earlier call in the same test are gone afterwards.
  void write_root_vault_json(const Json& value) const { write_bytes(root() / "vault.json", value.dump(2)); }
};

TEST_F(NoteUnlock, OwnAndPlainNotes) {
  f.write_note("note-plain", plain_note("note-plain"));
  EXPECT_EQ(unlock("note-plain", "whatever").error(), "this note is not encrypted");

  const SecureBytes key = test_key(3);
  f.write_note("note-own", plain_note("note-own"));
  const Json before = stored("note-own");
  ASSERT_TRUE(lock_note(*f.session, key, {NoteLockKind::Own, cheap_key_file("own password", key)}, before, &before,
                        false, {}, {}, note_lock_reindex));
  note_lock_lock();
  // Checked before and after the wrong password as well, so the success at the end can be credited
  // to the right one alone.
  EXPECT_FALSE(opens("note-own"));
  EXPECT_EQ(unlock("note-own", "not it").error(), "wrong password");
  EXPECT_FALSE(opens("note-own"));
  ASSERT_TRUE(unlock("note-own", "own password"));
  EXPECT_TRUE(opens("note-own"));
}

// Faults of the key entry are reported as such and not as a wrong password, which would send the
// user looking for another one. A notebook entry without "nb" is damaged, while one naming an
// unknown notebook gets the text for a notebook without a lock.
TEST_F(NoteUnlock, EntriesThatCannotHoldTheKey) {
  struct Case {
    Json locked;
    const char* error;
  };
  const Case cases[] = {
      {Json{{"kind", "own"}, {"data", "eA=="}}, "the key of this note is missing"},
      {Json{{"kind", "universal"}, {"data", "eA=="}}, "the key of this note is missing"},
      {Json{{"kind", "notebook"}, {"data", "eA=="}, {"key", Json{{"fp", "x"}}}}, "the key of this note is damaged"},
      {Json{{"kind", "notebook"}, {"data", "eA=="}, {"key", Json{{"nb", "nb-9"}}}}, "this notebook is not encrypted"},
      {Json{{"v", 1}, {"data", "eA=="}}, "the old password data is missing in vault.json"},
  };
  // A legacy note carries no key entry and depends on vault.json. The empty object makes sure that
  // nothing is found there.
  write_root_vault_json(Json::object());
  for (const auto& c : cases) {
    f.write_note("note-entry", Json{{"id", "note-entry"}, {"locked", c.locked}});
    // The password has nine characters, so the eight-character rule for legacy notes cannot be
    // what answers in the last case.
    EXPECT_EQ(unlock("note-entry", "password1").error(), c.error) << c.locked.dump();
  }
}

// A record of another version may be built differently, so it is refused before its key or content
// is tried. A missing version is accepted, but one that is present must be the number 2; the text
// "2" and null are refused.
TEST_F(NoteUnlock, ARecordOfAnUnknownVersionIsRefusedByNameAndOneWithoutVersionOpens) {
  const SecureBytes key = test_key(5);
  f.write_note("note-v", plain_note("note-v", {}, "versioned words"));
  const Json before = stored("note-v");
  ASSERT_TRUE(lock_note(*f.session, key, {NoteLockKind::Own, cheap_key_file("own password", key)}, before, &before,
                        false, {}, {}, note_lock_reindex));
  const Json written = stored("note-v");
  ASSERT_EQ(written["locked"]["v"], 2);

  struct Case {
    // The optional keeps two cases apart that look alike: no value removes the member and the note
    // opens, while a JSON null stays in the record and is refused.
    std::optional<Json> v;  // none: the member is removed
    bool opens;
  };
  const Case cases[] = {
      {Json(2), true}, {std::nullopt, true}, {Json(99), false}, {Json(3), false}, {Json("2"), false}, {Json(nullptr), false},
  };
  for (const auto& c : cases) {
    Json note = written;
    if (c.v) {
      note["locked"]["v"] = *c.v;
    } else {
      note["locked"].erase("v");
    }
    f.write_note("note-v", note);
    // The accepted cases come first and leave a key in the session. Clearing it each round keeps
    // that key from showing up in the check that a refused unlock caches nothing.
    note_lock_lock();
    const std::string label = c.v ? c.v->dump() : "none";
    auto unlocked = unlock("note-v", "own password");
    // Opens the content with the raw key, without a password, to show that the version is checked
    // here too and not only on the way through unlock.
    auto opened = open_locked_data(key, note);
    if (c.opens) {
      EXPECT_TRUE(unlocked) << label << ": " << unlocked.error();
      ASSERT_TRUE(opened) << label << ": " << opened.error();
      EXPECT_EQ((*opened)["doc"], testing_doc("versioned words")) << label;
    } else {
      ASSERT_FALSE(unlocked) << label;
      EXPECT_EQ(unlocked.error(), kNewerLockVersionText) << label;
      ASSERT_FALSE(opened) << label;
      EXPECT_EQ(opened.error(), kNewerLockVersionText) << label;
      EXPECT_FALSE(cached_note_key(root(), "note-v")) << label;
    }
  }
}

// A legacy note takes its key from vault.json, and unlocking it turns it into an own note under
// the same password. "seven77" has seven characters and is refused although it is the right
// password; "eight888" has eight and passes.
TEST_F(NoteUnlock, LegacyNotesAreRelockedAsOwnOnlyWithEightCharacters) {
  const SecureBytes old_key = test_key(5);
  struct Case {
    std::string password;
    bool relocked;
  };
  for (const Case& c : {Case{"seven77", false}, Case{"eight888", true}}) {
    SCOPED_TRACE(c.password);
    const std::string id = "note-legacy-" + std::to_string(c.password.size());
    // Replaces vault.json each round, so the old key is always wrapped with the password of the
    // current case.
    write_root_vault_json(Json{{"noteLock", cheap_key_file(c.password, old_key)}});
    const std::string pic = attach("legacy picture " + id);
    f.write_note(id, plain_note(id, {pic}));
    const Json before = stored(id);
    // The key entry is null because a legacy record does not carry its own key. The time is not
    // bumped, so the 1000 checked later also shows that the relock keeps it.
    ASSERT_TRUE(lock_note(*f.session, old_key, {NoteLockKind::Legacy, nullptr}, before, &before, false, {}, {}, note_lock_reindex));
    EXPECT_EQ(lock_kind(stored(id)), NoteLockKind::Legacy);
    note_lock_lock();
    const std::string legacy_bytes = read_bytes(note_file(id));

    auto out = unlock(id, c.password);
    if (!c.relocked) {
      EXPECT_EQ(out.error(), "the password must be at least 8 characters");
      EXPECT_EQ(read_bytes(note_file(id)), legacy_bytes);
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(lock_kind(stored(id)), NoteLockKind::Own);
    EXPECT_EQ(stored(id)["updated"], 1000);
    note_lock_lock();
    // The second unlock goes through the note's new own entry, which proves that the relock stored
    // a usable key for this password.
    ASSERT_TRUE(unlock(id, c.password));
    auto view = open_locked_note(root(), unlock_note_key(root(), stored(id)).value(), stored(id));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["doc"], testing_doc("words"));
    EXPECT_TRUE(has_memory_blob(pic));
    // The old entry stays in vault.json after the relock, since other legacy notes may still
    // depend on it.
    EXPECT_TRUE(read_json_file(root() / "vault.json").value().contains("noteLock"));
  }
}

TEST_F(NoteUnlock, UniversalNotesByWhereTheirPairIs) {
  const SecureBytes current = test_key(20);
  const SecureBytes earlier = test_key(21);

  // The pair of vault.json opens with its password; a wrong one is told so.
  write_root_vault_json(Json{{"notePassword", key_pair_entry(current, "current pass")}});
  lock_universal("note-now", current);
  EXPECT_EQ(unlock("note-now", "nope").error(), "wrong password");
  ASSERT_TRUE(unlock("note-now", "current pass"));
  EXPECT_TRUE(opens("note-now"));
  note_lock_lock();

  // A note of an earlier pair that only a .stversions copy of vault.json still holds.
  lock_universal("note-old", earlier);
  write_bytes(root() / ".stversions" / "vault~20240101.json",
              Json{{"notePassword", key_pair_entry(earlier, "earlier pass")}}.dump());
  ASSERT_TRUE(unlock("note-old", "earlier pass"));
  EXPECT_TRUE(opens("note-old"));
  const Json vault_json = read_json_file(root() / "vault.json").value();
  // A pair found in a copy is taken over into the retired list of vault.json, so the note stays
  // openable after the copy is gone.
  ASSERT_TRUE(vault_json["notePasswordRetired"].is_array());
  // The public half depends on the secret and not on the password, so an entry made with any
  // password serves for the comparison.
  EXPECT_EQ(vault_json["notePasswordRetired"][0]["public"], key_pair_entry(earlier, "x")["public"]);

  // No pair anywhere: the earlier-password text.
  note_lock_lock();
  fs::remove(root() / ".stversions" / "vault~20240101.json");
  write_root_vault_json(Json::object());
  lock_universal("note-lost", test_key(22));
  EXPECT_TRUE(unlock("note-lost", "earlier pass").error().starts_with("this note is encrypted with an earlier universal"));
}

}  // namespace
}  // namespace orvik
