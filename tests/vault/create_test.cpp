/*
 * Runs the vault functions on real folders under temporary directories and compares results, error
 * texts and what is left on disk. ensure_vault_dir either lays out a new vault, accepts an
 * existing marker or refuses the folder. The probe looks at similar folders without changing them,
 * and its answer is compared as JSON text. The remaining tests cover the note count behind the
 * probe's notes field and the last vault read from config.json.
 */
#include "vault/create.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/vault_open.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

// A fatal assertion in here leaves only this helper, so the calling test goes on to its next
// check.
void expect_new_vault(const fs::path& root) {
  auto marker = parse_json_text(read_bytes(root / "vault.json"));
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->is_object());
  // Counted before the lookups below, because operator[] on a non-const JSON object inserts a
  // missing key as null.
  EXPECT_EQ(marker->size(), 3u);
  EXPECT_TRUE((*marker)["created"].is_number_integer());
  EXPECT_EQ((*marker)["format"], "t4vlen-vault");
  EXPECT_EQ((*marker)["version"], 1);
  for (const char* folder : {"notes", "blobs", "notebooks", "tags", "searches"})
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  // The registry is keyed by the path text as it was passed in.
  EXPECT_TRUE(created_vaults().contains(root.string()));
}

TEST(VaultCreate, MissingEmptyAndSeeminglyEmptyFoldersBecomeVaults) {
  TempDir dir;
  // None of the three levels exists yet, so the parents have to be created along with the vault
  // folder.
  auto missing = (dir / "a/b/Vault").string();
  auto empty = dir / "empty";
  auto seemingly = dir / "seemingly";
  fs::create_directory(empty);
  // write_bytes also creates the parent folder; the plain create_directory for .git on the next
  // line depends on that.
  write_bytes(seemingly / ".DS_Store", "x");
  fs::create_directory(seemingly / ".git");
  write_bytes(seemingly / "desktop.ini", "x");
  write_bytes(seemingly / "Thumbs.db", "x");

  for (const fs::path& root : {fs::path(missing), empty, seemingly}) {
    SCOPED_TRACE(root.string());
    auto r = ensure_vault_dir(root.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, root.string());
    expect_new_vault(root);
  }
  // The marker is written in the program's JSON form, keys in byte order.
  EXPECT_TRUE(read_bytes(empty / "vault.json").starts_with("{\n  \"created\": "));
  // No newline follows the closing brace. With the prefix above, this pins the whole text except
  // the value of created and what separates it from the prefix.
  EXPECT_TRUE(read_bytes(empty / "vault.json").ends_with(",\n  \"format\": \"t4vlen-vault\",\n  \"version\": 1\n}"));

  // A second call accepts the vault and writes nothing.
  auto before = read_bytes(empty / "vault.json");
  ASSERT_TRUE(ensure_vault_dir(empty.string()));
  EXPECT_EQ(read_bytes(empty / "vault.json"), before);
}

// One visible entry is enough for a refusal, even an empty subfolder. The ignored system names are
// matched by exact case: desktop.ini and Thumbs.db pass in the test above, while Desktop.ini and
// thumbs.db count as visible here.
TEST(VaultCreate, AFolderWithVisibleEntriesIsRefusedUntouched) {
  for (const char* entry : {"Desktop.ini", "thumbs.db", "notes.txt", "sub/"}) {
    SCOPED_TRACE(entry);
    TempDir dir;
    std::string name = entry;
    // A trailing slash in the table means a folder, so "sub/" becomes a directory named sub and
    // the other names become files.
    if (name.ends_with("/"))
      fs::create_directory(dir / name.substr(0, name.size() - 1));
    else
      write_bytes(dir / name, "x");
    auto r = ensure_vault_dir(dir.path().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir.path().string() + " is not empty and has no vault.json, so it is not a ORVIK Archive vault");
    EXPECT_FALSE(fs::exists(dir / "vault.json"));
    // The refusal must come before the first write, so neither the marker nor a subfolder may
    // appear.
    EXPECT_FALSE(fs::exists(dir / "notes"));
  }
}

