// The install transaction in temporary trees: the ordinary route, the administrator routes with a
// runner that executes the real script as /bin/sh, put-backs, refused targets and hostile archives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "archive_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "updater/admin_step.hpp"
#include "updater/install.hpp"
#include "util/process_env.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
using testing::bundle_archive;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Apps/ORVIK Archive.app holding the running version.
struct InstallTree {
  TempDir dir;
  // Members initialise in declaration order, so dir must stay ahead of apps, and apps ahead of
  // bundle, because each path is built from the one before it.
  Path apps = dir / "Apps";
  Path bundle = apps / "ORVIK Archive.app";
  // The tmp folder is a sibling of Apps, not inside it, so apps_entries shows only what an install
  // leaves beside the bundle, while leftovers of the extraction show up in tmp.
  InstallTree() {
    write_bytes(bundle / "Contents" / "Info.plist", "plist old");
    write_bytes(bundle / "Contents" / "MacOS" / "orvik-archive", "program old");
    fs::create_directories(dir / "tmp");
  }
  // The archive bytes are not part of this value: each test hands them to install_update
  // separately, so one tree can be tried with different archives.
  Update update() const {
    Update u;
    u.extract_path = bundle;
    u.current_version = "3.1.19";
    u.version = Version{3, 1, 20};
    return u;
  }
  // Directory iteration has no defined order, so the names are sorted before comparison. A dot
  // sorts before a capital letter, which is why the expected lists put the hidden backup folder
  // ahead of "ORVIK Archive.app". Hidden names are listed too, so a forgotten working folder fails
  // the comparison.
  std::vector<std::string> apps_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The environment copy's transaction id and temporary folder for one test.
struct Env {
  // The environment belongs to the whole process. Passing nullopt therefore actively clears the
  // transaction id, so that a value inherited from the shell or an earlier test cannot select the
  // other behaviour.
  Env(std::optional<std::string> txn, const Path& tmp) {
    txn ? process_env_set("ORVIK_UPDATE_TXN_ID", *txn) : process_env_unset("ORVIK_UPDATE_TXN_ID");
    process_env_set("TMPDIR", tmp.string());
  }
  // Both variables are removed, not restored to what they held before. Declared after its tree, an
  // Env is destroyed first, so TMPDIR stops naming the folder before the tree goes away.
  ~Env() {
    process_env_unset("ORVIK_UPDATE_TXN_ID");
    process_env_unset("TMPDIR");
  }
};

// Folder operations that fail where the test says.
class FailingIo : public InstallIo {
 public:
  // An empty hook leaves the operation alone. A hook that returns a non-zero code makes the call
  // fail without touching the disk, and a zero code lets the real operation run.
  std::function<std::error_code(const Path&)> on_create;
  std::function<std::error_code(const Path&, const Path&, int)> on_rename;  // with the rename's number from 1
  // Refused renames are counted as well, because the number goes up before the hook is asked. A
  // put-back after a failed second rename is therefore number 3. Only renames made through this
  // object count, not moves done by the shell script.
  int renames = 0;

