// Release archives: orvik-sign's keys and signatures, and scripts/release-bundle on a fake build
// folder, checked with Debian's minisign.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <regex>
#include <sstream>

#include "signing.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "util/build_info.hpp"
#include "util/child.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

namespace fs = std::filesystem;

// Gives each command 120 seconds. A command that cannot be run is a non-fatal failure, and the
// caller goes on with a default ChildOutcome. A non-zero exit code is not a failure here, because
// several checks expect one, so callers must test exit_code themselves.
ChildOutcome run(const std::vector<std::string>& argv) {
  ChildOptions options;
  options.limit = std::chrono::seconds(120);
  auto outcome = run_child_with_timeout(argv, options);
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
  return outcome ? *outcome : ChildOutcome{};
}

// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb\n" gives two
// lines; the line counts below rely on this.
std::vector<std::string> release_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes strict base64 with the standard alphabet and padding. No characters are ignored and no end
// pointer is passed, so a stray newline makes decoding fail; callers pass a single line or a bare
// value.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Decoded bytes never outnumber the base64 characters, so the buffer starts at the text's size
  // and is cut to the real length here: 56 characters become 42 bytes.
  out.resize(len);
  return out;
}

// The signature path is passed explicitly because it need not be the file's name plus ".minisig",
// as with legacy.sig below.
bool minisign_accepts(const fs::path& pub, const fs::path& file, const fs::path& sig) {
  auto outcome = run({"minisign", "-V", "-p", pub.string(), "-m", file.string(), "-x", sig.string()});
  return outcome.exit_code == 0;
}