// Only the format key decides: extra keys and a missing version are accepted, as is a leading byte
// order mark. The value must be exactly the string, so a trailing space, a number or an array
// around the object fails.
TEST(VaultCreate, TheMarkerDecidesWhetherAFolderIsAVault) {
  struct Case {
    const char* marker;
    const char* error_prefix;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"format": "t4vlen-vault", "seeded": true})", nullptr},
      {"\xEF\xBB\xBF{\"format\": \"t4vlen-vault\"}", nullptr},
      {R"({"format": "t4vlen-vault "})", "<J>: this folder holds no ORVIK Archive vault"},
      {R"([{"format": "t4vlen-vault"}])", "<J>: this folder holds no ORVIK Archive vault"},
      {R"({"format": 1})", "<J>: this folder holds no ORVIK Archive vault"},
      {R"({})", "<J>: this folder holds no ORVIK Archive vault"},
      {"{\"format\": ", "parsing <J>: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    TempDir dir;
    auto marker = dir / "vault.json";
    write_bytes(marker, c.marker);
    auto r = ensure_vault_dir(dir.path().string());
    if (!c.error_prefix) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      std::string expected = c.error_prefix;
      // Puts the real marker path in place of the three characters <J>. Each non-null prefix must
      // contain <J>, since replace throws when find returns npos.
      expected.replace(expected.find("<J>"), 3, marker.string());
      // Compared as a prefix because the parser's own detail follows the path in the parse case.
      EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
    }
    EXPECT_FALSE(fs::exists(dir / "notes"));  // an existing marker is never completed
  }
}

TEST(VaultCreate, FailuresNameTheirStep) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  fs::create_directories(dir / "marker-folder/vault.json");

  auto file = ensure_vault_dir((dir / "file").string());
  // The path named is the one passed in, not a vault.json below it. 20 is ENOTDIR and 21, further
  // down, is EISDIR.
  EXPECT_EQ(file.error(), "reading " + (dir / "file").string() + ": Not a directory (os error 20)");

  auto below_file = ensure_vault_dir((dir / "file/vault").string());
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().starts_with("mkdir " + (dir / "file/vault").string() + ": ")) << below_file.error();

  auto marker_folder = ensure_vault_dir((dir / "marker-folder").string());
  EXPECT_EQ(marker_folder.error(),
            "reading " + (dir / "marker-folder/vault.json").string() + ": Is a directory (os error 21)");
}

// Compares serialized text rather than values, so a changed key order or a dropped null key fails
// too.
std::string probe_text(const fs::path& path) { return vault_probe_answer(probe_vault_folder(path.string())).dump(); }

TEST(VaultProbe, AnswersKeepTheirKeyOrder) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  fs::create_directory(dir / "empty");
  write_bytes(dir / "hidden/.hidden", "x");
  write_bytes(dir / "hidden/desktop.ini", "x");
  write_bytes(dir / "hidden/Thumbs.db", "x");
  write_bytes(dir / "other/report.pdf", "x");
  ASSERT_TRUE(ensure_vault_dir((dir / "vault").string()));
  fs::create_directories(dir / "vault/notes/ab/abc1");
  fs::create_directories(dir / "vault/notes/cd/cd-2");
  // Shared by the empty, hidden and other folders. The probe does not tell them apart, although
  // ensure_vault_dir refuses a folder with a visible file such as report.pdf.
  const std::string folder = R"({"exists":true,"isVault":false,"notes":null,"writable":true,"error":null})";

  EXPECT_EQ(probe_text(dir / "file"),
            R"({"exists":true,"isVault":false,"notes":null,"writable":false,"error":")" + (dir / "file").string() +
                R"( is not a folder"})");
  EXPECT_EQ(probe_text(dir / "missing"), R"({"exists":false,"isVault":false,"notes":null,"writable":false,"error":null})");
  EXPECT_EQ(probe_text(dir / "empty"), folder);
  EXPECT_EQ(probe_text(dir / "hidden"), folder);
  EXPECT_EQ(probe_text(dir / "other"), folder);
  EXPECT_EQ(probe_text(dir / "vault"), R"({"exists":true,"isVault":true,"notes":2,"writable":true,"error":null})");
  // Probing creates nothing.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "empty/vault.json"));
}

