// Notebook locks: the universal signature, opening notebook keys without and with a password, the
// note-lock entries of notes locked for a notebook, and note_unlock for such notes.
#include <gtest/gtest.h>

#include "crypto/key_file.hpp"
#include "notelock/key_pins.hpp"
#include "notelock/note_unlock.hpp"
#include "notelock/notebook_support.hpp"
#include "notelock/unlock_session.hpp"
#include "notelock/universal_key.hpp"
#include "util/hex.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

using testing::key_fingerprint;
using testing::key_pair_entry;
using testing::own_notebook_entry;
using testing::public_text;
using testing::test_key;
using testing::reindex_only;
using testing::universal_notebook_entry;
using testing::write_bytes;

// Checks when a notebook key may be used: after a password, through a valid signature of the
// universal key, or because it is already open in the session. Tests write a notebook's current
// entry and its earlier ones, then ask for the notebook key or for a note key wrapped with it. Two
// kinds of state decide the outcome besides the entries: keys opened in the session, and pins that
// record which public key this device knows for a notebook. Dropping the session between steps
// separates what a password or signature can do from what an already open key allows. Test keys
// are made from a number, and different numbers stand for different keys.
class NotebookKey : public testing::NotebookLockTest {
 protected:
  // Looks the pin up under the vault's key text followed by "#nb/" and the notebook id, the same
  // "nb/" name the tests pass to pin_key. No pin gives an empty string, and a pin compares equal
  // to the key's fingerprint.
  std::string pin_of(const std::string& notebook_id) const {
    const Json pins = read_key_pins();
    auto it = pins.find(vault_key_text(root()) + "#nb/" + notebook_id);
    return it == pins.end() ? std::string() : it->get<std::string>();
  }
  // The session files a key under the notebook id and its fingerprint, so the current and the
  // earlier key of one notebook are separate entries and can be checked apart.
  bool cached(const std::string& notebook_id, const SecureBytes& secret) const {
    return cached_notebook_key(root(), notebook_id + "#" + key_fingerprint(secret)).has_value();
  }
};

// The signature covers the notebook id and the public text under the universal key, so changing
// any of the three must fail. Malformed entries give false and not an error.
TEST_F(NotebookKey, TheSignatureVerifiesOnlyAWholeMacOfThisKeyNotebookAndPublicText) {
  // The stored vector: an entry signed on another device verifies here.
  const Json formats = read_json_file(std::filesystem::path(ORVIK_TEST_DATA_DIR) / "crypto" / "formats.json").value();
  const Json& sig = formats["notebookSignature"];
  const SecureBytes vector_universal(*from_hex(sig["universalSecret"].get<std::string>()));
  EXPECT_TRUE(notebook_lock_mac(vector_universal, sig["notebookId"].get<std::string>(),
                                Json{{"public", sig["public"]}, {"mac", sig["mac"]}}));

  const SecureBytes universal = test_key(1);
  const Json entry = universal_notebook_entry(test_key(2), universal, "nb-one");
  // The decoded signature has 32 bytes. Cutting it to 31 or adding one for 33 shows that neither a
  // matching prefix nor extra bytes are accepted.
  const std::string mac = *base64_decode(entry["mac"].get<std::string>());
  struct Case {
    const char* what;
    Json entry;
    std::string notebook;
    int universal_seed;
    bool verifies;
  };
  // Works on a copy, so the cases do not affect each other. A null value removes the member
  // instead of storing null.
  auto with = [&](const char* key, Json value) {
    Json e = entry;
    if (value.is_null()) e.erase(key);
    else e[key] = std::move(value);
    return e;
  };
  const std::vector<Case> cases = {
      {"as signed", entry, "nb-one", 1, true},
      {"mac of 31 bytes", with("mac", base64_encode(mac.substr(0, 31))), "nb-one", 1, false},
      {"mac of 33 bytes", with("mac", base64_encode(mac + "x")), "nb-one", 1, false},
      {"no mac", with("mac", nullptr), "nb-one", 1, false},
      {"mac not base64", with("mac", "***"), "nb-one", 1, false},
      {"another notebook", entry, "nb-two", 1, false},
      {"another universal key", entry, "nb-one", 3, false},
      {"public text changed", with("public", public_text(test_key(4))), "nb-one", 1, false},
      {"public not a text", with("public", 7), "nb-one", 1, false},
      {"not an object", Json::array(), "nb-one", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notebook_lock_mac(test_key(c.universal_seed), c.notebook, c.entry), c.verifies) << c.what;
  }

  // Needs no universal key: the secret must belong to the public text of the entry. Another secret
  // and another public text fail alike.
  EXPECT_TRUE(check_notebook_key(test_key(2), entry).has_value());
  EXPECT_EQ(check_notebook_key(test_key(5), entry).error(), "the notebook key is damaged");
  EXPECT_EQ(check_notebook_key(test_key(2), with("public", "AAAA")).error(), "the notebook key is damaged");
}

