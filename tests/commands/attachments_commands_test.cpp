// Attachments as the page adds, reads and exports them, through the headless command runner on a
// real vault.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/cmd_runner.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Sends scripts of JSON commands through the headless runner to a vault in a temporary home, then
// checks the answers and the files left on disk. The fixture creates the vault by opening it once,
// and run() opens it again ahead of each script. Attachments are looked up under the vault by
// their SHA-256, and copies made for other programs under the cache folder. Note and notebook
// records are written straight to disk, and they decide which targets the commands accept. A
// refused command is checked by its exact error and, where storage matters, by the number of blob
// files.
constexpr const char* kWrongTarget = "the attachment does not belong where the note is stored; nothing was written";

// Builds one line of a script; a command without arguments still carries an empty "args" object.
std::string cmd(const std::string& name, Json args = Json::object()) {
  return Json{{"cmd", name}, {"args", std::move(args)}}.dump();
}

Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
Json err(const std::string& text) { return Json{{"err", text}}; }

// A small PNG: header and end chunk (the content is never decoded).
std::string png_bytes(uint32_t width, uint32_t height) {
  // The length 16 is given because the literal holds zero bytes; without it the string would end
  // at the first of them.
  return testing::png_header(width, height) + std::string("\x1f\x15\xc4\x89\0\0\0\0IEND\xae\x42\x60\x82", 16);
}

// An encoder of the test's own, so the program's base64 decoder is not checked against itself.
std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte above 127 would otherwise be
    // sign-extended and overwrite the higher bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte is left over: its 8 bits fill two characters, and two "=" complete the four. "a"
  // (0x61) gives indexes 24 and 16, hence "YQ==".
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over fill three characters and need one "=": "hi" becomes "aGk=".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

class AttachmentCommands : public ::testing::Test {
 protected:
  // Opening an empty folder makes it a vault; the tests then lay their notes into it.
  AttachmentCommands() {
    fs::create_directories(vault());
    // An empty script still runs vault_open, which run() puts in front.
    run({});
  }

  // Runs the script after opening the vault; answers one line per command of the script.
  std::vector<Json> run(std::vector<std::string> script) {
    script.insert(script.begin(), cmd("vault_open", {{"path", vault().string()}}));
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.lines.size(), script.size()) << out.err;
    // Keeps a runner that printed nothing from crashing the test at lines[0]; the failed checks
    // above already report it.
    if (!out.lines.empty()) {
      EXPECT_TRUE(out.lines[0].contains("ok")) << out.lines[0].dump();
      // Drops the answer to vault_open, so that index i belongs to command i of the caller's
      // script.
      out.lines.erase(out.lines.begin());
    }
    return out.lines;
  }
  fs::path vault() const { return home / "vault"; }
  fs::path caches() const { return home / "cache" / "biz.orvik.archive"; }
  // Blobs are spread over folders named by the first two digits of their hash: "ab12..." lies in
  // blobs/ab/.
  fs::path blob(const std::string& sha) const { return vault() / "blobs" / sha.substr(0, 2) / sha; }
  // A vault that has stored nothing may have no blobs folder, which counts as zero. Every regular
  // file below it is counted, so a leftover partial file would show up too.
  size_t blob_files() const {
    if (!fs::exists(vault() / "blobs")) return 0;
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(vault() / "blobs")) n += e.is_regular_file();
    return n;
  }
  // Writes the record where the vault expects it, for example notes/lo/lockd/note.json for
  // "lockd". With the default null the "locked" key is left out altogether, which makes a plain
  // note.
  void note(const std::string& id, const Json& locked = nullptr) const {
    Json record{{"id", id}, {"title", "Note " + id}, {"created", 1000}, {"updated", 2000}};
    if (!locked.is_null()) record["locked"] = locked;
    write_bytes(vault() / "notes" / id.substr(0, 2) / id / "note.json", record.dump(2));
  }

  TempDir home;
};