TEST(VaultProbe, FindingsAboutTheMarkerGoIntoTheAnswer) {
  struct Case {
    const char* marker;  // nullptr: vault.json is a folder
    bool is_vault;
    std::string error_prefix;
  };
  // The cut text {"format" is 9 bytes long, so its parse error sits at column 10, just past the
  // end. Errors here name the marker as plain vault.json, without the folder.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"format\": \"t4vlen-vault\"}", true, ""},
      {R"({"format": "t4vlen-vault "})", false, "vault.json: this folder holds no ORVIK Archive vault"},
      {"[]", false, "vault.json: this folder holds no ORVIK Archive vault"},
      {"{\"format\"", false, "vault.json: parse error at line 1, column 10"},
      {nullptr, false, "vault.json: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker ? c.marker : "(folder)");
    TempDir dir;
    if (c.marker)
      write_bytes(dir / "vault.json", c.marker);
    else
      fs::create_directory(dir / "vault.json");
    auto probe = probe_vault_folder(dir.path().string());
    EXPECT_TRUE(probe.exists);
    EXPECT_EQ(probe.is_vault, c.is_vault);
    // A vault gets a count even though these folders have no notes subfolder; a folder that is not
    // a vault gets none.
    EXPECT_EQ(probe.notes.has_value(), c.is_vault);
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(probe.error);
    } else {
      ASSERT_TRUE(probe.error);
      EXPECT_TRUE(probe.error->starts_with(c.error_prefix)) << *probe.error;
    }
  }
}

TEST(VaultProbe, WritableReadsThePermissionBitsNotAccess) {
  TempDir dir;
  auto folder = dir / "f";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0555);
  EXPECT_FALSE(probe_vault_folder(folder.string()).writable);
  ::chmod(folder.c_str(), 0502);
  // 0502 gives the owner read and search only, and write to others. That one write bit is enough,
  // although the owner could not create a file here.
  EXPECT_TRUE(probe_vault_folder(folder.string()).writable);
  ::chmod(folder.c_str(), 0700);
}

// A path below a plain file is not treated like a missing one: exists is false for both, but only
// this one carries an error.
TEST(VaultProbe, AStatusThatCannotBeReadIsReported) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  auto probe = probe_vault_folder((dir / "file/inner").string());
  EXPECT_FALSE(probe.exists);
  EXPECT_EQ(probe.error, (dir / "file/inner").string() + ": Not a directory (os error 20)");
}

// A note folder counts when its name has 3 to 64 characters here and it lies directly in a
// two-character shard. Uppercase letters, underscores, plain files and links do not count.
TEST(VaultNotes, CountsRecordIdFoldersInTwoCharacterShards) {
  TempDir dir;
  auto notes = dir / "notes";
  fs::create_directories(notes / "ab/ab1");
  fs::create_directories(notes / "ab/AB2");
  write_bytes(notes / "ab/abc", "file");
  fs::create_directories(notes / "abc/x12");
  // These names start with cc but lie in shard cd, and the 64-character one still counts: the
  // shard is not compared with the id.
  fs::create_directories(notes / "cd" / std::string(64, 'c'));
  fs::create_directories(notes / "cd" / std::string(65, 'c'));
  fs::create_directories(notes / "cd/c_d");
  fs::create_directories(notes / "cd/cd");
  fs::create_directories(notes / "ef/ef-0/history");  // not entered
  fs::create_directories(dir / "elsewhere/gh/gh1");
  fs::create_directory_symlink(dir / "elsewhere/gh", notes / "gh");           // a linked shard
  fs::create_directory_symlink(notes / "ab/ab1", notes / "ef/ef-linked");    // a linked note folder
  EXPECT_EQ(count_vault_notes(dir.path()), 3u);  // ab1, 64 c's, ef-0

  TempDir empty;
  EXPECT_EQ(count_vault_notes(empty.path()), 0u);
}

// The stored text is returned without checking that the folder exists. A missing file, unreadable
// JSON or a value of another type gives null instead of an error.
TEST(VaultGet, AnswersTheLastVaultTextOrNull) {
  struct Case {
    const char* config;  // nullptr: no file
    const char* answer;
  };
  const Case cases[] = {
      {nullptr, R"({"path":null})"},
      {"not json", R"({"path":null})"},
      {R"({"lastVault": 42})", R"({"path":null})"},
      {R"({"lastVault": ""})", R"({"path":""})"},
      {R"({"lastVault": "/gone/Vault", "window": {}})", R"({"path":"/gone/Vault"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(no file)");
    TempDir dir;
    if (c.config) write_bytes(dir / "config.json", c.config);
    EXPECT_EQ(vault_get_answer(dir.path()).dump(), c.answer);
  }
}

}  // namespace
}  // namespace orvik