  std::error_code create_dir(const Path& path, mode_t mode) override {
    if (on_create) {
      if (auto ec = on_create(path)) return ec;
    }
    return InstallIo::create_dir(path, mode);
  }
  std::error_code rename(const Path& from, const Path& to) override {
    ++renames;
    if (on_rename) {
      if (auto ec = on_rename(from, to, renames)) return ec;
    }
    return InstallIo::rename(from, to);
  }
};

std::error_code install_err(std::errc e) { return std::make_error_code(e); }

// The script runs with the rights of the user running the tests, so no prompt appears, yet its
// real commands work on the temporary tree.
PrivilegedRunner plain_shell() {
  return [](const std::string& command) { return run_command_text({"/bin/sh", "-c"}, command); };
}

// The ASSERT lines end only this helper, not the calling test, so the caller's later checks still
// run after a failure here.
void expect_new_bundle(const Path& bundle) {
  EXPECT_EQ(read_bytes(bundle / "Contents" / "Info.plist"), "plist new");
  EXPECT_EQ(read_bytes(bundle / "Contents" / "MacOS" / "orvik-archive"), "program new");
  // read_symlink returns the stored target without following it, so this proves the link was kept
  // relative. From Contents/MacOS the target "../Info.plist" leads to Contents/Info.plist, which
  // the next check reads through the link.
  EXPECT_EQ(fs::read_symlink(bundle / "Contents" / "MacOS" / "plist-link"), "../Info.plist");
  EXPECT_EQ(read_bytes(bundle / "Contents" / "MacOS" / "plist-link"), "plist new");
  struct stat program, copy;
  ASSERT_EQ(::stat((bundle / "Contents" / "MacOS" / "orvik-archive").c_str(), &program), 0);
  ASSERT_EQ(::stat((bundle / "Contents" / "MacOS" / "program-copy").c_str(), &copy), 0);
  // Equal inode numbers show that the two names are one file: the hard link survived unpacking and
  // the move, and was not turned into a second copy.
  EXPECT_EQ(program.st_ino, copy.st_ino);
  EXPECT_EQ(program.st_mode & 0777, 0755u);
  // A file stamped at extraction would carry the current clock time, so this fixed value shows
  // that the modification time was carried over.
  EXPECT_EQ(program.st_mtime, 1700000000);
}

// An id that is refused does not fail the install. It behaves as if no id had been given: the new
// bundle is placed and no previous copy remains.
TEST(UpdaterInstall, OrdinaryRouteWithAndWithoutATransaction) {
  struct Case {
    const char* name;
    std::optional<std::string> txn;
    // True only for the 32-character id. The id becomes part of a folder name, so one such as
    // "abc/def" would otherwise add a path level.
    bool kept;  // the previous copy stays in the transaction's folder
  };
  const Case cases[] = {
      {"transaction", "0123456789abcdef0123456789abcdef", true},
      {"no transaction", std::nullopt, false},
      {"an id with a slash", "abc/def", false},
      {"an id of 65 characters", std::string(65, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    Env env(c.txn, tree.dir / "tmp");
    // The archive's top folder is called "whatever", yet the result must appear under the old
    // bundle's name: the target comes from extract_path and not from the archive.
    auto installed = install_update(tree.update(), bundle_archive("whatever", "new"));
    ASSERT_TRUE(installed.has_value()) << installed.error().text;
    expect_new_bundle(tree.bundle);
    if (c.kept) {
      const Path previous = tree.apps / (".vessa_current_app-" + *c.txn) / "current_app";
      EXPECT_EQ(read_bytes(previous / "Contents" / "Info.plist"), "plist old");
      EXPECT_EQ(tree.apps_entries(), (std::vector<std::string>{".vessa_current_app-" + *c.txn, "ORVIK Archive.app"}));
    } else {
      EXPECT_EQ(tree.apps_entries(), std::vector<std::string>{"ORVIK Archive.app"});
    }
    EXPECT_TRUE(fs::is_empty(tree.dir / "tmp"));
  }
}

// The archive holds a single folder entry. The empty result shows that the old bundle is replaced
// as a whole and not merged with the new one, and the mode 0750 must come from the entry itself.
TEST(UpdaterInstall, TheTopFolderAloneBecomesTheBundle) {
  InstallTree tree;
  Env env(std::nullopt, tree.dir / "tmp");
  auto installed = install_update(tree.update(), testing::make_tar_gz({testing::dir_entry("top/", 0750)}));
  ASSERT_TRUE(installed.has_value()) << installed.error().text;
  EXPECT_TRUE(fs::is_empty(tree.bundle));
  EXPECT_EQ(fs::status(tree.bundle).permissions() & fs::perms::all, fs::perms(0750));
}

// Each block has its own tree and Env, destroyed at the closing brace, so a folder or variable of
// one failure cannot influence the next.
TEST(UpdaterInstall, FailuresLeaveTheRunningBundleOrSayWhereItIs) {
  const std::string txn = "feedfacefeedfacefeedfacefeedface";
  {
    SCOPED_TRACE("existing transaction folder");
    InstallTree tree;
    Env env(txn, tree.dir / "tmp");
    // The folder is made in advance under the exact name the transaction would use, so creating it
    // reports error 17. The install must stop there, leaving both the folder and the running
    // bundle in place.
    fs::create_directories(tree.apps / (".vessa_current_app-" + txn));
    auto installed = install_update(tree.update(), bundle_archive("top", "new"));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text, beside_app_error("backup directory", tree.apps, "File exists (os error 17)"));
    EXPECT_EQ(read_bytes(tree.bundle / "Contents" / "Info.plist"), "plist old");
    EXPECT_EQ(tree.apps_entries(), (std::vector<std::string>{".vessa_current_app-" + txn, "ORVIK Archive.app"}));
  }
  {
    SCOPED_TRACE("the new bundle cannot be placed: the previous one is put back");
    InstallTree tree;
    Env env(txn, tree.dir / "tmp");
    FailingIo io;
    // Rename 1 moves the old bundle into the backup folder, rename 2 places the new one, and
    // rename 3 puts the old one back. Only number 2 fails here, so the put-back is a real move,
    // and the emptied backup folder must be gone afterwards.
    io.on_rename = [](const Path&, const Path&, int n) { return n == 2 ? install_err(std::errc::io_error) : std::error_code(); };
    // The runner could really complete the install, so the expected failure also shows that an I/O
    // error does not lead to the administrator route, unlike the refused permissions tested
    // further down.
    auto installed = install_update(tree.update(), bundle_archive("top", "new"), io, plain_shell());
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text, "placing the new app failed: Input/output error (os error 5)");
    EXPECT_EQ(read_bytes(tree.bundle / "Contents" / "Info.plist"), "plist old");
    EXPECT_EQ(tree.apps_entries(), std::vector<std::string>{"ORVIK Archive.app"});
  }
  {
    SCOPED_TRACE("neither can be placed");
    InstallTree tree;
    Env env(txn, tree.dir / "tmp");
    FailingIo io;
    // Now rename 3, the put-back, fails as well. The backup folder holds the only copy of the old
    // version, so it must survive and the error must name it; the bundle's own path is left empty.
    io.on_rename = [](const Path&, const Path&, int n) { return n >= 2 ? install_err(std::errc::io_error) : std::error_code(); };
    auto installed = install_update(tree.update(), bundle_archive("top", "new"), io, plain_shell());
    ASSERT_FALSE(installed.has_value());
    const Path kept = tree.apps / (".vessa_current_app-" + txn);
    EXPECT_EQ(installed.error().text,
              "placing the new app failed: Input/output error (os error 5); restoring the previous version failed: "
              "Input/output error (os error 5) (the previous version is kept in " + kept.string() + ")");
    EXPECT_EQ(read_bytes(kept / "current_app" / "Contents" / "Info.plist"), "plist old");
    EXPECT_FALSE(fs::exists(tree.bundle));
    EXPECT_EQ(tree.apps_entries(), std::vector<std::string>{".vessa_current_app-" + txn});
  }
  {
    SCOPED_TRACE("not a bundle");
    TempDir dir;
    write_bytes(dir / "tools" / "orvik-cmd", "program");
    Update update;
    update.extract_path = dir / "tools";
    auto installed = install_update(update, bundle_archive("top", "new"));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text, "not running from an application bundle");
    EXPECT_EQ(read_bytes(dir / "tools" / "orvik-cmd"), "program");
    // The single entry is the tools folder itself, so the refusal came before any working folder
    // was made beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// The runner executes the command text it is given, so the script's own moves decide the outcome.
// The result must match the ordinary route: a new bundle, the old one in the transaction's folder,
// and an empty tmp.
TEST(UpdaterInstall, AdministratorRoutesRunTheRealScript) {
  const std::string txn = "0a1b2c3d";
  struct Case {
    const char* name;
    std::function<void(FailingIo&, const Path& apps)> arrange;
  };
  const Case cases[] = {
      {"no permission to make folders beside the bundle",
       [](FailingIo& io, const Path& apps) {
         // Only folders directly inside Apps are refused, so the archive can still be unpacked
         // under tmp. The path is captured by value because the hook is stored in io and outlives
         // this arrange call.
         io.on_create = [apps](const Path& p) { return p.parent_path() == apps ? install_err(std::errc::permission_denied) : std::error_code(); };
       }},
      {"no permission to move the bundle",
       [](FailingIo& io, const Path&) {
         // Here the backup folder can be created, and the refusal comes later, when the old bundle
         // is to be moved. The switch to the script must therefore cope with a folder the install
         // has already made itself.
         io.on_rename = [](const Path&, const Path&, int n) {
           return n == 1 ? install_err(std::errc::permission_denied) : std::error_code();
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    Env env(txn, tree.dir / "tmp");
    FailingIo io;
    c.arrange(io, tree.apps);
    auto installed = install_update(tree.update(), bundle_archive("top", "new"), io, plain_shell());
    ASSERT_TRUE(installed.has_value()) << installed.error().text;
    expect_new_bundle(tree.bundle);
    const Path bk = tree.apps / (".vessa_current_app-" + txn);
    EXPECT_EQ(read_bytes(bk / "current_app" / "Contents" / "Info.plist"), "plist old");
    struct stat st;
    // The assertion guards the next line, since st would be uninitialised if the call failed.
    ASSERT_EQ(::stat(bk.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(tree.apps_entries(), (std::vector<std::string>{".vessa_current_app-" + txn, "ORVIK Archive.app"}));
    EXPECT_TRUE(fs::is_empty(tree.dir / "tmp"));
  }
}

TEST(UpdaterInstall, AdministratorStepFailures) {
  const std::string txn = "0a1b2c3d";
  struct Case {
    const char* name;
    // The runner receives the backup folder and not the command, so the script never runs in these
    // cases. Each one imitates what the script would have left on disk and the text it would have
    // printed.
    std::function<std::expected<void, std::string>(const Path& bk)> runner;
    std::string error;  // "{bk}" stands for the backup folder
    bool bk_left;
  };
  const Case cases[] = {
      {"prompt cancelled",
       [](const Path& bk) {
         // The archive waits in the shared temporary folder, readable by this user alone.
         const Path tmp = bk.parent_path().parent_path() / "tmp";
         std::vector<Path> unpacked(fs::directory_iterator(tmp), fs::directory_iterator{});
         EXPECT_EQ(unpacked.size(), 1u);
         if (!unpacked.empty()) {
           // Compared with the full permission mask, the mode must be exactly 0700, so a single
           // extra bit for group or others fails the check.
           EXPECT_EQ(fs::status(unpacked[0]).permissions() & fs::perms::all, fs::perms::owner_all);
         }
         return std::unexpected(std::string("Request dismissed"));
       },
       "Failed to move the new app into place", false},
      {"the script made an empty backup folder",
       [](const Path& bk) {
         // This case and the next leave the same empty folder behind and differ only in the
         // printed text. With "ERR:stage HOLDER:created" the folder must be removed; with
         // "ERR:holder-exists" it must stay, since it was not made by this attempt.
         fs::create_directory(bk);
         return std::unexpected(std::string("ERR:stage HOLDER:created\n"));
       },
       "Failed to move the new app into place", false},
      {"the backup folder was there before",
       [](const Path& bk) {
         fs::create_directory(bk);
         return std::unexpected(std::string("ERR:holder-exists\n"));
       },
       "Failed to move the new app into place", true},
      {"rollback marker",
       [](const Path& bk) {
         // The folder stays although the output says HOLDER:created, because the message sends the
         // user there. The reported text keeps the marker up to "::END" and drops that ending and
         // the HOLDER note after it.
         fs::create_directory(bk);
         return std::unexpected("ERR:rollback:" + (bk / "current_app").string() + "::END HOLDER:created\n");
       },
       "the update failed and the previous version could not be put back automatically; it is kept at "
       "{bk}/current_app (ERR:rollback:{bk}/current_app)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    Env env(txn, tree.dir / "tmp");
    FailingIo io;
    // Refusing folders beside the bundle drives every case to the runner. The references stay
    // valid because io and tree live in the same loop pass.
    io.on_create = [&](const Path& p) { return p.parent_path() == tree.apps ? install_err(std::errc::permission_denied) : std::error_code(); };
    const Path bk = tree.apps / (".vessa_current_app-" + txn);
    auto installed = install_update(tree.update(), bundle_archive("top", "new"), io,
                                    [&](const std::string&) { return c.runner(bk); });
    ASSERT_FALSE(installed.has_value());
    std::string expected = c.error;
    // The rollback text holds the placeholder twice, hence the loop. Each search starts again from
    // the beginning, which ends because the path put in does not itself contain "{bk}".
    for (size_t at = expected.find("{bk}"); at != std::string::npos; at = expected.find("{bk}")) expected.replace(at, 4, bk.string());
    EXPECT_EQ(installed.error().text, expected);
    EXPECT_EQ(read_bytes(tree.bundle / "Contents" / "Info.plist"), "plist old");
    EXPECT_EQ(fs::exists(bk), c.bk_left);
    EXPECT_TRUE(fs::is_empty(tree.dir / "tmp"));  // the extraction folder is gone
  }
  // A backup folder left from an earlier attempt stops route B before any prompt.
  InstallTree tree;
  Env env(txn, tree.dir / "tmp");
  fs::create_directory(tree.apps / (".vessa_current_app-" + txn));
  FailingIo io;
  // The hook answers before the real call, so the install sees "permission denied" and not "File
  // exists". The existing folder must therefore be noticed by a separate check on the
  // administrator route.
  io.on_create = [&](const Path& p) { return p.parent_path() == tree.apps ? install_err(std::errc::permission_denied) : std::error_code(); };
  bool prompted = false;
  auto installed = install_update(tree.update(), bundle_archive("top", "new"), io, [&](const std::string&) {
    prompted = true;
    // The runner would report success, so if the early check were lost, the test would fail on the
    // result as well as on the prompted flag.
    return std::expected<void, std::string>();
  });
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text,
            "the backup directory " + (tree.apps / (".vessa_current_app-" + txn)).string() + " already exists");
  EXPECT_FALSE(prompted);
  EXPECT_TRUE(fs::is_empty(tree.dir / "tmp"));
}

TEST(UpdaterInstall, HostileArchivesWriteNothingOutside) {
  using namespace testing;
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
  };
  // Each archive starts with well-formed entries, so the refusal must come from the entry added
  // after them, when part of the archive may already be unpacked.
  const std::vector<ArchiveEntry> base = {dir_entry("top/"), file_entry("top/Contents/Info.plist", "plist new")};
  auto with = [&](std::vector<ArchiveEntry> more) {
    auto all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  InstallTree probe;  // only for the outside folder's path shape
  const Case cases[] = {
      {"dot-dot", with({file_entry("top/../../x", "escaped")})},
      {"absolute", with({file_entry("/abs-escape", "escaped")})},
      {"through a planted link", with({link_entry("top/l", "OUTSIDE"), file_entry("top/l/x", "escaped")})},
      {"hard link out", with({hardlink_entry("top/h", "top/../../x")})},
      {"fifo", with({fifo_entry("top/f")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    Env env(std::nullopt, tree.dir / "tmp");
    const Path outside = tree.dir / "outside";
    fs::create_directories(outside);
    // The cases are shared constants, while the outside folder differs for each tree, so the
    // marker is replaced in a copy. For a link entry, data holds the target.
    auto entries = c.entries;
    for (auto& e : entries) {
      if (e.data == "OUTSIDE") e.data = outside.string();
    }
    // This file bears the name that the dot-dot and hard link entries point at, and its unchanged
    // content shows that nothing was written over it.
    write_bytes(tree.dir / "x", "untouched");
    auto installed = install_update(tree.update(), make_tar_gz(entries));
    ASSERT_FALSE(installed.has_value());
    // Only the start of the message is compared, because the rest depends on the entry that was
    // refused.
    EXPECT_TRUE(installed.error().text.starts_with("failed to unpack `")) << installed.error().text;
    EXPECT_EQ(read_bytes(tree.dir / "x"), "untouched");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists("/abs-escape"));
    EXPECT_EQ(read_bytes(tree.bundle / "Contents" / "Info.plist"), "plist old");
    EXPECT_EQ(tree.apps_entries(), std::vector<std::string>{"ORVIK Archive.app"});
  }
}

TEST(UpdaterInstall, DamagedGzip) {
  InstallTree tree;
  Env env(std::nullopt, tree.dir / "tmp");
  std::string archive = bundle_archive("top", "new");
  // Both attempts use the same tree, so the checks at the end cover the state after two failures
  // in a row.
  auto install = [&](const std::string& bytes) { return install_update(tree.update(), bytes); };
  auto plain = install("plain text, not gzip");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text, "invalid gzip header");
  std::string crc = archive;
  // A gzip stream ends with four CRC bytes and four length bytes, so size - 8 is the first CRC
  // byte. XOR with a non-zero value is certain to change it, while the compressed data stays
  // intact: only the checksum comparison can notice.
  crc[crc.size() - 8] ^= 0x55;  // the trailer's CRC
  auto bad_crc = install(crc);
  ASSERT_FALSE(bad_crc.has_value());
  EXPECT_EQ(bad_crc.error().text, "corrupt gzip stream does not have a matching checksum");
  EXPECT_EQ(read_bytes(tree.bundle / "Contents" / "Info.plist"), "plist old");
  EXPECT_EQ(tree.apps_entries(), std::vector<std::string>{"ORVIK Archive.app"});
}

}  // namespace
}  // namespace orvik::updater