TEST_F(AttachmentCommands, APictureIsStoredOnceAndTheSameBytesAsADataUrlShareItsName) {
  const std::string png = png_bytes(32, 16);
  const std::string sha = sha256_hex(png);
  write_bytes(home / "in" / "photo.png", png);
  const Json record{{"sha256", sha}, {"md5", md5_hex(png)}, {"size", png.size()}, {"width", 32},
                    {"height", 16},  {"mime", "image/png"},  {"name", "photo.png"}};

  auto first = run({cmd("blob_put_path", {{"path", (home / "in" / "photo.png").string()}})});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], ok(record));
  EXPECT_EQ(read_bytes(blob(sha)), png);
  // The inode is remembered now and compared after the repeated additions.
  struct stat before{};
  ASSERT_EQ(::stat(blob(sha).c_str(), &before), 0);

  Json bytes_array = Json::array();
  for (unsigned char c : png) bytes_array.push_back(c);
  // blob_put answers without a name, even when the caller passes one, as the "ignored.png" case
  // shows.
  Json unnamed = record;
  unnamed.erase("name");
  // The same picture arrives as a path, a data URL, bare base64 with white space around it and an
  // array of numbers; four malformed calls follow, which must not stop the script.
  auto again = run({
      cmd("blob_put_path", {{"path", (home / "in" / "photo.png").string()}, {"mime", "application/octet-stream"}}),
      cmd("blob_put", {{"bytes", "data:image/png;base64," + base64(png)}}),
      cmd("blob_put", {{"bytes", " " + base64(png) + "\n"}, {"name", "ignored.png"}}),
      cmd("blob_put", {{"bytes", bytes_array}, {"mime", "application/octet-stream"}}),
      cmd("blob_put", {{"bytes", "not base64!"}}),
      cmd("blob_put", {{"bytes", {1, 2, 300}}}),
      cmd("blob_put", {{"bytes", 5}}),
      cmd("blob_put", Json::object()),
  });
  ASSERT_EQ(again.size(), 8u);
  // For a path, the generic type passed in gives way to image/png.
  EXPECT_EQ(again[0], ok(record));
  EXPECT_EQ(again[1], ok(unnamed));
  EXPECT_EQ(again[2], ok(unnamed));
  Json octet = unnamed;
  // For bytes, the type the caller states is kept, unlike for the path above.
  octet["mime"] = "application/octet-stream";
  EXPECT_EQ(again[3], ok(octet));
  ASSERT_TRUE(again[4].contains("err"));
  // Only the start is compared, because the rest depends on where the decoder stumbled.
  EXPECT_TRUE(again[4]["err"].get<std::string>().starts_with("base64: ")) << again[4].dump();
  const std::string no_variant =
      "invalid args `bytes` for command `blob_put`: data did not match any variant of untagged enum Bytes";
  // 300 does not fit a byte, so the array is neither a string nor a list of bytes; a bare 5 fails
  // in the same way.
  EXPECT_EQ(again[5], err(no_variant));
  EXPECT_EQ(again[6], err(no_variant));
  EXPECT_EQ(again[7], err("invalid args `bytes` for command `blob_put`: command blob_put missing required key bytes"));

  // Stored once, never rewritten.
  struct stat after{};
  ASSERT_EQ(::stat(blob(sha).c_str(), &after), 0);
  // An unchanged inode shows that the file was not replaced by a new one under the same name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(blob_files(), 1u);
}

TEST_F(AttachmentCommands, AFileOverTheLimitIsRefusedAndNothingIsWritten) {
  const fs::path big = home / "in" / "big.bin";
  fs::create_directories(big.parent_path());
  std::ofstream(big).close();
  // 200 * 1024 * 1024 is 209715200, so this file is exactly one byte over the limit.
  ASSERT_EQ(::truncate(big.c_str(), 209715201), 0);  // sparse: takes no room
  auto lines = run({cmd("blob_put_path", {{"path", big.string()}})});
  ASSERT_EQ(lines.size(), 1u);
  // The size is shown in whole megabytes, which is why both numbers read 200.
  EXPECT_EQ(lines[0], err("File is 200 MB, the limit for one attachment is 200 MB"));
  EXPECT_EQ(blob_files(), 0u);
}