// Opening without a password relies on the universal key, which signs the notebook entry. An entry
// signed elsewhere, an own entry and a request for a different fingerprint stay shut.
TEST_F(NotebookKey, WithoutAPasswordOnlyASignedUniversalEntryOpensAndThePinDecides) {
  const SecureBytes universal = test_key(1);
  const SecureBytes other_vault = test_key(9);
  notebook("nb-signed", universal_notebook_entry(test_key(2), universal, "nb-signed"));
  // The entry is well formed but signed with the key of another vault, as happens when a notebook
  // folder is copied over.
  notebook("nb-copied", universal_notebook_entry(test_key(3), other_vault, "nb-copied"));
  notebook("nb-own", own_notebook_entry(test_key(4), "notebook pw"));

  // No universal key in the session: nothing, and nothing said.
  EXPECT_FALSE(unlock_notebook_key(root(), "nb-signed", key_fingerprint(test_key(2))));
  EXPECT_TRUE(diag_lines.empty());

  set_session_universal_secret(root(), universal);
  auto opened = unlock_notebook_key(root(), "nb-signed", key_fingerprint(test_key(2)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), test_key(2).view());
  EXPECT_TRUE(cached("nb-signed", test_key(2)));

  EXPECT_FALSE(unlock_notebook_key(root(), "nb-copied", key_fingerprint(test_key(3))));
  // Compares the whole list, so it also shows that the successful open before it wrote nothing.
  EXPECT_EQ(diag_lines, std::vector<std::string>{"[notebook-lock] nb-copied: a universal key without a valid signature is ignored"});
  EXPECT_FALSE(unlock_notebook_key(root(), "nb-own", key_fingerprint(test_key(4))));
  EXPECT_FALSE(unlock_notebook_key(root(), "nb-signed", key_fingerprint(test_key(7))));

  // A pin of another key keeps the current entry shut until the key is in the session.
  drop_unlock_session();
  set_session_universal_secret(root(), universal);
  pin_key(root(), "nb/nb-signed", crypto::x25519_public_key(test_key(8)));
  EXPECT_FALSE(unlock_notebook_key(root(), "nb-signed", key_fingerprint(test_key(2))));
}

// Without "fp" the entry does not say which key it was wrapped for, so the keys of the notebook
// that are open in the session are tried in turn.
TEST_F(NotebookKey, ANoteEntryWithoutFpTriesTheCurrentKeyThenTheEarlierOnes) {
  const SecureBytes current = test_key(2);
  const SecureBytes earlier = test_key(3);
  notebook("nb-one", own_notebook_entry(current, "pw"), {own_notebook_entry(earlier, "pw")});
  const SecureBytes note_key = test_key(5);
  const Json for_earlier = notebook_key_entry(note_key, "note-a", earlier, "nb-one", false);
  const Json for_current = notebook_key_entry(note_key, "note-a", current, "nb-one", false);

  EXPECT_FALSE(unwrap_notebook_note_key(root(), for_earlier, "note-a"));
  // cache_notebook_key takes the buffer over and leaves it empty, so it is given a clone and the
  // original stays intact.
  SecureBytes copy = earlier.clone();
  cache_notebook_key(root(), "nb-one", copy);
  EXPECT_TRUE(copy.empty());
  auto key = unwrap_notebook_note_key(root(), for_earlier, "note-a");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), note_key.view());
  // Only the earlier key is open, and it does not fit an entry wrapped for the current one. The
  // next line fails for another reason: the wrapped key is bound to its note id.
  EXPECT_FALSE(unwrap_notebook_note_key(root(), for_current, "note-a"));
  EXPECT_FALSE(unwrap_notebook_note_key(root(), for_earlier, "note-b"));

  // With "fp", only the key it names is tried.
  Json named = for_earlier;
  // The earlier key is open and would fit, but the name points at the current key, which is not
  // open. Trying others regardless would make the name meaningless.
  named["fp"] = key_fingerprint(current);
  EXPECT_FALSE(unwrap_notebook_note_key(root(), named, "note-a"));
  Json no_notebook = for_earlier;
  no_notebook.erase("nb");
  EXPECT_FALSE(unwrap_notebook_note_key(root(), no_notebook, "note-a"));
}

