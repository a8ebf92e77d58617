// Moving the bundle into Applications on temporary trees: the probe says "move", the services are
// fakes, the copy is real.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "app_location/move.hpp"
#include "platform/fake_placement.hpp"
#include "support/temp_dir.hpp"
#include "update_txn/record.hpp"
#include "util/fs.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string kName = "ORVIK Archive.app";

// version goes between the tags as given, with no escaping, so a test can add blanks around it.
std::string plist(const std::string& version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key>
  <string>ORVIK Archive</string>
  <key>CFBundleShortVersionString</key>
  <string>)" + version + R"(</string>
</dict>
</plist>
)";
}

void make_bundle(const Path& bundle, const std::string& version) {
  write_bytes(bundle / "Contents" / "Info.plist", plist(version));
  write_bytes(bundle / "Contents" / "MacOS" / "orvik-archive", "program " + version);
}

// A home with `Applications`, a running bundle 3.1.19 on a "read-only" mount, and fakes.
struct MoveWorld {
  // Members are initialised in this order and the paths build on one another, so home and root
  // must stay at the top. home is also destroyed last, after the fakes.
  TempDir home;
  Path root = std::filesystem::canonical(home.path());
  Path apps = root / "Applications";
  Path source = root / "Volumes" / "ORVIK Archive" / kName;
  Path data = root / "data";
  Path dest = apps / kName;
  LocationProbe probe;
  FakeDownloadMark mark;
  FakeBundleTrust trust;
  FakeDiskImages images;
  FakeCopyTool copier;
  FakeApplicationsFolder applications{apps};
  // Called before each rename. An error code makes that rename fail without touching the disk; an
  // empty code, or no function, lets the real one run.
  std::function<std::error_code(const Path&, const Path&)> rename_fault;
  bool probe_fails = false;

  MoveWorld() {
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(data);
    make_bundle(source, "3.1.19");
    probe.bundle_path = source;
    probe.home_folder = root;
    probe.read_only = true;
  }

  // The result points to members of this object and must not outlive it. The probe and the rename
  // read the fields when they are called, so a change made later still counts.
  PlacementSystem system() {
    PlacementSystem s;
    s.probe = [this]() -> std::expected<LocationProbe, std::string> {
      if (probe_fails) return std::unexpected(std::string("no app bundle"));
      return probe;
    };
    s.mark = &mark;
    s.trust = &trust;
    s.images = &images;
    s.copier = &copier;
    s.applications = &applications;
    s.rename = [this](const Path& from, const Path& to) {
      if (rename_fault)
        if (auto ec = rename_fault(from, to)) return ec;
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return ec;
    };
    return s;
  }

  std::expected<MoveResult, std::string> move() { return move_to_applications(data, "3.1.19", system()); }

  std::vector<std::string> apps_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(apps)) names.push_back(entry.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted before tests compare them.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool has_record() const { return std::filesystem::exists(data / kTxnFileName); }
};

std::error_code errc(int value) { return std::error_code(value, std::generic_category()); }

TEST(MoveToApplications, IntoAnEmptyApplicationsFolder) {
  MoveWorld w;
  auto moved = w.move();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_bytes(w.dest / "Contents" / "MacOS" / "orvik-archive"), "program 3.1.19");
  EXPECT_EQ(w.apps_entries(), std::vector<std::string>{kName});
  EXPECT_FALSE(w.has_record());
  EXPECT_EQ(move_result_json(*moved).dump(),
            R"({"dest":")" + w.dest.string() + R"(","kept":null,"detachedImage":false,"backup":null,"notes":[]})");
  // With no earlier copy there is no backup and no record, so the relaunch gets nothing to go back
  // to, to confirm or to tidy up.
  const RelaunchArgs args = move_relaunch_args(*moved, w.data);
  EXPECT_EQ(args.bundle, w.dest);
  EXPECT_EQ(args.previous, std::nullopt);
  EXPECT_EQ(args.delete_after, std::nullopt);
  EXPECT_EQ(args.confirmation, std::nullopt);
  EXPECT_EQ(args.remove_if_empty, std::nullopt);
  EXPECT_EQ(args.log_file, w.data / "update.log");
}

