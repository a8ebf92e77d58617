// Creating notes: the named notebook, the first notebook by name, and the refusals.
#include <gtest/gtest.h>

#include "index/meta_mirror.hpp"
#include "notes/note_create.hpp"
#include "support/vault_session.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using testing::VaultFixture;
using testing::write_bytes;

// This puts a notebook record into the vault only. The test that depends on names asks for a
// mirror afterwards.
void add_notebook(VaultFixture& f, const std::string& id, const std::string& name) {
  f.write_record("notebooks", id, Json{{"id", id}, {"name", name}});
}

bool index_has_note(VaultFixture& f, const std::string& id) {
  // The lock is declared before the statement, so it is destroyed after it and covers the whole
  // read.
  auto lock = f.session->lock_reader_for_testing();
  auto stmt = f.session->reader_for_testing().prepare("SELECT count(*) FROM notes WHERE id = ?");
  stmt->bind_text(1, id);
  auto row = stmt->step();
  // The first check is that the step succeeded, the second that it produced a row. Exactly one
  // match counts, so a duplicate row would fail too.
  return row && *row && stmt->column_int64(0) == 1;
}

// This counts what lies in the vault's notes tree without asking the index.
size_t note_folders(VaultFixture& f) { return vault_note_entries(f.vault()).size(); }

TEST(NoteCreate, TheFirstNotebookIsChosenInUnicaseOrderWhenNoneIsNamed) {
  VaultFixture f;
  // Plain byte order would put "Beta" before "alpha", because capital letters have lower codes.
  // Expecting nb-alpha therefore proves that case is ignored, and the Cyrillic name must not come
  // first either.
  add_notebook(f, "nb-beta", "Beta");
  add_notebook(f, "nb-alpha", "alpha");
  add_notebook(f, "nb-cyr", "Ёлка");
  ASSERT_TRUE(request_meta_mirror(*f.session));

  // A missing name and an empty name must take the same path to the default notebook. The second
  // round also runs with one note already created.
  for (const std::optional<std::string>& named : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto note = create_note(*f.session, named);
    ASSERT_TRUE(note) << note.error();
    EXPECT_EQ((*note)["notebook"], "nb-alpha");
  }
}

TEST(NoteCreate, ANewNoteIsWrittenIndexedAndShapedAsAnEmptyNote) {
  VaultFixture f;
  auto note = create_note(*f.session, std::string("nb-any"));  // no record needed for a named notebook
  ASSERT_TRUE(note) << note.error();
  const std::string id = (*note)["id"];
  // 36 characters is the length of a UUID written with hyphens: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ((*note)["notebook"], "nb-any");
  EXPECT_EQ((*note)["title"], "");
  EXPECT_EQ((*note)["created"], (*note)["updated"]);
  EXPECT_EQ((*note)["doc"], (Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}}})}}));
  // The returned object must equal the file as parsed again, so a caller can use it without
  // another read.
  EXPECT_EQ(read_note_json(f.vault(), id).value(), *note);
  EXPECT_TRUE(index_has_note(f, id));
}

TEST(NoteCreate, RefusalsWriteNothing) {
  VaultFixture f;
  auto none = create_note(*f.session, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "there are no notebooks");

  // A notebook the earlier version encrypted keeps its lock entry in its record.
  f.write_record("notebooks", "nb-old", Json{{"id", "nb-old"}, {"name", "Old"}, {"lock", {{"public", "AAAA"}}}});
  // The lock member in the record causes this refusal. Test one shows that a named notebook
  // without any record is accepted.
  auto old = create_note(*f.session, std::string("nb-old"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "notes cannot be moved into a notebook encrypted by an earlier version");

  // An encrypted notebook takes a new note only while it is open.
  write_bytes(f.vault() / "secure/nb-safe/notebook.json", "{}");
  // Here no notebook record exists. The folder under secure/ alone marks the notebook as
  // encrypted, and the error carries its id after the colon.
  auto safe = create_note(*f.session, std::string("nb-safe"));
  ASSERT_FALSE(safe);
  EXPECT_EQ(safe.error(), "SECURE_LOCKED:nb-safe");

  // Checked once after all three refusals, in both places where a note could have been left
  // behind.
  EXPECT_EQ(note_folders(f), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.vault() / "secure/nb-safe/notes"));
}

TEST(NoteCreate, TheTargetCheckPassesLockedNotesAndNotesWithoutANotebook) {
  VaultFixture f;
  f.write_record("notebooks", "nb-old", Json{{"id", "nb-old"}, {"name", "Old"}, {"lock", {{"public", "AAAA"}}}});
  // This plain note is the refused baseline. Each variant below adds one member to a copy of it,
  // so that member alone explains the different answer.
  const Json plain = {{"id", "n-1"}, {"notebook", "nb-old"}};
  EXPECT_FALSE(check_note_target_notebook(*f.session, plain));
  Json locked = plain;
  // An empty object is enough; the check does not need any lock contents.
  locked["locked"] = Json::object();
  EXPECT_TRUE(check_note_target_notebook(*f.session, locked));
  Json viewed = plain;
  viewed["lockedView"] = true;
  EXPECT_TRUE(check_note_target_notebook(*f.session, viewed));
  // In order: no object at all, no notebook member, an empty name, a name that is not a string,
  // and a notebook without a record. None of them points at a notebook that is known to be locked.
  for (const Json& passes : {Json::array(), Json{{"id", "n-1"}}, Json{{"notebook", ""}}, Json{{"notebook", 5}},
                             Json{{"notebook", "nb-plain"}}}) {
    EXPECT_TRUE(check_note_target_notebook(*f.session, passes)) << passes.dump();
  }
}

}  // namespace
}  // namespace orvik