// One password may fit the current entry, an earlier one or none. The returned flag tells whether
// the current key was opened, so success with a false flag means that only older notes became
// readable.
TEST_F(NotebookKey, APasswordOpensTheEntriesItFitsAndOnlyTheCurrentOneIsPinned) {
  const SecureBytes current = test_key(2);
  const SecureBytes earlier = test_key(3);
  notebook("nb-one", own_notebook_entry(current, "current pw"), {own_notebook_entry(earlier, "earlier pw")});
  notebook("nb-plain", Json());

  EXPECT_EQ(notebook_key_with_password(root(), "nb-one", "neither").error(), "wrong password");
  EXPECT_EQ(notebook_key_with_password(root(), "nb-plain", "any").error(), "this notebook is not encrypted");

  auto earlier_only = notebook_key_with_password(root(), "nb-one", "earlier pw");
  ASSERT_TRUE(earlier_only) << earlier_only.error();
  // The assertion before looks at success or failure, this one at the flag inside.
  EXPECT_FALSE(*earlier_only);
  EXPECT_TRUE(cached("nb-one", earlier));
  EXPECT_FALSE(cached("nb-one", current));
  // An earlier password proves nothing about the current key, so no pin may be set from it.
  EXPECT_EQ(pin_of("nb-one"), "");

  auto both = notebook_key_with_password(root(), "nb-one", "current pw");
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(*both);
  EXPECT_TRUE(cached("nb-one", current));
  EXPECT_EQ(pin_of("nb-one"), key_fingerprint(current));

  // Only retired entries: the flag is true when one opens.
  notebook("nb-retired", Json(), {own_notebook_entry(earlier, "earlier pw")});
  auto retired = notebook_key_with_password(root(), "nb-retired", "earlier pw");
  ASSERT_TRUE(retired);
  EXPECT_TRUE(*retired);
}

// The password opens the pair in vault.json, and its secret then opens the notebook entry. The
// universal secret stays in the session afterwards, so other notebooks it signed need no further
// password.
TEST_F(NotebookKey, AUniversalEntryOpensWithTheUniversalPassword) {
  const SecureBytes universal = test_key(1);
  write_bytes(root() / "vault.json", Json{{"notePassword", key_pair_entry(universal, "universal pw")}}.dump());
  notebook("nb-u", universal_notebook_entry(test_key(2), universal, "nb-u"));
  notebook("nb-foreign", universal_notebook_entry(test_key(3), test_key(9), "nb-foreign"));

  EXPECT_EQ(notebook_key_with_password(root(), "nb-u", "not it").error(), "wrong password");
  auto opened = notebook_key_with_password(root(), "nb-u", "universal pw");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(*opened);
  EXPECT_TRUE(cached("nb-u", test_key(2)));
  EXPECT_TRUE(universal_secret_open(root()));
  // Signed by a key this vault does not have: the right universal password does not open it.
  EXPECT_EQ(notebook_key_with_password(root(), "nb-foreign", "universal pw").error(), "the notebook key is damaged");

  // vault.json lost its pair: a key this device never held points at the earlier universal
  // password, while the pair of this vault comes back from the device's archive.
  write_bytes(root() / "vault.json", "{}");
  // Without this the universal secret opened above would still be in the session and the pair
  // missing from vault.json would not matter.
  drop_unlock_session();
  EXPECT_EQ(notebook_key_with_password(root(), "nb-foreign", "universal pw").error(),
            std::string(kEarlierUniversalKeyText));
  auto restored = notebook_key_with_password(root(), "nb-u", "universal pw");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
}