TEST(MoveToApplications, NewerCopyIsKeptAndNothingIsCopied) {
  MoveWorld w;
  // 3.2.0 against the running 3.1.19: the second number decides. The move then counts as done with
  // the copy that is there, and the zero copies show the copier was not started.
  make_bundle(w.dest, "3.2.0");
  auto moved = w.move();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->kept, "newer");
  EXPECT_EQ(moved->dest, w.dest);
  EXPECT_EQ(moved->backup, std::nullopt);
  EXPECT_EQ(w.copier.copies, 0);
  EXPECT_EQ(read_bytes(w.dest / "Contents" / "MacOS" / "orvik-archive"), "program 3.2.0");
  EXPECT_EQ(w.apps_entries(), std::vector<std::string>{kName});
  EXPECT_FALSE(w.has_record());

  // The kept copy must pass the signature check too.
  w.trust.signature_ok = [&](const Path& p) { return p != w.dest; };
  EXPECT_EQ(w.move(), std::unexpected(std::string("ERR:signature")));
  EXPECT_FALSE(w.has_record());
}

TEST(MoveToApplications, FromADiskImageTheMountPointIsEjected) {
  MoveWorld w;
  // The probe names a path under the real /Volumes, which the test does not create; copy_from
  // makes the fake copier take the files from the temporary tree instead.
  w.probe.bundle_path = "/Volumes/ORVIK Archive/" + kName;
  w.copier.copy_from = w.source;
  w.images.images.insert("/Volumes/ORVIK Archive");
  auto moved = w.move();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->disk_image, Path("/Volumes/ORVIK Archive"));
  EXPECT_TRUE(move_result_json(*moved)["detachedImage"].get<bool>());
  EXPECT_EQ(read_bytes(w.dest / "Contents" / "MacOS" / "orvik-archive"), "program 3.1.19");
  // The same path on no disk image (the Linux answer): nothing to eject.
  w.images.images.clear();
  std::filesystem::remove_all(w.dest);
  moved = w.move();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->disk_image, std::nullopt);
}

// The old 3.1.0 is moved into a fresh folder inside Applications before the new copy takes its
// place. Backup and record both stay after a successful move, for the relaunch to use.
TEST(MoveToApplications, OlderCopyIsSetAsideAndTheMoveIsRecorded) {
  MoveWorld w;
  make_bundle(w.dest, "3.1.0");
  auto moved = w.move();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->kept, std::nullopt);
  EXPECT_EQ(read_bytes(w.dest / "Contents" / "MacOS" / "orvik-archive"), "program 3.1.19");
  ASSERT_TRUE(moved->backup_folder);
  const std::string folder = moved->backup_folder->filename();
  EXPECT_TRUE(std::regex_match(folder, std::regex(R"(\.ORVIK-old-[A-Za-z0-9]{6})"))) << folder;
  EXPECT_EQ(moved->backup, *moved->backup_folder / kName);
  EXPECT_EQ(read_bytes(*moved->backup / "Contents" / "MacOS" / "orvik-archive"), "program 3.1.0");
  EXPECT_EQ(w.apps_entries(), (std::vector<std::string>{folder, kName}));
  EXPECT_TRUE(is_private_dir(*moved->backup_folder));

  const TxnFileState record = update_txn_file(w.data);
  ASSERT_EQ(record.kind, TxnFileState::Kind::Found);
  EXPECT_EQ(record.txn.kind, "move");
  // Both versions are 3.1.19, as a move changes the place of the running program and not its
  // version; the 3.1.0 set aside does not appear.
  EXPECT_EQ(record.txn.from_version, "3.1.19");
  EXPECT_EQ(record.txn.to_version, "3.1.19");
  EXPECT_EQ(record.txn.app_path, w.dest.string());
  EXPECT_EQ(record.txn.backup_path, moved->backup_folder->string());
  EXPECT_EQ(moved->txn_id, record.txn.id);

  // backup_path and remove_if_empty name the folder, while backup and previous name the bundle
  // inside it. The confirmation file is found through the record's id, so the two must come from
  // the same move.
  const RelaunchArgs args = move_relaunch_args(*moved, w.data);
  EXPECT_EQ(args.bundle, w.dest);
  EXPECT_EQ(args.previous, moved->backup);
  EXPECT_EQ(args.delete_after, w.data / kTxnFileName);
  EXPECT_EQ(args.confirmation, ack_file_path(w.data, record.txn.id));
  EXPECT_EQ(args.remove_if_empty, moved->backup_folder);
}

