// Where the page reads attachments, and the copies made for SVG pictures and for other applications.
#include "vault/blob_copies.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "vault/memory_blobs.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "vault/blobs.hpp"
#include "vault/image.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The vault and the caches folder lie side by side in one temporary folder. The member dir must
// stay declared first, because the two paths are built from it.
struct BlobCopiesFixture : ::testing::Test {
  TempDir dir;
  fs::path vault = dir / "vault";
  fs::path caches = dir / "cache";

  // Memory blobs are registered without reference to this fixture, so they would outlive the test
  // and answer for the same name in a later one.
  ~BlobCopiesFixture() override { clear_memory_blobs(); }

  // Stores bytes as an attachment file and answers its name.
  std::string blob(const std::string& bytes, unsigned mode = 0644) {
    // The name is the hash of the content, so equal bytes give the same file, and tests that need
    // two attachments must use different bytes.
    std::string name = sha256_hex(bytes);
    fs::path path = blob_file_path(vault, name).value();
    write_bytes(path, bytes);
    ::chmod(path.c_str(), mode);
    return name;
  }
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so comparing with 0600 also
  // proves that none of them is set.
  unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

// The table pins the rule down: byte order marks and white space at the front are skipped, the
// rest must begin with "<", and "<svg" in either case must lie wholly within the first 2048 bytes.
TEST(BlobCopies, SniffSvg) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string bytes;
    bool svg;
  };
  // The boundary rows count as 1 + 2043 + 4 = 2048 bytes, which still matches, and 1 + 2044 + 4 =
  // 2049, which does not.
  const Case cases[] = {
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {bom + bom + "\n\n  \t<?xml version='1.0'?>\n<SVG width='1'/>", true},
      {"<!DOCTYPE svg><Svg/>", true},
      {"<html><body>no pictures</body></html>", false},
      {"<html><body>" + std::string(2100, 'x') + "<svg/>", false},  // "<svg" beyond the first 2048 bytes
      {"<" + std::string(2043, 'x') + "<svg", true},  // ends exactly at byte 2048
      {"<" + std::string(2044, 'x') + "<svg", false},
      {"text <svg/>", false},
      {"", false},
      {"   ", false},
      {"<\xff\xfe<svg", true},  // invalid bytes replaced, not fatal
  };
  // Some inputs are over 2000 bytes long, so a failure message shows just the first 40.
  for (const auto& c : cases) EXPECT_EQ(sniff_svg(c.bytes), c.svg) << c.bytes.substr(0, 40);
}

// Separators and control characters become "_", direction marks vanish, and dots and spaces are
// trimmed from both ends. When nothing is left, the start of the attachment name stands in.
TEST(BlobCopies, SafeExportName) {
  const std::string sha = std::string(64, 'a');
  const std::string head = sha.substr(0, 16);
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  const std::string long_stem(300, 'n');
  std::string cut_cyrillic;  // 2-byte letters over the limit: cut between letters, not inside one
  for (int i = 0; i < 200; ++i) cut_cyrillic += "\xD0\xB6";
  // The long rows follow from a limit of 255 bytes with a short extension kept whole. ".pdf"
  // leaves 251 bytes for the stem; two-byte letters fit only up to 250, giving 254 in all. In the
  // last row the cut at 251 leaves 250 letters and one space, and that space is trimmed as well.
  // For the first row, ".._report_v2.pdf" loses its leading dots after the separators are
  // replaced.
  const Case cases[] = {
      {"../report:v2.pdf", "_report_v2.pdf"},
      {"a/b:c.txt", "a_b_c.txt"},
      {"back\\slash", "back_slash"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"tab\there\x7f", "tab_here_"},
      {"\xC2\x85next-line\xC2\x9F", "_next-line_"},
      {"\xE2\x80\xAE" "fdp.exe\xE2\x80\xAC", "fdp.exe"},
      {"a\xE2\x80\x8E\xE2\x80\x8F\xE2\x81\xA6\xE2\x81\xA9z", "az"},
      {"...", head},
      {"  ", head},
      {std::nullopt, head},
      {"", head},
      {"  .hidden. . ", "hidden"},
      {"\xE3\x80\x80wide space\xE3\x80\x80", "wide space"},
      {"ok name.txt", "ok name.txt"},
      {long_stem + ".pdf", std::string(251, 'n') + ".pdf"},
      {cut_cyrillic + ".pdf", cut_cyrillic.substr(0, 250) + ".pdf"},
      {long_stem, std::string(255, 'n')},
      {"x." + long_stem, "x." + std::string(253, 'n')},  // an "extension" too long to keep whole
      {std::string(250, 'n') + "      .pdf", std::string(250, 'n') + ".pdf"},
  };
  for (const auto& c : cases) {
    std::string got = safe_export_name(c.name, sha);
    EXPECT_EQ(got, c.expected) << c.name.value_or("(none)");
    // The limit counts bytes, not characters, as the usual Linux file systems do for one name.
    EXPECT_LE(got.size(), 255u);
  }
}

