// Where the bundle runs from: the classification of probes, and the probe of a real bundle.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_location/location.hpp"
#include "platform/fake_placement.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::TempDir;

// Leaves both device numbers and the download mark unset; a test that needs them fills them in
// afterwards. The home folder is fixed, so the table can name paths inside and outside its
// Applications folder.
LocationProbe probe_of(Path bundle, std::optional<Path> original, bool translocated, bool read_only = false) {
  LocationProbe probe;
  probe.bundle_path = std::move(bundle);
  probe.original_path = std::move(original);
  probe.home_folder = "/Users/ana";
  probe.translocated = translocated;
  probe.read_only = read_only;
  return probe;
}

// A translocated bundle gives 'unquarantine' when its original lies in /Applications or the home's
// Applications, otherwise 'move', also with no original known. Without translocation a read-only
// place gives 'move' and a writable one 'ok'.
TEST(AppLocation, KindFollowsTranslocationOriginAndMount) {
  const Path copy = "/private/var/folders/x/AppTranslocation/1234/d/ORVIK Archive.app";
  struct Case {
    const char* name;
    LocationProbe probe;
    const char* kind;
    bool in_volumes;
  };
  // Folders are matched by whole components: /ApplicationsX, ~/ApplicationsOld and /VolumesX begin
  // with the right letters and still do not count. in_volumes follows the path alone and does not
  // decide the kind: /Volumes, writable, is 'ok' with true, and a read-only mount under /media is
  // 'move' with false.
  const Case cases[] = {
      {"in /Applications, started normally", probe_of("/Applications/ORVIK Archive.app", std::nullopt, false), "ok",
       false},
      {"in Downloads, mark removed by hand", probe_of("/Users/ana/Downloads/ORVIK Archive.app", std::nullopt, false),
       "ok", false},
      {"translocated from /Applications", probe_of(copy, "/Applications/ORVIK Archive.app", true), "unquarantine",
       false},
      {"translocated from ~/Applications", probe_of(copy, "/Users/ana/Applications/ORVIK Archive.app", true),
       "unquarantine", false},
      {"translocated from /ApplicationsX", probe_of(copy, "/ApplicationsX/ORVIK Archive.app", true), "move", false},
      {"translocated from ~/ApplicationsOld", probe_of(copy, "/Users/ana/ApplicationsOld/ORVIK Archive.app", true),
       "move", false},
      {"translocated from Downloads", probe_of(copy, "/Users/ana/Downloads/ORVIK Archive.app", true), "move", false},
      {"translocated, no original", probe_of(copy, std::nullopt, true), "move", false},
      {"read-only image", probe_of("/Volumes/ORVIK Archive/ORVIK Archive.app", std::nullopt, false, true), "move",
       true},
      {"read-only mount elsewhere", probe_of("/media/usb/ORVIK Archive.app", std::nullopt, false, true), "move", false},
      {"writable VolumesX", probe_of("/VolumesX/ORVIK Archive.app", std::nullopt, false), "ok", false},
      {"writable /Volumes itself", probe_of("/Volumes", std::nullopt, false), "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppLocation location = location_kind(c.probe);
    EXPECT_EQ(location.kind, c.kind);
    EXPECT_EQ(location.in_volumes, c.in_volumes);
    EXPECT_EQ(location.app_path, c.probe.bundle_path.string());
    EXPECT_EQ(location.original_path.has_value(), c.probe.original_path.has_value());
  }
}

// The devices are filled in step by step: none known, one known, both 1, then 1 against 2. An
// unknown device must not pass for a different one.
TEST(AppLocation, CrossDeviceOnlyWhenBothDevicesAreKnownAndDiffer) {
  LocationProbe probe = probe_of("/a/ORVIK Archive.app", std::nullopt, false);
  EXPECT_FALSE(location_kind(probe).cross_device);
  probe.effective_device = 1;
  EXPECT_FALSE(location_kind(probe).cross_device);
  probe.temp_device = 1;
  EXPECT_FALSE(location_kind(probe).cross_device);
  probe.temp_device = 2;
  EXPECT_TRUE(location_kind(probe).cross_device);
}

TEST(AppLocation, AnswerKeepsItsKeyOrderAndTheDefaultIsOkWithNoPath) {
  EXPECT_EQ(app_location_json(AppLocation{}).dump(),
            R"({"kind":"ok","appPath":"","translocated":false,"originalPath":null,"inVolumes":false,)"
            R"("crossDevice":false,"readOnly":false,"quarantined":false})");
  // A path is bytes, JSON is UTF-8 text: the lone byte FF cannot be encoded and comes out as
  // U+FFFD, the bytes EF BF BD below. The expected text is an ordinary literal, as a raw one would
  // not turn the \x escapes into bytes.
  LocationProbe probe = probe_of(Path("/tmp/bad\xff") / "ORVIK Archive.app", "/Applications/ORVIK Archive.app", true);
  probe.quarantined = true;
  EXPECT_EQ(app_location_json(location_kind(probe)).dump(),
            "{\"kind\":\"unquarantine\",\"appPath\":\"/tmp/bad\xef\xbf\xbd/ORVIK Archive.app\",\"translocated\":true,"
            "\"originalPath\":\"/Applications/ORVIK Archive.app\",\"inVolumes\":false,\"crossDevice\":false,"
            "\"readOnly\":false,\"quarantined\":true}");
}

TEST(AppLocation, ProbeOfARealBundleResolvesLinksAndAsksTheServices) {
  TempDir dir;
  const Path bundle = dir / "Apps" / "ORVIK Archive.app";
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  testing::write_bytes(bundle / "Contents" / "MacOS" / "orvik-archive", "#!/bin/sh\n");
  std::filesystem::create_directory_symlink(dir / "Apps", dir / "Linked");
  // The program is named through the link, while the expected bundle path is the canonical one:
  // the probe has to resolve links, or the same bundle would compare unequal by its two names.
  const Path exe = dir / "Linked" / "ORVIK Archive.app" / "Contents" / "MacOS" / "orvik-archive";

  FakeTranslocation translocation;
  FakeDownloadMark mark;
  auto probe = probe_location(exe, translocation, mark);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->bundle_path, std::filesystem::canonical(bundle));
  EXPECT_TRUE(probe->effective_device.has_value());
  EXPECT_FALSE(probe->read_only);
  const AppLocation location = location_kind(*probe);
  EXPECT_EQ(location.kind, "ok");
  EXPECT_EQ(location.app_path, std::filesystem::canonical(bundle).string());
  EXPECT_EQ(location.original_path, std::nullopt);

  // The system's own answer replaces the guess from the path's text, and only a translocated
  // copy names the folder it was started from; the download mark is read there.
  translocation.translocated = true;
  // The original is also given through the link and must come back resolved as well.
  translocation.original = dir / "Linked" / "ORVIK Archive.app";
  mark.mark("ORVIK Archive.app");
  probe = probe_location(exe, translocation, mark);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->translocated);
  EXPECT_EQ(probe->original_path, std::filesystem::canonical(bundle));
  EXPECT_TRUE(probe->quarantined);

  const Path translocated_text = dir / "AppTranslocation" / "x" / "ORVIK Archive.app";
  // The program file is never written here; the probe finds the bundle without it.
  std::filesystem::create_directories(translocated_text / "Contents");
  // The path's text says translocated and the system says no: the system wins, and the original
  // still set in the fake is not reported.
  translocation.translocated = false;
  probe = probe_location(translocated_text / "Contents" / "MacOS" / "orvik-archive", translocation, mark);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->translocated);
  EXPECT_EQ(probe->original_path, std::nullopt);
  translocation.translocated = std::nullopt;  // the system cannot tell: the path's text decides
  probe = probe_location(translocated_text / "Contents" / "MacOS" / "orvik-archive", translocation, mark);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->translocated);

  // A development build sits in no bundle.
  EXPECT_FALSE(probe_location(dir / "build" / "orvik-archive", translocation, mark));
}

TEST(AppLocation, LinuxServicesSeeNoTranslocationAndNoMark) {
  TempDir dir;
  // The bundle lies under a folder named AppTranslocation on purpose: the Linux service answers no
  // rather than 'cannot tell', so the path's text does not get to decide.
  const Path bundle = dir / "AppTranslocation" / "ORVIK Archive.app";
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  auto probe = probe_location(bundle / "Contents" / "MacOS" / "orvik-archive", system_translocation(),
                              system_download_mark());
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->translocated);
  EXPECT_FALSE(probe->quarantined);
  EXPECT_FALSE(has_quarantine(bundle));
  // Removing a mark that is not there is a success with the value false, not an error number.
  EXPECT_EQ(system_download_mark().remove(bundle), (std::expected<bool, int>(false)));
}

}  // namespace
}  // namespace orvik