TEST(MoveToApplications, RefusalsLeaveApplicationsAndTheRecordAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(MoveWorld&)> arrange;
    std::string answer;  // "<backup>" stands for nothing: see the rollback test
    // True unless said otherwise, so a row without an old 3.1.0 copy has to give false, or the
    // check at the end would read a file that is not there.
    bool old_copy_stays = true;
  };
  auto with_old_copy = [](MoveWorld& w) { make_bundle(w.dest, "3.1.0"); };
  // A row arranges one fault and gives the exact answer. Some causes come as ERR: codes; others
  // keep the step's own text after 'ditto: ' or 'replace: '. Where an old copy is set up, it shows
  // that a refusal puts back or never touches what was there.
  const Case cases[] = {
      {"probe fails", [](MoveWorld& w) { w.probe_fails = true; }, "ERR:same",
       false},
      {"kind ok", [](MoveWorld& w) { w.probe.read_only = false; }, "ERR:same", false},
      {"file at the destination", [](MoveWorld& w) { write_bytes(w.dest, "x"); }, "ERR:unsafe", false},
      {"link at the destination",
       [](MoveWorld& w) {
         make_bundle(w.root / "elsewhere" / kName, "1.0");
         std::filesystem::create_directory_symlink(w.root / "elsewhere" / kName, w.dest);
       },
       "ERR:unsafe", false},
      {"source is refused",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.trust.signature_ok = [&w](const Path& p) { return p != w.source; };
       },
       "ERR:signature"},
      {"staged copy is refused",
       [&](MoveWorld& w) {
         with_old_copy(w);
         // The staged copy lies one folder deep in Applications, so its grandparent is
         // Applications. The source's grandparent is Volumes, so it passes the check and the move
         // gets as far as the copy.
         w.trust.signature_ok = [&w](const Path& p) { return p.parent_path().parent_path() != w.apps; };
       },
       "ERR:signature"},
      {"assessment off",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.trust.status = std::unexpected(std::string("Gatekeeper is not enabled (assessments disabled)"));
       },
       "ERR:gatekeeper:Gatekeeper is not enabled (assessments disabled)"},
      {"no permission to copy",
       [&](MoveWorld& w) {
         with_old_copy(w);
         // This row and the next two share exit code 1 and have no start error; the answer comes
         // from the text the tool printed.
         w.copier.scripted = CopyToolOutcome{std::nullopt, 1, "cp: cannot create directory 'x': Permission denied\n"};
       },
       "ERR:permission"},
      {"no space",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.copier.scripted = CopyToolOutcome{std::nullopt, 1, "cp: error writing 'x': No space left on device\n"};
       },
       "ERR:space"},
      {"other copy failure",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.copier.scripted = CopyToolOutcome{std::nullopt, 1, "\n cp: broken \n"};
       },
       "ditto: cp: broken"},
      {"copy tool missing",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.copier.scripted = CopyToolOutcome{std::string("spawning cp: gone"), 0, ""};
       },
       "ditto: spawning cp: gone"},
      {"mark stays on the copy",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.mark.mark(kName);
         w.mark.fail(kName, EPERM);
       },
       "ERR:quarantine"},
      {"existing copy cannot be moved aside",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.rename_fault = [&w](const Path& from, const Path&) {
           // Renaming away from dest is the step that sets the old copy aside. EACCES becomes the
           // permission code, while EIO in the next row is passed on as text.
           return from == w.dest ? errc(EACCES) : std::error_code();
         };
       },
       "ERR:permission"},
      {"existing copy fails to move aside otherwise",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.rename_fault = [&w](const Path& from, const Path&) { return from == w.dest ? errc(EIO) : std::error_code(); };
       },
       "replace: " + io_error_text(EIO)},
      {"placing fails, put back",
       [&](MoveWorld& w) {
         with_old_copy(w);
         w.rename_fault = [&w](const Path& from, const Path& to) {
           // Three conditions single out one rename, from the staging folder to dest. The put-back
           // also ends at dest but starts from the backup folder, so it succeeds and the old copy
           // returns.
           return to == w.dest && from.filename() == kName && from.parent_path().filename().string().starts_with(".ORVIK-new-")
                      ? errc(EXDEV)
                      : std::error_code();
         };
       },
       "replace: " + io_error_text(EXDEV)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MoveWorld w;
    c.arrange(w);
    const auto before = w.apps_entries();
    auto moved = w.move();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.answer);
    // No staging or backup folder stays, and no record.
    EXPECT_EQ(w.apps_entries(), before);
    EXPECT_FALSE(w.has_record());
    if (c.old_copy_stays) {
      EXPECT_EQ(read_bytes(w.dest / "Contents" / "MacOS" / "orvik-archive"), "program 3.1.0");
    }
  }
}

