// Adding attachments: where the bytes go, what the record says, and what happens to the page's
// temporary files, on real folders.
#include "notelock/blob_put.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vault/memory_blobs.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "vault/atomic_write_hooks.hpp"
#include "util/digest.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Compared word for word in several tests, so the text can only change together with the one in
// the code under test.
constexpr const char* kBlobPutWrongTarget = "the attachment does not belong where the note is stored; nothing was written";

// Bytes that are recognised as image/png and from which the given width and height can be read.
std::string blob_put_png_bytes(uint32_t width, uint32_t height) { return testing::png_header(width, height); }

// A file of `size` bytes that takes no room on disk until it is copied.
void sparse_file(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  // The file has to exist first, as truncate does not create one. Growing it leaves a hole that
  // reads as zeros.
  std::ofstream(path).close();
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Vault and caches are siblings in one temporary folder, which leaves room beside them for sources
// that belong to neither.
struct BlobPutFixture : ::testing::Test {
  TempDir dir;
  fs::path vault = dir / "vault";
  fs::path caches = dir / "cache";

  BlobPutFixture() {
    fs::create_directories(vault);
    fs::create_directories(caches);
  }
  // Blobs kept in memory belong to the process and not to this fixture, so one test's attachments
  // would still be found by the next.
  ~BlobPutFixture() override { clear_memory_blobs(); }

  fs::path stored(const std::string& sha) const { return blob_file_path(vault, sha).value(); }
  size_t blob_files() const {
    // The recursive iterator throws on a missing folder, and a vault without blobs/ is an expected
    // state here. Temporary files left behind are counted as well.
    if (!fs::exists(vault / "blobs")) return 0;
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(vault / "blobs")) n += e.is_regular_file();
    return n;
  }
  // A note file; `locked` gives it a lock object of that form.
  void note(const std::string& id, const Json& locked = nullptr) const {
    // A null argument leaves the member out altogether. Any other value is written as it is, even
    // one that is no object, which the target test uses.
    Json record{{"id", id}, {"title", "t"}};
    if (!locked.is_null()) record["locked"] = locked;
    write_bytes(vault / "notes" / id.substr(0, 2) / id / "note.json", record.dump());
  }
  // Sets the path alone; mime, name, temp and target keep their defaults until a test changes
  // them.
  BlobFileRequest file(const fs::path& path) const {
    BlobFileRequest request;
    request.path = path;
    return request;
  }
};