TEST_F(AttachmentCommands, PathsOfPicturesAndSvgCopiesAndExports) {
  const std::string png = png_bytes(2, 2);
  // A byte order mark, an empty line and the XML declaration come before the svg tag; the size
  // still has to be found.
  const std::string svg = "\xEF\xBB\xBF\n<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"6\"/>";
  write_bytes(home / "in" / "p.png", png);
  write_bytes(home / "in" / "d.svg", svg);
  write_bytes(home / "in" / "run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((home / "in" / "run.sh").c_str(), 0755);
  const std::string png_sha = sha256_hex(png), svg_sha = sha256_hex(svg);
  const std::string sh_sha = sha256_hex("#!/bin/sh\necho hi\n");
  const fs::path svg_copy = caches() / "svg" / (svg_sha + ".svg");
  // The folder takes the first 16 digits of the hash, and "/" and ":" in the wanted name become
  // "_", so the name cannot add folders of its own.
  const fs::path exported = caches() / "export" / sh_sha.substr(0, 16) / "a_b_c.txt";

  auto lines = run({
      cmd("blob_put_path", {{"path", (home / "in" / "p.png").string()}}),
      cmd("blob_put_path", {{"path", (home / "in" / "d.svg").string()}}),
      cmd("blob_put_path", {{"path", (home / "in" / "run.sh").string()}}),
      cmd("blob_path", {{"sha256", png_sha}}),
      cmd("blob_path", {{"sha256", svg_sha}}),
      cmd("blob_path", {{"sha256", svg_sha}}),
      cmd("blob_export", {{"sha256", sh_sha}, {"name", "a/b:c.txt"}}),
      cmd("blob_export", {{"sha256", sh_sha}, {"name", "a/b:c.txt"}}),
      cmd("blob_path", {{"sha256", "../../etc/passwd"}}),
      cmd("blob_export", {{"sha256", sha256_hex("none")}}),
      cmd("blob_path", Json::object()),
  });
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[1]["ok"]["mime"], "image/svg+xml");  // by its extension: no picture type is sniffed
  EXPECT_EQ(lines[1]["ok"]["width"], 8);
  // A PNG is answered with the path of the stored blob itself, while the SVG below gets a copy
  // whose name ends in ".svg".
  EXPECT_EQ(lines[3], ok(blob(png_sha).string()));
  EXPECT_EQ(lines[4], ok(svg_copy.string()));
  // Asking again gives the same path, so the copy is not made under a second name.
  EXPECT_EQ(lines[5], ok(svg_copy.string()));
  EXPECT_EQ(read_bytes(svg_copy), svg);
  EXPECT_EQ(lines[6], ok(exported.string()));
  EXPECT_EQ(lines[7], ok(exported.string()));
  struct stat st{};
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // private and never executable, whatever the attachment's mode
  EXPECT_EQ(read_bytes(exported), "#!/bin/sh\necho hi\n");
  // Text that is not a hash is refused by its form, with an error other than the one for an absent
  // blob below.
  EXPECT_EQ(lines[8], err("invalid sha256: ../../etc/passwd"));
  EXPECT_EQ(lines[9], err("blob " + sha256_hex("none") + ": No such file or directory (os error 2)"));
  EXPECT_EQ(lines[10], err("invalid args `sha256` for command `blob_path`: command blob_path missing required key sha256"));

  // The second export answered without copying: a copy of the same length is left as it is.
  write_bytes(exported, std::string(18, 'z'));
  // The script in the export has 18 bytes, and so has the text of "z" just written over it; equal
  // length is enough for the copy to count as present.
  auto later = run({cmd("blob_export", {{"sha256", sh_sha}, {"name", "a/b:c.txt"}})});
  EXPECT_EQ(later[0], ok(exported.string()));
  EXPECT_EQ(read_bytes(exported), std::string(18, 'z'));
}

TEST_F(AttachmentCommands, ALockedNoteTakesAttachmentsOnlyIntoMemory) {
  // The "locked" object alone marks the note as encrypted here; no key is ever given.
  note("lockd", Json{{"kind", "own"}, {"v", 2}, {"data", "AAAA"}, {"key", Json::object()}});
  note("plain");
  const std::string png = png_bytes(3, 3);
  write_bytes(home / "in" / "p.png", png);
  const std::string sha = sha256_hex(png);
  Json bytes_array = Json::array();
  for (unsigned char c : png) bytes_array.push_back(c);

  // The order matters: the third command puts the picture into memory, and the next two ask for it
  // by its hash.
  auto lines = run({
      cmd("blob_put", {{"bytes", bytes_array}, {"note", "lockd"}}),
      cmd("blob_put_path", {{"path", (home / "in" / "p.png").string()}, {"note", "lockd"}}),
      cmd("blob_put", {{"bytes", bytes_array}, {"note", "lockd"}, {"locked", true}}),
      cmd("blob_path", {{"sha256", sha}}),
      cmd("blob_export", {{"sha256", sha}}),
      cmd("blob_put", {{"bytes", bytes_array}, {"note", "plain"}, {"locked", true}}),
      cmd("blob_put_path", {{"path", (home / "in" / "p.png").string()}, {"note", "plain"}, {"locked", true}}),
      cmd("blob_put", {{"bytes", bytes_array}, {"locked", true}}),
  });
  ASSERT_EQ(lines.size(), 8u);
  // The page did not say "locked" but the note on disk is, so the bytes would have been stored
  // unencrypted.
  EXPECT_EQ(lines[0], err(kWrongTarget));
  EXPECT_EQ(lines[1], err(kWrongTarget));
  ASSERT_TRUE(lines[2].contains("ok")) << lines[2].dump();
  EXPECT_EQ(lines[2]["ok"]["sha256"], sha);
  // In place of a file path the answer is a "notelock:" name, since no file holds these bytes.
  EXPECT_EQ(lines[3], ok("notelock:" + sha));
  EXPECT_EQ(lines[4],
            err("files of an encrypted note open only inside ORVIK; remove encryption to open this file in another app"));
  // The reverse mismatch is refused as well: "locked" for a plain note, or with no note named at
  // all.
  EXPECT_EQ(lines[5], err(kWrongTarget));
  EXPECT_EQ(lines[6], err(kWrongTarget));
  EXPECT_EQ(lines[7], err(kWrongTarget));
  // Counted after the whole script, so neither the refusals nor the accepted picture left a file
  // among the blobs.
  EXPECT_EQ(blob_files(), 0u);
}