TEST(MoveToApplications, DestinationReachingTheSourceThroughALinkIsTheSame) {
  MoveWorld w;
  // Applications is a link to the folder the bundle runs from.
  std::filesystem::remove(w.apps);
  // dest and source are now two spellings of one bundle. Taken for different ones, the running
  // bundle could be treated as an old copy and set aside.
  std::filesystem::create_directory_symlink(w.source.parent_path(), w.apps);
  EXPECT_EQ(w.move(), std::unexpected(std::string("ERR:same")));
  EXPECT_FALSE(w.has_record());
  EXPECT_EQ(read_bytes(w.source / "Contents" / "MacOS" / "orvik-archive"), "program 3.1.19");
}

TEST(MoveToApplications, FailedPlacingAndPutBackKeepBackupAndRecord) {
  MoveWorld w;
  make_bundle(w.dest, "3.1.0");
  w.rename_fault = [&w](const Path& from, const Path& to) {
    if (to != w.dest) return std::error_code();
    // Both renames that end at dest fail: the placing with EXDEV, the put-back with EIO. Setting
    // the old copy aside goes to another path and succeeds, so the old copy is stuck in the backup
    // folder.
    return from.parent_path().filename().string().starts_with(".ORVIK-new-") ? errc(EXDEV) : errc(EIO);
  };
  auto moved = w.move();
  ASSERT_FALSE(moved);
  std::smatch m;
  const std::string answer = moved.error();
  // The answer carries three parts split by '|': the backup bundle, the error of the placing, the
  // error of the put-back. A part is matched as text without '|'.
  ASSERT_TRUE(std::regex_match(answer, m, std::regex(R"(ERR:rollback:([^|]+)\|([^|]+)\|([^|]+))"))) << answer;
  const Path backup = m[1].str();
  EXPECT_EQ(backup.filename(), kName);
  EXPECT_EQ(backup.parent_path().parent_path(), w.apps);
  EXPECT_EQ(m[2].str(), io_error_text(EXDEV));
  EXPECT_EQ(m[3].str(), io_error_text(EIO));
  EXPECT_EQ(read_bytes(backup / "Contents" / "MacOS" / "orvik-archive"), "program 3.1.0");
  EXPECT_FALSE(std::filesystem::exists(w.dest));
  // Only the backup folder stays beside where the copy was.
  EXPECT_EQ(w.apps_entries(), std::vector<std::string>{backup.parent_path().filename()});
  // Unlike after the refusals above, the record must stay: it names the place where the set-aside
  // copy belongs.
  const TxnFileState record = update_txn_file(w.data);
  ASSERT_EQ(record.kind, TxnFileState::Kind::Found);
  EXPECT_EQ(record.txn.kind, "move");
  EXPECT_EQ(record.txn.app_path, w.dest.string());
}