TEST_F(BlobCopiesFixture, PathOfAPictureAndTheSvgCopyMadeOnce) {
  // The first byte is not "<", so this is not taken for SVG and the path inside the vault is
  // answered without a copy.
  const std::string png = "\x89PNG\r\n\x1a\n not really";
  const std::string svg = "<?xml version='1.0'?><svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
  const std::string png_name = blob(png);
  const std::string svg_name = blob(svg);

  EXPECT_EQ(blob_path(vault, caches, png_name), blob_file_path(vault, png_name)->string());
  const fs::path copy = caches / "svg" / (svg_name + ".svg");
  EXPECT_EQ(blob_path(vault, caches, svg_name), copy.string());
  EXPECT_EQ(read_bytes(copy), svg);
  EXPECT_EQ(mode_of(copy), 0600u);
  // The copy is built under a temporary name beside its final one, and that name must be gone once
  // the path is answered.
  EXPECT_FALSE(fs::exists(caches / "svg" / (svg_name + ".tmp")));
  // Made once: a second request answers the copy as it stands.
  write_bytes(copy, "marker");
  EXPECT_EQ(blob_path(vault, caches, svg_name), copy.string());
  // The marker survives, which shows that an existing SVG copy is not compared with the attachment
  // again, not even by length.
  EXPECT_EQ(read_bytes(copy), "marker");

  // A missing attachment still answers its path; a malformed name is refused.
  const std::string absent = sha256_hex("absent");
  EXPECT_EQ(blob_path(vault, caches, absent), blob_file_path(vault, absent)->string());
  EXPECT_EQ(blob_path(vault, caches, "ABC").error(), "invalid sha256: ABC");
  // The caches folder cannot hold the copies' folder.
  TempDir other;
  // A different caches folder is needed here, because the first one already holds a finished copy
  // that would be answered.
  write_bytes(other / "svg", "file in the way");
  EXPECT_FALSE(blob_path(vault, other.path(), svg_name));
}

TEST_F(BlobCopiesFixture, RemovingCopiesTakesTheSvgAndExportCopiesOfTheNamedAttachmentsOnly) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
  const std::string svg_name = blob(svg);
  const std::string other_name = blob("<svg xmlns='http://www.w3.org/2000/svg'><g/></svg>");
  ASSERT_TRUE(blob_path(vault, caches, svg_name));
  ASSERT_TRUE(blob_path(vault, caches, other_name));
  ASSERT_TRUE(blob_export(vault, caches, svg_name, "picture.svg"));
  ASSERT_TRUE(blob_export(vault, caches, other_name, "other.svg"));

  // The call gets names and no caches folder, yet it must find the copies made above. The
  // malformed names must neither stop the removal of the valid one nor be used as paths.
  remove_blob_copies({svg_name, "not a name", "../../x"});
  EXPECT_FALSE(fs::exists(caches / "svg" / (svg_name + ".svg")));
  // Export copies are grouped in a folder named by the first 16 characters of the attachment name,
  // and the whole folder goes, whatever file names were used in it.
  EXPECT_FALSE(fs::exists(caches / "export" / svg_name.substr(0, 16)));
  EXPECT_TRUE(fs::exists(caches / "svg" / (other_name + ".svg")));
  EXPECT_TRUE(fs::exists(caches / "export" / other_name.substr(0, 16) / "other.svg"));
  // The attachment itself is not a copy.
  EXPECT_TRUE(fs::exists(*blob_file_path(vault, svg_name)));
}