TEST_F(AttachmentCommands, EncryptedNotebookTargets) {
  // The presence of notebook.json is enough for the notebook to exist; nothing opens it, so it
  // stays locked.
  write_bytes(vault() / "secure" / "nb-closed" / "notebook.json", "{}");
  write_bytes(home / "in" / "a.txt", "a");
  auto lines = run({
      cmd("blob_put", {{"bytes", "YQ=="}, {"secureNb", "nb-missing"}}),
      cmd("blob_put_path", {{"path", (home / "in" / "a.txt").string()}, {"secureNb", "nb-closed"}}),
      cmd("blob_put", {{"bytes", "YQ=="}, {"secureNb", "nb-closed"}, {"note", "n-1"}}),
  });
  // A notebook that does not exist and one that is closed give different errors, and the second
  // carries the id. Naming a note as well does not change the answer.
  EXPECT_EQ(lines, (std::vector<Json>{err("encrypted notebook not found"), err("SECURE_LOCKED:nb-closed"),
                                      err("SECURE_LOCKED:nb-closed")}));
  EXPECT_EQ(blob_files(), 0u);
}

TEST_F(AttachmentCommands, TemporaryCopiesOfThePage) {
  note("lockd", Json{{"v", 1}});
  const fs::path drop = caches() / "drop-1" / "pasted.png";
  const fs::path refused = caches() / "drop-2" / "pasted.png";
  // The folder name begins with the name of the cache folder, so comparing paths as plain text
  // would take this file for one inside it.
  const fs::path outside = home / "cache" / "biz.orvik.archive-x" / "f.png";
  write_bytes(drop, png_bytes(1, 1));
  write_bytes(refused, png_bytes(1, 2));
  write_bytes(outside, png_bytes(1, 3));
  auto lines = run({
      cmd("blob_put_path", {{"path", drop.string()}, {"temp", true}}),
      cmd("blob_put_path", {{"path", refused.string()}, {"temp", true}, {"note", "lockd"}}),
      cmd("blob_put_path", {{"path", outside.string()}, {"temp", true}, {"note", "lockd"}}),
      cmd("blob_put_path", {{"path", (caches() / ".." / "biz.orvik.archive-x" / "f.png").string()}, {"temp", true}}),
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].contains("ok"));
  // After a successful addition the temporary copy goes together with the folder made for it.
  EXPECT_FALSE(fs::exists(drop.parent_path()));
  EXPECT_EQ(lines[1], err(kWrongTarget));
  // A refusal removes the temporary file too, but leaves its folder.
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_TRUE(fs::is_directory(refused.parent_path()));
  EXPECT_EQ(lines[2], err(kWrongTarget));
  // The path starts in the cache folder but leaves it through "..". The picture is stored, yet the
  // source is not treated as a temporary copy.
  EXPECT_TRUE(lines[3].contains("ok"));
  // Covers both commands that named this file, the refused one and the accepted one: neither may
  // delete a file outside the cache folder.
  EXPECT_TRUE(fs::exists(outside));
}

TEST(AttachmentCommandsWithoutVault, AnswerNoVaultIsOpen) {
  TempDir home;
  // Calls the runner directly, because run() of the fixture would open a vault first.
  auto out = testing::run_cmd_script(home, {
                                               cmd("blob_put", {{"bytes", "YQ=="}}),
                                               cmd("blob_put_path", {{"path", "/etc/hostname"}}),
                                               cmd("blob_path", {{"sha256", std::string(64, 'a')}}),
                                               cmd("blob_export", {{"sha256", std::string(64, 'a')}}),
                                           });
  // The arguments are well formed, so the missing vault is the only reason left for the four equal
  // errors.
  EXPECT_EQ(out.lines, std::vector<Json>(4, err("no vault is open")));
}

}  // namespace
}  // namespace orvik