TEST(MoveToApplications, OnlyTenMarkFailuresBecomeNotes) {
  MoveWorld w;
  // Eleven failures, one above the limit of ten. A file inside the bundle that cannot be cleared
  // does not stop the move, whereas a mark left on the bundle itself gave ERR:quarantine above.
  for (int i = 0; i < 11; ++i) {
    const std::string name = "f" + std::to_string(i);
    write_bytes(w.source / "Contents" / "Resources" / name, name);
    w.mark.fail(name, EACCES);
  }
  auto moved = w.move();
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->notes.size(), 10u);
  const std::regex note(R"(quarantine not cleared on (.+)/Contents/Resources/f\d+ \(errno 13\), under (.+))");
  for (const auto& text : moved->notes) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, note)) << text;
    EXPECT_EQ(m[1].str(), m[2].str());
  }
}

TEST(FixTranslocation, ClearsTheMarkOnTheOriginalOrSaysWhy) {
  TempDir home;
  const Path root = std::filesystem::canonical(home.path());
  const Path source_bundle = root / "Applications" / kName;
  make_bundle(source_bundle, "3.1.19");
  FakeDownloadMark mark;
  FakeBundleTrust trust;
  FakeDiskImages images;
  FakeCopyTool copier;
  FakeApplicationsFolder applications(root / "Applications");
  LocationProbe probe;
  probe.bundle_path = "/private/var/AppTranslocation/x/d/" + kName;
  probe.original_path = source_bundle;
  probe.translocated = true;
  probe.home_folder = root;
  // The members are given in their declared order. The lambda captures by reference, so the later
  // change of probe is seen; the rename stays null because the fix moves nothing.
  PlacementSystem system{[&]() -> std::expected<LocationProbe, std::string> { return probe; }, &mark, &trust,
                         &images, &copier, &applications, nullptr};

  // Two marked names, the bundle folder and its program, give the count of 2 below.
  mark.mark(kName);
  mark.mark("orvik-archive");
  trust.status = std::string("accepted: Notarized Developer ID");
  auto fix = fix_translocation(system);
  ASSERT_TRUE(fix) << fix.error();
  EXPECT_EQ(translocation_fix_json(*fix).dump(),
            R"({"originalPath":")" + source_bundle.string() +
                R"(","removed":2,"spctl":"accepted: Notarized Developer ID","notes":[]})");

  trust.status = std::unexpected(std::string("Gatekeeper rejected the app: x"));
  EXPECT_EQ(fix_translocation(system), std::unexpected(std::string("ERR:gatekeeper:Gatekeeper rejected the app: x")));

  FakeDownloadMark stuck;
  stuck.mark(kName);
  stuck.fail(kName, EPERM);
  system.mark = &stuck;
  trust.status = std::string("ok");
  EXPECT_EQ(fix_translocation(system),
            std::unexpected("ERR:quarantine quarantine not cleared on " + source_bundle.string() + " (errno 1), under " +
                            source_bundle.string()));

  // The folder the bundle was started from is outside every Applications folder now: "move".
  probe.home_folder = "/elsewhere";
  EXPECT_EQ(fix_translocation(system), std::unexpected(std::string("ERR:same")));
}

