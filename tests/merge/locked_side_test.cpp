// The losing version of a locked conflict kept in Trash: its fingerprint (pinned by known answers,
// since other devices compare it), the key found for a version by lock kind, the Trash copy's
// title, the one-copy-per-version rule, and attachments missing or damaged on this device.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "merge/locked_side.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/notebook_support.hpp"
#include "notelock/unlock_session.hpp"
#include "support/test_paths.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "vault/blobs.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cheap_key_file;
using testing::key_pair_entry;
using testing::test_key;
using testing::write_bytes;

TEST(ConflictSource, KnownAnswers) {
  auto vectors = read_json_file(fs::path(ORVIK_TEST_DATA_DIR) / "merge" / "conflict-source.json");
  ASSERT_TRUE(vectors) << vectors.error();
  // Guards against a shortened data file, with which the loop would pass after checking little or
  // nothing.
  ASSERT_GE(vectors->size(), 7u);
  for (const auto& v : *vectors) {
    SCOPED_TRACE(v["what"].get<std::string>());
    auto record = parse_json_text(v["record"].get<std::string>());
    ASSERT_TRUE(record) << record.error();
    // Where a vector gives the compact text, the serialisation is checked before the digest. A
    // failure here points to key order, number or escape formatting, and a failure of the digest
    // alone points to how the fingerprint is put together.
    if (v["compact"].is_string()) {
      EXPECT_EQ(record->dump(), v["compact"].get<std::string>());
    }
    EXPECT_EQ(conflict_source(v["noteId"].get<std::string>(), *record), v["sha256"].get<std::string>());
  }
}

TEST(TrashCopy, TitleAndMarks) {
  // This id differs from the one passed to mark_trash_copy, so the expected record shows that the
  // id comes from the first argument and only "created" is taken from here.
  const Json fresh{{"id", "fresh-id"}, {"created", 77}};
  // Titles are trimmed of spaces, tabs and the no-break space U+00A0 before the suffix is added.
  // With nothing left, or a title that is not text, the suffix stands alone without a leading
  // space.
  const std::pair<Json, std::string> cases[] = {
      {"  Plan  ", "Plan (conflict copy)"},
      {"\u00a0Plan B\t", "Plan B (conflict copy)"},
      {"", "(conflict copy)"},
      {"   ", "(conflict copy)"},
      {5, "(conflict copy)"},
      {nullptr, "(conflict copy)"},
  };
  for (const auto& [title, expected] : cases) {
    SCOPED_TRACE(title.dump());
    Json record{{"id", "old"}, {"created", 1}, {"updated", 2}, {"pinned", true}};
    // The null case stands for a record with no title key at all, not for one holding null.
    if (!title.is_null()) record["title"] = title;
    mark_trash_copy("new-id", fresh, "fp", record, 9000);
    // "created" changes from 1 to the fresh note's 77, both "updated" and "deletedAt" take the
    // given time 9000, and unrelated fields such as "pinned" survive.
    EXPECT_EQ(record, (Json{{"id", "new-id"},
                            {"title", expected},
                            {"created", 77},
                            {"updated", 9000},
                            {"deletedAt", 9000},
                            {"pinned", true},
                            {"conflictSource", "fp"}}));
  }
  // When the fresh note has no "created", the time of the marking is used instead.
  Json record{{"title", "x"}};
  mark_trash_copy("new-id", Json{{"id", "new-id"}}, "fp", record, 9000);
  EXPECT_EQ(record["created"], 9000);
}

// Builds locked versions in memory only and looks at what a call left on disk: the number of
// notes, the names of blob files and the Trash copies. Comparing these before and after shows
// whether a call wrote anything.
class LockedSide : public testing::NotebookLockTest {
 protected:
  // A locked version of note `id` whose sealed content is `inner`, with the kind's name and entry.
  static Json sealed_version(const std::string& id, const SecureBytes& key, const std::string& kind, const Json& entry,
                             const Json& inner = Json{{"blobs", Json::object()},
                                                      {"doc", nullptr},
                                                      {"resources", Json::array()},
                                                      {"source", nullptr}}) {
    // The content is sealed with a context made from the note id, so it must be opened under the
    // same id. The legacy kind has format 1 and no key entry of its own; the other kinds have
    // format 2 and carry the entry they are given.
    Json locked{{"kind", kind}, {"v", kind == "legacy" ? 1 : 2},
                {"data", base64_encode(crypto::seal_with_random_nonce(key, inner.dump(), note_content_context(id)))}};
    if (!entry.is_null()) locked["key"] = entry;
    return Json{{"id", id}, {"title", "Plan"}, {"locked", locked}};
  }