TEST_F(BlobPutFixture, FileIsStoredOnceUnderItsHashWithItsRecord) {
  const std::string png = blob_put_png_bytes(640, 480);
  write_bytes(dir / "photo.png", png);
  auto first = put_blob_file(vault, caches, file(dir / "photo.png"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->sha256, sha256_hex(png));
  EXPECT_EQ(first->md5, md5_hex(png));
  EXPECT_EQ(first->size, png.size());
  EXPECT_EQ(first->dimensions, (ImageSize{640, 480}));
  EXPECT_EQ(first->mime, "image/png");
  EXPECT_EQ(first->name, "photo.png");
  EXPECT_EQ(read_bytes(stored(first->sha256)), png);

  // Again: the same record, and the stored file is not written anew.
  struct stat before{};
  // The inode tells whether the file was replaced: writing a new file and renaming it over the old
  // one would leave the same name and bytes but another inode.
  ASSERT_EQ(::stat(stored(first->sha256).c_str(), &before), 0);
  auto second = put_blob_file(vault, caches, file(dir / "photo.png"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->sha256, first->sha256);
  EXPECT_EQ(second->md5, first->md5);
  EXPECT_EQ(second->name, first->name);
  struct stat after{};
  ASSERT_EQ(::stat(stored(first->sha256).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Also shows that the second call left no temporary file in the store.
  EXPECT_EQ(blob_files(), 1u);

  // The same bytes given directly: same name, no name in the record.
  auto bytes = put_blob_bytes(vault, png, std::nullopt, {});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->sha256, first->sha256);
  EXPECT_FALSE(bytes->name);
  EXPECT_EQ(bytes->mime, "image/png");
  EXPECT_EQ(bytes->dimensions, (ImageSize{640, 480}));
}

// The folders made for a stored file are flushed into the folders above them: the shard into
// blobs/, and blobs/ into the vault when it was made too.
TEST_F(BlobPutFixture, FoldersMadeForAStoredFileAreFlushedIntoTheFolderAbove) {
  write_bytes(dir / "a.txt", "some text");
  // A set, because neither the order of the flushes nor repeated ones matter, only that each
  // folder is among them.
  std::set<fs::path> flushed;
  set_folder_flush_observer_for_testing([&](const fs::path& folder) { flushed.insert(folder); });
  auto put = put_blob_file(vault, caches, file(dir / "a.txt"));
  // Taken back before the first assertion: the observer refers to a local variable, and a failed
  // ASSERT would leave the test with the observer still set.
  set_folder_flush_observer_for_testing(nullptr);
  ASSERT_TRUE(put) << put.error();
  const fs::path shard = stored(put->sha256).parent_path();
  for (const fs::path& folder : {shard, vault / "blobs", vault}) EXPECT_TRUE(flushed.contains(folder)) << folder;
}

TEST_F(BlobPutFixture, SizeLimitIsInclusiveAndNothingIsWrittenOverIt) {
  // One file exactly at the limit and one a single byte above it, which pins down the side on
  // which the limit itself falls.
  sparse_file(dir / "exact.bin", MAX_ATTACHMENT_BYTES);
  sparse_file(dir / "over.bin", MAX_ATTACHMENT_BYTES + 1);

  auto over = put_blob_file(vault, caches, file(dir / "over.bin"));
  ASSERT_FALSE(over);
  // One byte over 200 MB still rounds to 200, so the message shows the same number twice.
  EXPECT_EQ(over.error(), "File is 200 MB, the limit for one attachment is 200 MB");
  // Checked before the allowed file is stored, while any file in the store could only come from
  // the refused one.
  EXPECT_EQ(blob_files(), 0u);
  BlobFileRequest to_memory = file(dir / "over.bin");
  note("lockd", Json{{"kind", "own"}});
  // The fields of a target are the note, whether it is locked, and an encrypted notebook. This one
  // leads to memory, where the same limit and the same text must hold.
  to_memory.target = {"lockd", true, std::nullopt};
  EXPECT_EQ(put_blob_file(vault, caches, to_memory).error(), over.error());

  auto exact = put_blob_file(vault, caches, file(dir / "exact.bin"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size, MAX_ATTACHMENT_BYTES);
  EXPECT_EQ(fs::file_size(stored(exact->sha256)), MAX_ATTACHMENT_BYTES);
}

TEST(BlobPut, SizeMessageRoundsToOneDecimal) {
  struct Case {
    uint64_t size;
    const char* shown;
  };
  // A megabyte is 1048576 bytes here. 262144 bytes are a quarter of it, so 250.25 becomes 250.3;
  // 209715 bytes are just under a fifth, so 250.2. Whole numbers are shown without ".0", and three
  // gigabytes stay 3072 MB.
  const Case cases[] = {
      {MAX_ATTACHMENT_BYTES + 1, "200"},
      {250ull * 1048576, "250"},
      {250ull * 1048576 + 262144, "250.3"},  // 250.25 rounds away from zero
      {250ull * 1048576 + 209715, "250.2"},
      {1048576ull * 1024 * 3, "3072"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_size_text(c.size),
              std::string("File is ") + c.shown + " MB, the limit for one attachment is 200 MB")
        << c.size;
  }
}

TEST_F(BlobPutFixture, MimeRulesOfTheTwoCommandsSideBySide) {
  const std::string png = blob_put_png_bytes(2, 3);
  const std::string text = "plain words";
  struct Case {
    std::string file_name;
    std::string bytes;
    std::optional<std::string> mime;
    std::optional<std::string> from_path;   // blob_put_path's answer
    std::optional<std::string> from_bytes;  // blob_put's answer
  };
  // For a path, an empty type and application/octet-stream both count as unknown: the content
  // decides, then the extension, then application/octet-stream. For bytes, any type that is not
  // empty is taken as given, even application/octet-stream; without one the content decides, and
  // unknown content leaves the type unset. So note.MD turns into text/plain from a path but keeps
  // the given type as bytes. A specific type such as image/x-mine beats the content in both.
  const Case cases[] = {
      {"a.png", png, "application/octet-stream", "image/png", "application/octet-stream"},
      {"a.png", png, "", "image/png", "image/png"},
      {"a.bin", png, std::nullopt, "image/png", "image/png"},
      {"b.jpg", png, "image/x-mine", "image/x-mine", "image/x-mine"},
      {"Report.PDF", text, std::nullopt, "application/pdf", std::nullopt},
      {"archive.tar.gz", text, std::nullopt, "application/octet-stream", std::nullopt},
      {"README", text, std::nullopt, "application/octet-stream", std::nullopt},
      {"trailing.", text, std::nullopt, "application/octet-stream", std::nullopt},
      {"note.MD", text, "application/octet-stream", "text/plain", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    fs::path source = dir / "m" / c.file_name;
    write_bytes(source, c.bytes);
    BlobFileRequest request = file(source);
    request.mime = c.mime;
    auto from_path = put_blob_file(vault, caches, request);
    ASSERT_TRUE(from_path) << from_path.error();
    EXPECT_EQ(from_path->mime, c.from_path) << c.file_name;
    // Bytes arrive without a file name, so there is no extension to fall back on. That is why the
    // PDF case has no type here.
    auto from_bytes = put_blob_bytes(vault, c.bytes, c.mime, {});
    ASSERT_TRUE(from_bytes) << from_bytes.error();
    EXPECT_EQ(from_bytes->mime, c.from_bytes) << c.file_name;
  }
}

TEST(BlobPut, ExtensionTable) {
  // Case does not matter in the extension. A name that is nothing but ".png" still counts as
  // having one, unlike in std::filesystem, where extension() is empty for such a name. No dot or
  // an unknown ending gives application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"x.JPeG", "image/jpeg"},   {"x.heic", "image/heic"},         {"x.tif", "image/tiff"},
      {"x.svg", "image/svg+xml"}, {"x.htm", "text/html"},           {"x.csv", "text/csv"},
      {"x.epub", "application/epub+zip"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"x.opus", "audio/ogg"},    {"x.amr", "audio/amr"},           {"x.3GPP", "video/3gpp"},
      {"x.mkv", "video/x-matroska"}, {"x.m4v", "video/mp4"},        {"x.exe", "application/octet-stream"},
      {"no-dot", "application/octet-stream"}, {".png", "image/png"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_from_extension(name), mime) << name;
}

TEST_F(BlobPutFixture, NameRules) {
  write_bytes(dir / "photo.jpg", "x");
  struct Case {
    fs::path path;
    std::optional<std::string> name;
    std::string expected;
  };
  // A name of blanks counts as none, and the last part of the path takes its place. Any other name
  // is kept as given; the blanks around it are looked at only to decide whether it is empty.
  const Case cases[] = {
      {dir / "photo.jpg", "   ", "photo.jpg"},
      {dir / "photo.jpg", " Holiday.jpg ", " Holiday.jpg "},  // kept untrimmed
      {dir / "photo.jpg", std::nullopt, "photo.jpg"},
      {dir / "." / "photo.jpg", "", "photo.jpg"},
  };
  for (const auto& c : cases) {
    BlobFileRequest request = file(c.path);
    request.name = c.name;
    auto r = put_blob_file(vault, caches, request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, c.expected) << c.path;
  }
}

TEST_F(BlobPutFixture, BadInputAnswersItsTextAndLeavesNoFile) {
  fs::create_directories(dir / "folder");
  auto folder = put_blob_file(vault, caches, file(dir / "folder"));
  EXPECT_EQ(folder.error(), (dir / "folder").string() + " is not a file");
  auto missing = put_blob_file(vault, caches, file(dir / "missing"));
  // The ending with the error number is part of the expected text; 2 is ENOENT.
  EXPECT_EQ(missing.error(), "file " + (dir / "missing").string() + ": No such file or directory (os error 2)");

  // The blob store's folder cannot be made: a file stands where blobs/ should be.
  write_bytes(vault / "blobs", "not a folder");
  write_bytes(dir / "a.txt", "abc");
  auto blocked = put_blob_file(vault, caches, file(dir / "a.txt"));
  ASSERT_FALSE(blocked);
  // Compared only up to the slash after blobs, because the folder that fails is the shard below
  // it, whose name depends on the hash.
  EXPECT_TRUE(blocked.error().starts_with("mkdir " + (vault / "blobs").string() + "/")) << blocked.error();
}

// The page's temporary files: removed only when they really lie in the caches folder.
TEST_F(BlobPutFixture, TemporarySourcesAreRemovedOnlyInsideTheCachesFolder) {
  // A note with a lock object. Storing to disk for it is refused, which the cases use to fail
  // before anything is copied.
  note("lockd", Json{{"v", 1}});
  struct Case {
    std::string what;
    fs::path file;           // where the file is created
    fs::path given;          // the path handed in
    BlobTarget target;
    bool stored;
    bool file_gone;
    std::optional<fs::path> folder_gone;  // a folder that must be gone afterwards
  };
  // The first three cases share this folder and run in order. The first removes it, the second
  // makes it again and leaves it empty, and the third finds it and removes it.
  const fs::path drop = caches / "drop-1";
  // Inside the caches folder the source goes even when the call fails, but its emptied folder
  // stays if the target was refused. A failure after that check, as with nb-missing, takes the
  // folder too. Outside, the file stays even when it was stored. "climbing out" begins with the
  // caches path as text but resolves elsewhere, and cache-x merely shares its first letters, so
  // comparing strings would wrongly accept both.
  const Case cases[] = {
      {"inside, stored", drop / "a.txt", drop / "a.txt", {}, true, true, drop},
      {"inside, target refused", drop / "b.txt", drop / "b.txt", {"lockd", false, std::nullopt}, false, true,
       std::nullopt},
      {"inside, store failed", drop / "c.txt", drop / "c.txt", {"lockd", false, "nb-missing"}, false, true, drop},
      {"outside", dir / "elsewhere" / "d.txt", dir / "elsewhere" / "d.txt", {}, true, false, std::nullopt},
      {"outside, target refused", dir / "elsewhere" / "e.txt", dir / "elsewhere" / "e.txt",
       {"lockd", false, std::nullopt}, false, false, std::nullopt},
      {"climbing out", dir / "elsewhere" / "f.txt", caches / ".." / "elsewhere" / "f.txt",
       {"lockd", false, std::nullopt}, false, false, std::nullopt},
      {"sibling folder", dir / "cache-x" / "g.txt", dir / "cache-x" / "g.txt", {"lockd", false, std::nullopt}, false,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The text differs in each case, so every call brings content the store does not have yet.
    write_bytes(c.file, "temporary " + c.what);
    BlobFileRequest request = file(c.given);
    request.temp = true;
    request.target = c.target;
    auto r = put_blob_file(vault, caches, request);
    EXPECT_EQ(r.has_value(), c.stored) << c.what;
    EXPECT_EQ(!fs::exists(c.file), c.file_gone) << c.what;
    if (c.folder_gone) {
      EXPECT_FALSE(fs::exists(*c.folder_gone)) << c.what;
    }
  }
  // After a refused target the folder stays even when emptied.
  write_bytes(caches / "drop-2" / "h.txt", "h");
  BlobFileRequest refused = file(caches / "drop-2" / "h.txt");
  refused.temp = true;
  refused.target = {"lockd", false, std::nullopt};
  // The same refusal as in the table, looked at more closely: the file is removed and the folder
  // drop-2 remains, though nothing is left in it.
  EXPECT_EQ(put_blob_file(vault, caches, refused).error(), kBlobPutWrongTarget);
  EXPECT_FALSE(fs::exists(caches / "drop-2" / "h.txt"));
  EXPECT_TRUE(fs::is_directory(caches / "drop-2"));
  // A folder that still holds something stays; the caches folder itself is never removed.
  write_bytes(caches / "drop-3" / "i.txt", "i");
  write_bytes(caches / "drop-3" / "other", "o");
  write_bytes(caches / "j.txt", "j");
  // The first file has a neighbour, so drop-3 must stay. The second lies directly in the caches
  // folder, where the folder to tidy up would be the caches folder itself.
  for (const auto& p : {caches / "drop-3" / "i.txt", caches / "j.txt"}) {
    BlobFileRequest request = file(p);
    request.temp = true;
    ASSERT_TRUE(put_blob_file(vault, caches, request));
    EXPECT_FALSE(fs::exists(p));
  }
  EXPECT_TRUE(fs::exists(caches / "drop-3" / "other"));
  EXPECT_TRUE(fs::is_directory(caches));
  // Without `temp` nothing is removed.
  write_bytes(caches / "drop-4" / "k.txt", "k");
  ASSERT_TRUE(put_blob_file(vault, caches, file(caches / "drop-4" / "k.txt")));
  EXPECT_TRUE(fs::exists(caches / "drop-4" / "k.txt"));
  // A link in the caches folder that leads out: the file it leads to stays.
  write_bytes(dir / "elsewhere" / "kept.txt", "kept");
  // The link lies inside the caches folder but resolves to a file outside, so the place a path
  // leads to has to decide.
  fs::create_symlink(dir / "elsewhere" / "kept.txt", caches / "link.txt");
  BlobFileRequest link = file(caches / "link.txt");
  link.temp = true;
  ASSERT_TRUE(put_blob_file(vault, caches, link));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept.txt"));
}

TEST_F(BlobPutFixture, SourceChangedWhileCopyingIsNotStoredUnderTheOldName) {
  const std::string original = "original content";
  struct Case {
    std::string what;
    std::string replacement;
  };
  // The first replacement has the same 16 characters in length, so a size check could not notice
  // it; the copied bytes must be hashed again. The other two change the length in either
  // direction.
  const Case cases[] = {
      {"same length", "ORIGINAL CONTENT"},
      {"shorter", "short"},
      {"longer", "original content, and more"},
  };
  for (const auto& c : cases) {
    write_bytes(dir / "src.txt", original);
    BlobFileRequest request = file(dir / "src.txt");
    // The hook runs after the source has been hashed and before it is copied, which is the gap in
    // which another program could change the file.
    request.before_copy = [&] { write_bytes(dir / "src.txt", c.replacement); };
    auto r = put_blob_file(vault, caches, request);
    ASSERT_FALSE(r) << c.what;
    // The place is derived from the hash of the first content, as the error names that path even
    // though other bytes were read later.
    const fs::path final_path = stored(sha256_hex(original));
    EXPECT_EQ(r.error(), "writing " + final_path.string() + ": file changed while copying") << c.what;
    // All three cases lead to the same shard folder, so a file left by one of them would also show
    // up in the next.
    EXPECT_FALSE(fs::exists(final_path)) << c.what;
    // No temporary file is left beside it.
    EXPECT_TRUE(fs::is_empty(final_path.parent_path())) << c.what;
  }
}

TEST_F(BlobPutFixture, TargetCheck) {
  note("plain");
  note("owned", Json{{"kind", "own"}, {"v", 2}});
  // A lock object without a kind. It still makes the note locked, because the check asks for an
  // object and not for what is in it.
  note("legacy", Json{{"v", 1}});
  write_bytes(vault / "notes" / "br" / "broken" / "note.json", "{not json");
  struct Case {
    BlobTarget target;
    bool passes;
  };
  // Disk is refused only when the note is known to be locked, so a missing or unreadable note
  // passes. Memory is the other way round: the note must be known to be locked, so the same two
  // are refused. An empty id counts as no note. Naming an encrypted notebook lets the locked note
  // pass, since the bytes then do not go to the open store.
  const Case cases[] = {
      {{std::nullopt, false, std::nullopt}, true},
      {{"", false, std::nullopt}, true},
      {{"plain", false, std::nullopt}, true},
      {{"owned", false, std::nullopt}, false},
      {{"legacy", false, std::nullopt}, false},
      {{"owned", true, std::nullopt}, true},
      {{"legacy", true, std::nullopt}, true},
      {{"owned", false, "nb-1"}, true},
      {{"broken", false, std::nullopt}, true},
      {{"missing", false, std::nullopt}, true},
      // Memory needs a locked note to be sealed into; otherwise the bytes would be lost at exit.
      {{"plain", true, std::nullopt}, false},
      {{"broken", true, std::nullopt}, false},
      {{"missing", true, std::nullopt}, false},
      {{std::nullopt, true, std::nullopt}, false},
      {{"", true, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    auto r = check_blob_target(vault, c.target);
    EXPECT_EQ(r.has_value(), c.passes) << c.target.note.value_or("-") << " locked " << c.target.locked;
    if (!r) {
      // Every refusal gives one text, so the caller cannot tell from it which rule was broken.
      EXPECT_EQ(r.error(), kBlobPutWrongTarget);
    }
  }
  // A "locked" member that is not an object does not make the note locked.
  note("oddly", true);
  EXPECT_TRUE(check_blob_target(vault, {"oddly", false, std::nullopt}));
  EXPECT_FALSE(check_blob_target(vault, {"oddly", true, std::nullopt}));
}

TEST_F(BlobPutFixture, LockedNoteKeepsItsAttachmentInMemoryOnly) {
  note("lockd", Json{{"kind", "universal"}, {"v", 2}, {"data", "AAAA"}});
  const std::string png = blob_put_png_bytes(5, 7);
  write_bytes(dir / "p.png", png);

  // The note is locked but the request says it is not, as when a page has not noticed the lock
  // yet. Nothing may reach the disk in that case.
  auto refused = put_blob_bytes(vault, png, std::nullopt, {"lockd", false, std::nullopt});
  EXPECT_EQ(refused.error(), kBlobPutWrongTarget);

  auto bytes = put_blob_bytes(vault, png, std::nullopt, {"lockd", true, std::nullopt});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->sha256, sha256_hex(png));
  EXPECT_TRUE(has_memory_blob(bytes->sha256));
  // Reads the bytes back from memory, since the record alone would not show that they were kept.
  EXPECT_EQ(get_memory_blob(bytes->sha256)->view(), png);

  // The tail gives the bytes a hash of their own, so the file cannot be answered from the blob
  // stored just above. The start is still the same PNG, so type and size are read as before.
  const std::string other = png + "tail";
  write_bytes(dir / "q.png", other);
  BlobFileRequest request = file(dir / "q.png");
  request.target = {"lockd", true, std::nullopt};
  auto from_file = put_blob_file(vault, caches, request);
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->sha256, sha256_hex(other));
  EXPECT_EQ(from_file->md5, md5_hex(other));
  EXPECT_EQ(from_file->size, other.size());
  EXPECT_EQ(from_file->mime, "image/png");
  EXPECT_EQ(from_file->dimensions, (ImageSize{5, 7}));
  EXPECT_EQ(from_file->name, "q.png");
  EXPECT_TRUE(has_memory_blob(from_file->sha256));
  // Neither call may even create the folder: both attachments exist in memory alone.
  EXPECT_FALSE(fs::exists(vault / "blobs"));

  // A folder or a missing file on this road.
  EXPECT_EQ(put_blob_file(vault, caches, [&] {
              BlobFileRequest r = file(dir / "none");
              r.target = {"lockd", true, std::nullopt};
              return r;
            }()).error(),
            "file: No such file or directory (os error 2)");
}

TEST_F(BlobPutFixture, EncryptedNotebookTargetWithoutAnOpenNotebook) {
  // A record on disk makes the notebook known but not open, which separates the two errors below:
  // nb-closed exists and is locked, nb-missing has no folder at all.
  write_bytes(vault / "secure" / "nb-closed" / "notebook.json", "{}");
  write_bytes(dir / "a.txt", "a");
  BlobFileRequest request = file(dir / "a.txt");
  request.target = {"n-1", false, "nb-missing"};
  EXPECT_EQ(put_blob_file(vault, caches, request).error(), "encrypted notebook not found");
  request.target = {"n-1", false, "nb-closed"};
  // The id follows the colon, so the caller can tell which notebook has to be unlocked.
  EXPECT_EQ(put_blob_file(vault, caches, request).error(), "SECURE_LOCKED:nb-closed");
  EXPECT_EQ(put_blob_bytes(vault, "a", std::nullopt, {std::nullopt, false, "nb-closed"}).error(),
            "SECURE_LOCKED:nb-closed");
  // An id that would climb out of the folder gets the same answer as an unknown one. The notebook
  // is looked at first: without it, a locked target with no note would be refused with the text
  // about the wrong place.
  EXPECT_EQ(put_blob_bytes(vault, "a", std::nullopt, {std::nullopt, true, "../x"}).error(),
            "encrypted notebook not found");
  // None of the failed calls fell back to the open store, where the bytes would lie unencrypted.
  EXPECT_FALSE(fs::exists(vault / "blobs"));
}

}  // namespace
}  // namespace orvik
