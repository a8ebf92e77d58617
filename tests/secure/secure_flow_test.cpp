// Encrypted notebooks as the page drives them: a notebook made by orvik-lockfix, opened through the
// runner's secure_open line, its notes created, saved, pinned, trashed, restored and deleted for
// good, an attachment stored sealed and served from memory, and the lock bringing everything back
// to "SECURE_LOCKED".
#include <gtest/gtest.h>

#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"
#include "util/digest.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cmd_line;
using testing::TempDir;

constexpr const char* kNotebook = "nb-secret";
constexpr const char* kSecureFlowPassword = "notebook password";
// An unusual word, so that a byte search through whole folders finds it only where the note's text
// was really written.
constexpr const char* kSecretWord = "Zebrafishlantern";
constexpr const char* kAttachmentText = "attachment-Quillmarrow-bytes";

std::string secure_flow_open_line(const std::string& password = kSecureFlowPassword) {
  return Json{{"secure_open", Json{{"notebook", kNotebook}, {"password", password}}}}.dump();
}

// Each `run` starts the runner afresh on the same home folder. Files carry over from run to run
// but an opened notebook does not, so every script that needs it open must send the opening line
// itself.
class SecureFlow : public ::testing::Test {
 protected:
  // The vault has to exist before orvik-lockfix can add a notebook to it. The password goes in
  // through standard input, which keeps it off the child's command line.
  void SetUp() override {
    auto created = run({cmd_line("vault_open", {{"path", vault().string()}})});
    ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
    auto made = run_child_with_timeout(
        {ORVIK_LOCKFIX_EXE, "secure", vault().string(), kNotebook, "--tag", "work=Work"},
        ChildOptions{.stdin_bytes = kSecureFlowPassword});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->exit_code, 0) << made->err;
    testing::write_bytes(home.path() / "upload.txt", kAttachmentText);
  }

  // Plays the script and returns one answer per line. With `on_vault`, a vault_open line is put in
  // front and its answer is dropped again, so answer i still belongs to the caller's line i.
  std::vector<Json> run(std::vector<std::string> script, bool on_vault = false) {
    if (on_vault) script.insert(script.begin(), cmd_line("vault_open", {{"path", vault().string()}}));
    auto out = testing::run_cmd_script(home, script);
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value.
    // Callers therefore check the number of answers before indexing.
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.lines.size(), script.size()) << out.err;
    // Kept so that later assertions can print what the runner reported.
    err = out.err;
    if (on_vault && !out.lines.empty()) out.lines.erase(out.lines.begin());
    return out.lines;
  }

  fs::path vault() const { return home.path() / "vault"; }
  fs::path notebook_dir() const { return vault() / "secure" / kNotebook; }

  // Files below the folder that hold the text.
  static std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& [rel, bytes] : testing::file_snapshot(folder)) {
      if (bytes.find(text) != std::string::npos) out.push_back(rel);
    }
    return out;
  }

  TempDir home;
  std::string err;
};

// Gives null when "ok" is missing. A comparison with null would then pass, so the failure is
// recorded here first.
Json secure_flow_ok(const Json& line) {
  EXPECT_TRUE(line.contains("ok")) << line.dump();
  return line.value("ok", Json());
}
std::string secure_flow_error(const Json& line) {
  EXPECT_TRUE(line.contains("err")) << line.dump();
  // The placeholder matches no expected error, so a line that succeeded by mistake fails the
  // caller's comparison too.
  return line.value("err", std::string("<answered>"));
}