  size_t note_count() const { return vault_note_entries(root()).size(); }
  std::set<std::string> blob_files() const {
    std::set<std::string> names;
    std::error_code ec;
    // The error-code forms keep a missing blobs folder from throwing; the set is then empty, which
    // still compares correctly before and after a call.
    for (auto it = fs::recursive_directory_iterator(root() / "blobs", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) names.insert(it->path().filename().string());
    }
    return names;
  }
  // The one note of the vault that carries a conflictSource.
  std::vector<Json> trash_copies() const {
    std::vector<Json> found;
    for (const auto& id : vault_note_entries(root())) {
      auto note = read_note_json(root(), id);
      // A note that cannot be read is passed over, as is one without the mark, so the tests check
      // the count before they use the copy.
      if (note && note->contains("conflictSource")) found.push_back(*note);
    }
    return found;
  }
};

// Turns a key or an error into one string, so a single comparison covers both outcomes and a
// failure shows the error text. The "error: " prefix keeps the two apart.
std::string key_text(const std::expected<SecureBytes, std::string>& key) {
  return key ? std::string(key->view()) : "error: " + key.error();
}

TEST_F(LockedSide, NoteKeyByLockKind) {
  const SecureBytes key = test_key(1);
  const SecureBytes other = test_key(2);
  const SecureBytes universal = test_key(3);
  const SecureBytes notebook_secret = test_key(4);
  const std::string id = "note-k";
  // The two entries lead to a key differently. "pw-uni" opens the universal secret, which in turn
  // unwraps a note's key, while "pw-old" opens the key of the legacy note directly.
  write_bytes(root() / "vault.json", Json{{"notePassword", key_pair_entry(universal, "pw-uni")},
                                          {"noteLock", cheap_key_file("pw-old", key)}}
                                         .dump());
  notebook("nb1", testing::own_notebook_entry(notebook_secret, "pw-nb"));

  const Json own = sealed_version(id, key, "own", cheap_key_file("pw-own", key));
  // The key file opens with "pw-own" but yields `other`, while the content is sealed with `key`.
  // The key found therefore has to be tried on the content, and a misfit is reported as a wrong
  // password.
  const Json own_other = sealed_version(id, key, "own", cheap_key_file("pw-own", other));  // opens, wrong key
  const Json own_broken = sealed_version(id, key, "own", Json{{"v", 2}});
  // The note key is wrapped for the public half of the universal secret and tied to this note's
  // id, so either the secret held by the session or the password that opens it leads to the key.
  const Json uni = sealed_version(id, key, "universal",
                                  crypto::wrap_note_key(crypto::x25519_public_key(universal), key, id).value());
  const Json nb = sealed_version(id, key, "notebook", notebook_key_entry(key, id, notebook_secret, "nb1"));
  Json nb_bare = notebook_key_entry(key, id, notebook_secret, "nb1");
  // Without "nb" nothing says which notebook's secret wraps the key, so even the right notebook
  // password must end in the damaged-key error.
  nb_bare.erase("nb");
  const Json nb_without = sealed_version(id, key, "notebook", nb_bare);
  const Json legacy = sealed_version(id, key, "legacy", nullptr);
  const std::string wanted(key.view());

  struct Case {
    const char* what;
    std::function<void()> before;
    const Json* version;
    std::optional<std::string> password;
    std::string expected;  // the key's bytes, or "error: <text>"
  };
  const std::string other_pw = "error: " + std::string(kOtherVersionPasswordText);
  const auto nothing = [] {};
  const auto cache_key = [&] { cache_note_key(root(), id, key); };
  // Moves the test's clock on without removing the cached secrets, so the expired cases show that
  // age alone makes them unusable.
  const auto expire = [&] { uptime.advance(331'000); };
  const auto open_universal = [&] { set_session_universal_secret(root(), universal); };
  const auto open_notebook = [&] {
    // A separate copy is handed over on each call, so whatever happens to it cannot reach
    // notebook_secret, which is cloned again by a later case.
    SecureBytes copy = notebook_secret.clone();
    cache_notebook_key(root(), "nb1", copy);
  };
  // For each kind with a session, the rows go from a usable session through an expired one to a
  // password. No password and an empty one give the same request for the other version's password,
  // whereas a password that was tried and refused gives "wrong password".
  const Case cases[] = {
      {"own, cached key", cache_key, &own, std::nullopt, wanted},
      {"own, cached key of an expired session", [&] { cache_key(); expire(); }, &own, std::nullopt, other_pw},
      {"own, no password", nothing, &own, std::nullopt, other_pw},
      {"own, empty password", nothing, &own, "", other_pw},
      {"own, its password", nothing, &own, "pw-own", wanted},
      {"own, the opener refuses the password", nothing, &own, "nope", "error: wrong password"},
      {"own, the opener refuses the key file", nothing, &own_broken, "pw-own",
       "error: the key file on the server has an unknown format"},
      {"own, a key that opens nothing", nothing, &own_other, "pw-own", "error: wrong password"},
      {"universal, session holds the secret", open_universal, &uni, std::nullopt, wanted},
      {"universal, expired session", [&] { open_universal(); expire(); }, &uni, std::nullopt, other_pw},
      {"universal, its password", nothing, &uni, "pw-uni", wanted},
      {"universal, the opener refuses", nothing, &uni, "nope", "error: wrong password"},
      {"notebook, session holds its key", open_notebook, &nb, std::nullopt, wanted},
      {"notebook, expired session", [&] { open_notebook(); expire(); }, &nb, std::nullopt, other_pw},
      {"notebook, its password", nothing, &nb, "pw-nb", wanted},
      {"notebook without nb", nothing, &nb_without, "pw-nb", "error: the key of this note is damaged"},
      {"legacy, the vault's old password", nothing, &legacy, "pw-old", wanted},
      {"legacy, no password", nothing, &legacy, std::nullopt, other_pw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Locking first drops what the previous case left in the session. Without it, a key cached
    // earlier could answer a case that expects an error.
    note_lock_lock();
    c.before();
    std::optional<SecureBytes> password;
    if (c.password) password.emplace(*c.password);
    // A null pointer means that no password was given, which is different from a pointer to an
    // empty one, though both end in the same answer.
    auto got = note_key_with_password(root(), *c.version, password ? &*password : nullptr);
    EXPECT_EQ(key_text(got), c.expected);
  }

  note_lock_lock();
  // The file is replaced by one without "noteLock", so the old password has nothing left to open.
  // The version that has no "locked" part is refused for that reason instead, whatever the
  // password.
  write_bytes(root() / "vault.json", Json{{"notePassword", key_pair_entry(universal, "pw-uni")}}.dump());
  SecureBytes old_pw("pw-old");
  EXPECT_EQ(key_text(note_key_with_password(root(), legacy, &old_pw)),
            "error: the old password data is missing in vault.json");
  EXPECT_EQ(key_text(note_key_with_password(root(), Json{{"id", id}, {"title", "x"}}, &old_pw)),
            "error: this note is not encrypted");
}

TEST_F(LockedSide, LostAttachmentsAndOneCopyPerVersion) {
  const SecureBytes key = test_key(5);
  const std::string id = "note-a";
  // Inside the sealed content, attachments are keyed by the digest of their plain bytes, and each
  // key leads to the name of the sealed file in the vault. The two digests must not be mixed up.
  const std::string plain1 = sha256_hex("first"), plain2 = sha256_hex("second"), plain3 = sha256_hex("third");
  auto seal_store = [&](const SecureBytes& k, const std::string& bytes) {
    return put_blob(root(), crypto::seal_with_random_nonce(k, bytes, crypto::labels::kNoteLockBlob)).value();
  };
  const StoredBlob kept = seal_store(key, "first");
  const std::string absent(64, 'd');                  // never on this device
  // This file exists, so a check for presence passes it; only opening it reveals that it is
  // unusable. That is why the refusal below counts 1 attachment and the finished copy counts 2.
  const StoredBlob damaged = seal_store(test_key(6), "third");  // does not open with the key
  const Json inner{{"blobs", Json{{plain1, Json{{"sha", kept.name}, {"size", kept.size}}},
                                  {plain2, Json{{"sha", absent}, {"size", 10}}},
                                  {plain3, Json{{"sha", damaged.name}, {"size", damaged.size}}}}},
                   {"doc", testing::text_doc("locked words")},
                   {"resources", Json::array({Json{{"sha256", plain1}, {"mime", "image/png"}},
                                              Json{{"sha256", plain2}, {"mime", "image/png"}},
                                              Json{{"sha256", plain3}, {"mime", "image/png"}}})},
                   {"source", nullptr}};
  Json losing = sealed_version(id, key, "own", cheap_key_file("pw", key), inner);
  // The outer list uses the names of the sealed files, readable without the key, while the inner
  // list uses the plain digests.
  losing["resources"] = Json::array({Json{{"sha256", kept.name}}, Json{{"sha256", absent}}, Json{{"sha256", damaged.name}}});
  losing["lockedView"] = true;
  const Json winning = plain_note(id, "nb");
  // Only the winning version is on disk. The losing one is passed in from memory, as if it had
  // just been dropped by a merge.
  f.write_note(id, winning);
  const SecureBytes password("pw");

  const auto notes_before = note_count();
  const auto blobs_before = blob_files();
  // With false as the last argument, an absent attachment stops the call before anything is
  // written; with true, the copy is made without it and the number lost is returned.
  auto refused = locked_conflict_side(*f.session, id, losing, winning, &password, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "attachments of the other version are not on this device: 1");
  EXPECT_EQ(note_count(), notes_before);
  EXPECT_EQ(blob_files(), blobs_before);

  auto kept_count = locked_conflict_side(*f.session, id, losing, winning, &password, true);
  ASSERT_TRUE(kept_count) << kept_count.error();
  EXPECT_EQ(*kept_count, 2);
  auto copies = trash_copies();
  ASSERT_EQ(copies.size(), 1u);
  const Json& copy = copies[0];
  const std::string new_id = copy["id"];
  EXPECT_NE(new_id, id);
  EXPECT_EQ(copy["title"], "Plan (conflict copy)");
  EXPECT_TRUE(copy["deletedAt"].is_number_integer());
  EXPECT_EQ(copy["conflictSource"], conflict_source(id, losing));
  EXPECT_FALSE(copy.contains("lockedView"));
  // The key entry is carried over unchanged, so the password of the losing version also opens the
  // copy in Trash.
  EXPECT_EQ(copy["locked"]["key"], losing["locked"]["key"]);
  // Only the attachment that could be opened stays in the outer list; the absent and the damaged
  // one are dropped.
  ASSERT_EQ(copy["resources"].size(), 1u);
  const std::string resealed = copy["resources"][0]["sha256"];
  EXPECT_NE(resealed, kept.name);  // never shares a file with the note it came from
  // The "md5" field is the first 32 hex digits of the file's name, not an MD5 digest of the
  // content.
  EXPECT_EQ(copy["resources"][0]["md5"], resealed.substr(0, 32));

  auto opened = open_locked_data(key, copy);
  ASSERT_TRUE(opened) << opened.error();
  // The inner blob map loses both lost attachments, but the inner resource list keeps its three
  // entries and flags the last two as missing, so the document still has something to refer to.
  EXPECT_EQ((*opened)["blobs"].size(), 1u);
  EXPECT_EQ((*opened)["blobs"][plain1]["sha"], resealed);
  auto file = read_file_bytes(blob(resealed)).value();
  // The size recorded is that of the sealed file, not of the five plain bytes of "first".
  EXPECT_EQ((*opened)["blobs"][plain1]["size"], file.size());
  EXPECT_EQ(std::string(crypto::open_sealed(key, file, crypto::labels::kNoteLockBlob).value().view()), "first");
  EXPECT_FALSE((*opened)["resources"][0].contains("missing"));
  EXPECT_EQ((*opened)["resources"][1]["missing"], true);
  EXPECT_EQ((*opened)["resources"][2]["missing"], true);
  EXPECT_EQ((*opened)["doc"], testing::text_doc("locked words"));

  // The same version again: its copy is found, nothing is written.
  const auto notes_after = note_count();
  const auto blobs_after = blob_files();
  auto again = locked_conflict_side(*f.session, id, losing, winning, &password, true);
  ASSERT_TRUE(again) << again.error();
  // 0 means that this call lost nothing because it made nothing; the copy found still lacks its
  // two attachments.
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(note_count(), notes_after);
  EXPECT_EQ(blob_files(), blobs_after);
}

}  // namespace
}  // namespace orvik