TEST(ReleaseSigning, KeysAndBothSignatureFormsVerifyWithMinisign) {
  TempDir dir;
  const fs::path secret = dir / "release.key", pub = dir / "release.pub";
  auto made = run({ORVIK_SIGN_EXE, "keygen", secret.string(), pub.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct stat st{};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second keygen never overwrites the secret key.
  const std::string key_text = read_bytes(secret);
  // The public key path is a new one here, so the existing secret key is the only file in the way.
  EXPECT_NE(run({ORVIK_SIGN_EXE, "keygen", secret.string(), (dir / "other.pub").string()}).exit_code, 0);
  EXPECT_EQ(read_bytes(secret), key_text);

  auto pub_lines = release_lines_of(read_bytes(pub));
  ASSERT_EQ(pub_lines.size(), 2u);
  EXPECT_TRUE(pub_lines[0].starts_with("untrusted comment: "));
  const std::string pub_bytes = base64_decode(pub_lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of Ed25519 public key.
  ASSERT_EQ(pub_bytes.size(), 42u);
  EXPECT_EQ(pub_bytes.substr(0, 2), "Ed");

  auto config = run({ORVIK_SIGN_EXE, "config-key", pub.string()});
  ASSERT_EQ(config.exit_code, 0);
  const std::string pubkey = release_lines_of(config.out).at(0);
  // config-key encodes the whole public key file, comment line included, not just its key line.
  // 152 characters are 38 groups of four, which hold 112 to 114 bytes.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(base64_decode(pubkey), read_bytes(pub));

  write_bytes(dir / "payload.bin", std::string(100000, 'p'));
  // Without -o the signature lands beside the file as payload.bin.minisig, which is read below.
  ASSERT_EQ(run({ORVIK_SIGN_EXE, "sign", secret.string(), (dir / "payload.bin").string()}).exit_code, 0);
  ASSERT_EQ(run({ORVIK_SIGN_EXE, "sign", secret.string(), (dir / "payload.bin").string(), "--legacy", "--comment",
                 "hand made", "-o", (dir / "legacy.sig").string()})
                .exit_code,
            0);
  auto prehashed = release_lines_of(read_bytes(dir / "payload.bin.minisig"));
  auto legacy = release_lines_of(read_bytes(dir / "legacy.sig"));
  // A minisign signature file has an untrusted comment, the signature, a trusted comment and a
  // signature covering that comment.
  ASSERT_EQ(prehashed.size(), 4u);
  ASSERT_EQ(legacy.size(), 4u);
  // The first two bytes name the form: "ED" signs a hash of the file, "Ed" the file's bytes
  // themselves.
  EXPECT_EQ(base64_decode(prehashed[1]).substr(0, 2), "ED");
  EXPECT_EQ(base64_decode(legacy[1]).substr(0, 2), "Ed");
  EXPECT_EQ(base64_decode(prehashed[1]).substr(2, 8), pub_bytes.substr(2, 8)) << "the key id";
  EXPECT_TRUE(prehashed[2].starts_with("trusted comment: timestamp:"));
  EXPECT_TRUE(prehashed[2].ends_with("\tfile:payload.bin\tversion:" + std::string(build_version()))) << prehashed[2];
  // --comment replaces the whole default text, so no timestamp, file or version field remains.
  EXPECT_EQ(legacy[2], "trusted comment: hand made");

  EXPECT_TRUE(minisign_accepts(pub, dir / "payload.bin", dir / "payload.bin.minisig"));
  EXPECT_TRUE(minisign_accepts(pub, dir / "payload.bin", dir / "legacy.sig"));
  // A changed byte fails both.
  write_bytes(dir / "payload.bin", std::string(99999, 'p') + "q");
  // The length is still 100000 bytes and only the last one differs, so the rejection comes from
  // content, not size.
  EXPECT_FALSE(minisign_accepts(pub, dir / "payload.bin", dir / "payload.bin.minisig"));
  EXPECT_FALSE(minisign_accepts(pub, dir / "payload.bin", dir / "legacy.sig"));
}

TEST(ReleaseSigning, TheLibrarySignsFixturesAsTheToolDoes) {
  TempDir dir;
  ASSERT_TRUE(signing::generate_key_pair(dir / "k", dir / "k.pub"));
  auto key = signing::read_secret_key(dir / "k");
  ASSERT_TRUE(key) << key.error();
  // The public key text is rebuilt from the secret key alone and must equal, byte for byte, what
  // key generation wrote.
  EXPECT_EQ(signing::public_key_text(*key), read_bytes(dir / "k.pub"));
  write_bytes(dir / "f", "fixture");
  write_bytes(dir / "f.sig", signing::sign_text(*key, "fixture", true, "version:1.2.3"));
  EXPECT_TRUE(minisign_accepts(dir / "k.pub", dir / "f", dir / "f.sig"));
  write_bytes(dir / "bad", "not a key\n");
  EXPECT_FALSE(signing::read_secret_key(dir / "bad"));
}

// Runs the bundle script on stubs, then checks the result in turn: archive listing, unpacked app,
// update manifest and signatures. The version, machine name and archive name worked out along the
// way feed the later checks.
TEST(ReleaseBundle, PacksOneBundleFolderSignedWithItsManifest) {
  TempDir dir;
  // A fake build folder: stub program and helper, the real signing tool.
  const fs::path build = dir / "build";
  write_bytes(build / "orvik-archive", "#!/bin/sh\necho program\n");
  write_bytes(build / "resources" / "tavlen-ocr", "#!/bin/sh\necho ocr\n");
  fs::create_directories(build / "tools");
  fs::copy_file(ORVIK_SIGN_EXE, build / "tools" / "orvik-sign");
  // The stubs start as 0744, without execute rights for group and others, while the listing below
  // must show a 0755 file.
  for (const auto& p : {build / "orvik-archive", build / "resources" / "tavlen-ocr"}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // The manifest's archive URL is expected in this endpoint's folder, with latest.json replaced by
  // the archive's name.
  write_bytes(build / "CMakeCache.txt", "ORVIK_UPDATE_ENDPOINT:STRING=https://dl.example.test/orvik/latest.json\n");
  ASSERT_EQ(run({ORVIK_SIGN_EXE, "keygen", (dir / "k").string(), (dir / "k.pub").string()}).exit_code, 0);
  write_bytes(dir / "notes.txt", "Fixes «this»\n");

  // Two steps up from the test data folder. A trailing slash in the macro would use up one of
  // them.
  const fs::path top = fs::path(ORVIK_TEST_DATA_DIR).parent_path().parent_path();
  const fs::path out = dir / "out";
  auto packed = run({(top / "scripts" / "release-bundle").string(), (dir / "k").string(), out.string(), "--notes",
                     (dir / "notes.txt").string(), "--build-dir", build.string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;

  const std::string version(build_version());
  const std::string arch = release_lines_of(run({"uname", "-m"}).out).at(0);
  const std::string name = "ORVIK-Archive-" + version + "-linux-" + arch + ".tar.gz";
  const fs::path archive = out / name;
  ASSERT_TRUE(fs::exists(archive));

  // Numeric owners make root print as 0/0 whatever the machine's user names are.
  auto listing = run({"tar", "tzvf", archive.string(), "--numeric-owner"});
  ASSERT_EQ(listing.exit_code, 0);
  std::set<std::string> paths;
  for (const auto& line : release_lines_of(run({"tar", "tzf", archive.string()}).out)) paths.insert(line);
  // The slash belongs to the prefix: tar lists the top folder itself with one, and a sibling with
  // a longer name would not match.
  for (const auto& path : paths) EXPECT_TRUE(path.starts_with("ORVIK Archive.app/")) << path;
  for (const char* wanted :
       {"ORVIK Archive.app/Contents/MacOS/orvik-archive", "ORVIK Archive.app/Contents/Info.plist",
        "ORVIK Archive.app/Contents/Resources/resources/tavlen-ocr",
        "ORVIK Archive.app/Contents/Resources/biz.orvik.archive.desktop"}) {
    EXPECT_TRUE(paths.contains(wanted)) << wanted;
  }
  for (const auto& line : release_lines_of(listing.out)) EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
  EXPECT_NE(listing.out.find("-rwxr-xr-x 0/0"), std::string::npos) << listing.out;

  // Unpacked, the bundle carries the version and runs its program.
  fs::create_directories(dir / "unpacked");
  ASSERT_EQ(run({"tar", "xzf", archive.string(), "-C", (dir / "unpacked").string()}).exit_code, 0);
  const fs::path app = dir / "unpacked" / "ORVIK Archive.app";
  const std::string plist = read_bytes(app / "Contents" / "Info.plist");
  // The match includes the newline and two-space indent between key and value, so reformatting the
  // plist breaks it.
  EXPECT_NE(plist.find("<key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>"), std::string::npos);
  EXPECT_NE(plist.find("<key>CFBundleVersion</key>\n  <string>" + version + "</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>biz.orvik.archive</string>"), std::string::npos);
  // Running the unpacked stub shows that its content and execute bit survived packing.
  EXPECT_EQ(run({(app / "Contents" / "MacOS" / "orvik-archive").string()}).out, "program\n");

  auto manifest = parse_json_text(read_bytes(out / "latest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["version"], version);
  EXPECT_EQ((*manifest)["notes"], "Fixes «this»\n");
  // regex_match needs the whole string to fit: UTC to the second, with no fraction or numeric
  // offset.
  EXPECT_TRUE(std::regex_match((*manifest)["pub_date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const Json& entry = (*manifest)["platforms"]["linux-" + arch + "-app"];
  EXPECT_EQ(entry["url"], "https://dl.example.test/orvik/" + name);
  // The manifest carries the entire .minisig file as base64, all four lines, not only its
  // signature line.
  const std::string signature = base64_decode(entry["signature"]);
  EXPECT_EQ(signature, read_bytes(out / (name + ".minisig")));
  EXPECT_EQ(release_lines_of(signature).size(), 4u);

  EXPECT_TRUE(minisign_accepts(dir / "k.pub", archive, out / (name + ".minisig")));
  // The same archive must also verify in the legacy form; this signature is written outside the
  // output folder.
  ASSERT_EQ(run({ORVIK_SIGN_EXE, "sign", (dir / "k").string(), archive.string(), "--legacy", "-o",
                 (dir / "legacy.sig").string()})
                .exit_code,
            0);
  EXPECT_TRUE(minisign_accepts(dir / "k.pub", archive, dir / "legacy.sig"));
}

}  // namespace
}  // namespace orvik