// One note is followed through five runs: created, refused while closed, edited with an
// attachment, saved from a stale revision, and finally purged and locked. Later runs rely on the
// ids and revisions returned by earlier ones, so the order matters.
TEST_F(SecureFlow, ANotebookIsUsedOnlyWhileOpen) {
  // A note made while the notebook is open.
  auto first = run({secure_flow_open_line("wrong"), secure_flow_open_line(), cmd_line("note_create", {{"notebook", kNotebook}})}, true);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(secure_flow_error(first[0]), "wrong password");
  EXPECT_EQ(secure_flow_ok(first[1]), nullptr);
  const Json created = secure_flow_ok(first[2]);
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string id = created["id"];
  EXPECT_EQ(created["lockKind"], "secure");
  EXPECT_TRUE(fs::exists(notebook_dir() / "notes" / (id + ".json")));

  // Another run: nothing is open.
  Json edit = created;
  edit["title"] = kSecretWord;
  const std::string locked = std::string("SECURE_LOCKED:") + kNotebook;
  auto closed = run({cmd_line("note_get", {{"id", id}}), cmd_line("note_save", {{"note", edit}}),
                     cmd_line("note_purge", {{"id", id}})},
                    true);
  ASSERT_EQ(closed.size(), 3u);
  for (const auto& line : closed) EXPECT_EQ(secure_flow_error(line), locked);

  const std::string upload = (home.path() / "upload.txt").string();
  const std::string sha = sha256_hex(kAttachmentText);
  Json with_file = edit;
  with_file["resources"] = Json::array({Json{{"sha256", sha}, {"mime", "text/plain"}}});
  // The save comes first, while the revision is still the one from creation. The note_get after
  // pin, trash and restore shows their combined effect: still pinned, no longer deleted.
  auto opened = run({secure_flow_open_line(), cmd_line("note_save", {{"note", edit}}),
                     cmd_line("note_pin", {{"id", id}, {"pinned", true}}), cmd_line("note_trash", {{"id", id}}),
                     cmd_line("note_restore", {{"id", id}}), cmd_line("note_get", {{"id", id}}),
                     cmd_line("blob_put_path", {{"path", upload}, {"secureNb", kNotebook}, {"note", id}}),
                     cmd_line("blob_path", {{"sha256", sha}}),
                     Json{{"uri", "notelock://localhost/" + sha}}.dump()},
                    true);
  ASSERT_EQ(opened.size(), 9u) << err;
  EXPECT_EQ(secure_flow_ok(opened[0]), nullptr);
  const Json saved = secure_flow_ok(opened[1]);
  EXPECT_EQ(saved["title"], kSecretWord);
  EXPECT_FALSE(saved.contains("conflictCopy"));
  const Json got = secure_flow_ok(opened[5]);
  EXPECT_EQ(got["pinned"], true);
  EXPECT_EQ(got["deletedAt"], nullptr);
  EXPECT_EQ(got["title"], kSecretWord);
  EXPECT_EQ(secure_flow_ok(opened[6])["sha256"], sha);
  // The answer is a notelock: name and not a file path, since the file on disk is sealed and could
  // not be displayed.
  EXPECT_EQ(secure_flow_ok(opened[7]), "notelock:" + sha);
  EXPECT_EQ(secure_flow_ok(opened[8])["status"], 200);
  // The vault's shared blobs folder may be absent or empty; the attachment belongs in the
  // notebook's own folder.
  EXPECT_FALSE(fs::exists(vault() / "blobs") && !fs::is_empty(vault() / "blobs"));
  EXPECT_FALSE(fs::is_empty(notebook_dir() / "blobs"));

  // Saves: the current revision keeps the note, an old one makes a conflict copy.
  with_file["rev"] = got["rev"];
  // `stale` carries the same revision as `with_file`. It becomes outdated only because the other
  // save comes first in the script, so swapping the two would swap which one turns into the
  // conflict copy.
  Json stale = got;
  stale["title"] = std::string(kSecretWord) + " stale";
  auto saves = run({secure_flow_open_line(), cmd_line("note_save", {{"note", with_file}}), cmd_line("note_save", {{"note", stale}}),
                    cmd_line("note_get", {{"id", id}})},
                   true);
  ASSERT_EQ(saves.size(), 4u);
  EXPECT_FALSE(secure_flow_ok(saves[1]).contains("conflictCopy"));
  const Json copy = secure_flow_ok(saves[2]);
  EXPECT_EQ(copy["conflictCopy"], true);
  EXPECT_TRUE(copy["title"].get<std::string>().ends_with("(conflict copy)"));
  // The note under the original id keeps its title and its attachment; the stale text lives in the
  // copy alone.
  EXPECT_EQ(secure_flow_ok(saves[3])["title"], kSecretWord);
  EXPECT_EQ(secure_flow_ok(saves[3])["resources"].size(), 1u);

  // Nothing readable left the notebook: no file of the vault or the data folder holds the words.
  EXPECT_EQ(files_holding(vault(), kSecretWord), std::vector<std::string>{});
  EXPECT_EQ(files_holding(vault(), kAttachmentText), std::vector<std::string>{});
  // Nor the index: neither the words nor the note's id.
  size_t index_files = 0;
  for (const auto& [rel, bytes] : testing::file_snapshot(home.path() / "data")) {
    if (rel.find("index-") == std::string::npos) continue;
    ++index_files;
    EXPECT_EQ(bytes.find(kSecretWord), std::string::npos) << rel;
    EXPECT_EQ(bytes.find(id), std::string::npos) << rel;
  }
  // Without this, the loop would pass without checking anything if no index file were found.
  EXPECT_GT(index_files, 0u);

  // Deleting for good: the unused attachment moves to blobs-trash. Locking ends everything.
  const std::string copy_id = copy["id"];
  // The note must be trashed before it can be purged. Its attachment is then unused, because the
  // conflict copy came from a version read before the attachment was listed. The same address is
  // requested before and after the lock to compare the answers.
  auto ends = run({secure_flow_open_line(), cmd_line("note_trash", {{"id", id}}), cmd_line("note_purge", {{"id", id}}),
                   cmd_line("blob_put", {{"bytes", "c2Vjb25k"}, {"secureNb", kNotebook}, {"note", copy_id}}),
                   Json{{"uri", "notelock://localhost/" + sha256_hex("second")}}.dump(),
                   cmd_line("note_lock_lock"), cmd_line("note_get", {{"id", copy_id}}),
                   Json{{"uri", "notelock://localhost/" + sha256_hex("second")}}.dump()},
                  true);
  ASSERT_EQ(ends.size(), 8u);
  EXPECT_EQ(secure_flow_ok(ends[2]), (Json{{"purged", true}}));
  EXPECT_FALSE(fs::exists(notebook_dir() / "notes" / (id + ".json")));
  // Throws if the folder is missing, so blobs-trash must have been created by the purge.
  auto count = [](const fs::path& folder) {
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  };
  EXPECT_EQ(count(notebook_dir() / "blobs"), 1);  // the second attachment only
  EXPECT_EQ(count(notebook_dir() / "blobs-trash"), 1);
  EXPECT_EQ(secure_flow_ok(ends[3])["sha256"], sha256_hex("second"));
  EXPECT_EQ(secure_flow_ok(ends[4])["status"], 200);
  EXPECT_EQ(secure_flow_error(ends[6]), locked);
  // The address that answered 200 before the lock now gives 404, although the sealed file is still
  // on disk: attachments are served only while the notebook is open.
  EXPECT_EQ(secure_flow_ok(ends[7])["status"], 404);
}

}  // namespace
}  // namespace orvik