// Wrapping a note key needs only the public text of the notebook, so it works while the notebook
// is locked. That is why the public text must be vetted first: a swapped one would hand the note
// key to someone else.
TEST_F(NotebookKey, TheNoteEntryIsWrappedForTheCurrentKeyUnlessTheKeyCannotBeTrusted) {
  const SecureBytes universal = test_key(1);
  const SecureBytes current = test_key(2);
  notebook("nb-own", own_notebook_entry(current, "pw"));
  notebook("nb-plain", Json());
  Json damaged = own_notebook_entry(current, "pw");
  damaged["public"] = "AAAA";
  notebook("nb-damaged", damaged);
  Json low_order = own_notebook_entry(current, "pw");
  // This text has the full 32 bytes, unlike the short one above, so a check of the length alone
  // would let it through.
  low_order["public"] = base64_encode(std::string(32, '\0'));
  notebook("nb-low", low_order);
  notebook("nb-foreign", universal_notebook_entry(test_key(3), test_key(9), "nb-foreign"));

  const SecureBytes note_key = test_key(5);
  auto entry = notebook_note_lock_entry(root(), note_key, "note-a", "nb-own");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ((*entry)["nb"], "nb-own");
  EXPECT_EQ((*entry)["fp"], key_fingerprint(current));
  EXPECT_EQ(crypto::unwrap_note_key(current, *entry, "note-a").value().view(), note_key.view());
  EXPECT_EQ(pin_of("nb-own"), key_fingerprint(current));  // trusted on first use

  struct Case {
    const char* notebook;
    const char* error;
  };
  // Set before the refusals so that the foreign notebook fails on its signature and not for want
  // of a universal key to check it with.
  set_session_universal_secret(root(), universal);
  for (const Case& c : {Case{"nb-plain", "this notebook is not encrypted"}, Case{"nb-missing", "this notebook is not encrypted"},
                        Case{"nb-damaged", "the notebook key is damaged"}, Case{"nb-low", "the notebook key is damaged"},
                        Case{"nb-foreign",
                             "the key of this notebook is not signed by the universal password of this vault; it is not used"}}) {
    auto refused = notebook_note_lock_entry(root(), note_key, "note-a", c.notebook);
    ASSERT_FALSE(refused) << c.notebook;
    EXPECT_EQ(refused.error(), c.error) << c.notebook;
  }

  // Another key pair replaces the lock: refused until the notebook password is entered once.
  const SecureBytes replaced = test_key(6);
  // The pin still names the old key from the first use. Listing that key among the earlier entries
  // does not vouch for the new one.
  notebook("nb-own", own_notebook_entry(replaced, "new pw"), {own_notebook_entry(current, "pw")});
  EXPECT_EQ(notebook_note_lock_entry(root(), note_key, "note-a", "nb-own").error(),
            "the key of this notebook differs from the one this device knows; enter the notebook password once to confirm it");
  // Opening the current entry with its password confirms the key and moves the pin to it, after
  // which the same request succeeds.
  ASSERT_TRUE(notebook_key_with_password(root(), "nb-own", "new pw"));
  EXPECT_EQ(pin_of("nb-own"), key_fingerprint(replaced));
  auto after = notebook_note_lock_entry(root(), note_key, "note-a", "nb-own");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["fp"], key_fingerprint(replaced));

  // A key open in the session is proof enough: no pin check.
  pin_key(root(), "nb/nb-own", crypto::x25519_public_key(test_key(8)));
  EXPECT_TRUE(notebook_note_lock_entry(root(), note_key, "note-a", "nb-own"));
}

// The notebook password opens a notebook key, which then has to unwrap the key in the note's own
// entry. A password that fits the notebook but not the key this note was wrapped for is reported
// as wrong.
TEST_F(NotebookKey, NoteUnlockOpensANotebookNoteWithTheNotebookPassword) {
  const SecureBytes current = test_key(2);
  const SecureBytes earlier = test_key(3);
  notebook("nb-one", own_notebook_entry(current, "current pw"), {own_notebook_entry(earlier, "earlier pw")});
  auto fresh = new_notebook_note_key(root(), "note-a", "nb-one");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->entry.kind, NoteLockKind::Notebook);
  locked_note("note-a", "nb-one", fresh->key, fresh->entry);
  // A note whose key was wrapped for the earlier key only.
  const SecureBytes old_key = test_key(6);
  locked_note("note-old", "nb-one", old_key,
              NoteLockKeyEntry{NoteLockKind::Notebook, notebook_key_entry(old_key, "note-old", earlier, "nb-one")});
  // "nb" is a number here, so the entry names no notebook. The right password does not help, and
  // the message blames the entry.
  Json damaged = locked_note("note-bad", "nb-one", old_key, NoteLockKeyEntry{NoteLockKind::Notebook, Json{{"nb", 5}}});
  note_lock_lock();

  EXPECT_FALSE(unlock_note_key(root(), stored("note-a")));
  // The password does fit the earlier entry of the notebook, but this note was wrapped for the
  // current key, so it stays shut.
  EXPECT_EQ(note_unlock(*f.session, "note-a", "earlier pw", reindex_only).error(), "wrong password");
  EXPECT_EQ(note_unlock(*f.session, "note-a", "nobody's", reindex_only).error(), "wrong password");
  EXPECT_EQ(note_unlock(*f.session, "note-bad", "current pw", reindex_only).error(), "the key of this note is damaged");
  // The earlier password used above may have left the earlier key in the session. With it the old
  // note could open whatever password is given, and the next check would fail.
  note_lock_lock();
  EXPECT_EQ(note_unlock(*f.session, "note-old", "current pw", reindex_only).error(), "wrong password");
  ASSERT_TRUE(note_unlock(*f.session, "note-a", "current pw", reindex_only));
  auto key = unlock_note_key(root(), stored("note-a"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), fresh->key.view());
  // The same notebook now has both keys open, each brought in by its own password, and each note
  // gets back exactly the key it was locked with.
  ASSERT_TRUE(note_unlock(*f.session, "note-old", "earlier pw", reindex_only));
  EXPECT_EQ(unlock_note_key(root(), stored("note-old"))->view(), old_key.view());
}

}  // namespace
}  // namespace orvik