TEST(MoveToApplications, VersionsCompareByNumbersWithReleasesAfterPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // 3.10 beats 3.9 because 10 is more than 9 as a number. 3.1 and 3.1.0 are equal, so neither is
  // newer. A release beats its own pre-release, 3.1.19 over 3.1.19-2. A number too large for 64
  // bits does not win: the row with the huge first number is not newer than 0.2.
  const Case cases[] = {
      {"3.2.0", "3.1.19", true},     {"3.1.19", "3.2.0", false},  {"3.1.19", "3.1.19-2", true},
      {"3.1.19-2", "3.1.19", false}, {"3.1.19-3", "3.1.19-2", true}, {"3.1", "3.1.0", false},
      {"3.1.0", "3.1", false},       {"+1.2", "1.1", true},       {" 3.10 ", "3.9", true},
      {"3.x", "3.0", false},         {"99999999999999999999999.1", "0.2", false},
      {"1.0-rc99999999999999999999999", "1.0-rc1", false},    {"1.0-rc2", "1.0-rc1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(parse_app_version("3.1.19-2").pieces, (std::vector<uint64_t>{3, 1, 19}));
  EXPECT_EQ(parse_app_version("3.1.19-2").pre_release, 2u);
  // A release has no suffix and gets the largest value, so it sorts after its pre-releases; a
  // suffix without digits gets 0 and sorts first.
  EXPECT_EQ(parse_app_version("3.1.19").pre_release, UINT64_MAX);
  EXPECT_EQ(parse_app_version("1-beta").pre_release, 0u);
}

TEST(MoveToApplications, TemporaryFoldersAreFreshPrivateAndRemovedUnlessKept) {
  TempDir dir;
  Path kept;
  {
    auto a = make_applications_temp_dir(dir.path(), ".ORVIK-new-");
    auto b = make_applications_temp_dir(dir.path(), ".ORVIK-new-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(std::regex_match(a->path().filename().string(), std::regex(R"(\.ORVIK-new-[A-Za-z0-9]{6})")));
    EXPECT_TRUE(is_private_dir(a->path()));
    // The folder is not empty when it goes, so the removal must take the contents along. The
    // folder of b is released by keep() and outlives the block.
    write_bytes(a->path() / "x" / "y", "z");
    kept = b->path();
    b->keep();
    EXPECT_FALSE(is_private_dir(dir / "nothing"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(kept));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  std::filesystem::permissions(kept, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  EXPECT_FALSE(is_private_dir(kept));
  // The link leads to a real folder by the time of the check and is refused all the same, since a
  // link is not followed.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "link");
  std::filesystem::create_directory(dir / "elsewhere");
  EXPECT_FALSE(is_private_dir(dir / "link"));

  // The parent is missing, which must not be reported as a matter of permission.
  auto missing = make_applications_temp_dir(dir / "absent", ".ORVIK-old-");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().permission);
  EXPECT_EQ(missing.error().text, io_error_text(ENOENT));
}

TEST(MoveToApplications, InfoPlistKeysAreReadFromTheXmlList) {
  TempDir dir;
  make_bundle(dir / "a.app", " 3.1.20 ");
  EXPECT_EQ(read_info_plist_key(dir / "a.app", "CFBundleShortVersionString"), "3.1.20");
  EXPECT_EQ(read_info_plist_key(dir / "a.app", "CFBundleName"), "ORVIK Archive");
  EXPECT_EQ(read_info_plist_key(dir / "a.app", "CFBundleVersion"), std::nullopt);
  // The length is given, 8 letters plus 2 bytes. The binary form of the list is not read and gives
  // no value, and so do the missing file and the value that is no string below.
  write_bytes(dir / "b.app" / "Contents" / "Info.plist", std::string("bplist00\x01\x02", 10));
  EXPECT_EQ(read_info_plist_key(dir / "b.app", "CFBundleShortVersionString"), std::nullopt);
  EXPECT_EQ(read_info_plist_key(dir / "c.app", "CFBundleShortVersionString"), std::nullopt);
  write_bytes(dir / "d.app" / "Contents" / "Info.plist",
              "<plist><dict><key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>");
  EXPECT_EQ(read_info_plist_key(dir / "d.app", "CFBundleShortVersionString"), std::nullopt);
}

}  // namespace
}  // namespace orvik