TEST_F(BlobCopiesFixture, ExportCopiesArePrivateAndReusedByLength) {
  const std::string bytes = "#!/bin/sh\necho hi\n";
  // The source is executable so that the 0600 expected below proves the copy gets its own mode and
  // does not inherit 0755.
  const std::string name = blob(bytes, 0755);
  const fs::path expected = caches / "export" / name.substr(0, 16) / "a_b_c.txt";

  auto first = blob_export(vault, caches, name, "a/b:c.txt");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, expected.string());
  EXPECT_EQ(read_bytes(expected), bytes);
  EXPECT_EQ(mode_of(expected), 0600u);

  // Same length already there: answered without copying.
  write_bytes(expected, std::string(bytes.size(), 'z'));
  EXPECT_EQ(blob_export(vault, caches, name, "a/b:c.txt"), expected.string());
  // Only the length is compared: other content of the same 18 bytes is left as it is, while the 4
  // bytes written next force a new copy.
  EXPECT_EQ(read_bytes(expected), std::string(bytes.size(), 'z'));
  // A torn copy (other length) is replaced, and so is a link standing at the target.
  write_bytes(expected, "torn");
  EXPECT_EQ(blob_export(vault, caches, name, "a/b:c.txt"), expected.string());
  EXPECT_EQ(read_bytes(expected), bytes);
  write_bytes(dir / "victim", "victim");
  fs::remove(expected);
  // The link leads to a file of another length, so a copy is due. Writing through the link would
  // overwrite that file; the checks below require the link itself to be replaced by a regular
  // file.
  fs::create_symlink(dir / "victim", expected);
  EXPECT_EQ(blob_export(vault, caches, name, "a/b:c.txt"), expected.string());
  EXPECT_EQ(read_bytes(dir / "victim"), "victim");
  EXPECT_FALSE(fs::is_symlink(expected));
  EXPECT_EQ(mode_of(expected), 0600u);

  // Without a name: the first 16 characters of the attachment name.
  EXPECT_EQ(blob_export(vault, caches, name, std::nullopt),
            (caches / "export" / name.substr(0, 16) / name.substr(0, 16)).string());
}

TEST_F(BlobCopiesFixture, ExportFailures) {
  const std::string absent = sha256_hex("absent");
  EXPECT_EQ(blob_export(vault, caches, absent, "x").error(),
            "blob " + absent + ": No such file or directory (os error 2)");
  EXPECT_EQ(blob_export(vault, caches, "nope", "x").error(), "invalid sha256: nope");
  const std::string name = blob("content");
  // A plain file named export keeps the folder from being made, so the failure comes before any
  // copying.
  write_bytes(caches / "export", "file in the way");
  auto blocked = blob_export(vault, caches, name, "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("mkdir export: ")) << blocked.error();
  fs::remove(caches / "export");
  // The target is a folder with something in it, so it can be neither replaced by a file nor
  // removed as an empty folder, and the copy step itself has to fail.
  fs::create_directories(caches / "export" / name.substr(0, 16) / "x" / "occupied");
  auto copy_failed = blob_export(vault, caches, name, "x");
  ASSERT_FALSE(copy_failed);
  EXPECT_TRUE(copy_failed.error().starts_with("copying " + (caches / "export" / name.substr(0, 16) / "x").string() + ": "))
      << copy_failed.error();
}

TEST_F(BlobCopiesFixture, DecryptedBytesAreServedFromMemoryAndNeverExported) {
  const std::string secret = "decrypted attachment";
  // These bytes are registered in memory and not stored through blob(), so the vault has no file
  // for this name.
  const std::string name = register_memory_blob(secret);
  EXPECT_EQ(blob_path(vault, caches, name), "notelock:" + name);
  EXPECT_EQ(blob_export(vault, caches, name, "x.txt").error(),
            "files of an encrypted note open only inside ORVIK; remove encryption to open this file in another app");
  // The refusal comes before any folder is made, so no trace of the export is left on disk.
  EXPECT_FALSE(fs::exists(caches / "export"));
}

}  // namespace
}  // namespace orvik
