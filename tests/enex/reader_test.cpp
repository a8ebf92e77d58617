// Reading exports note by note: the fields of a note, text and references, attachments stored on
// the way (and refused past the limit), the errors and what a further batch reads after them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "enex/attachment.hpp"
#include "enex/session.hpp"
#include "support/enex_writer.hpp"
#include "support/images.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "vault/atomic_write_hooks.hpp"
#include "vault/leftovers.hpp"

namespace orvik {
namespace {

using testing::EnexNoteSpec;
using testing::EnexResourceSpec;
using testing::EnexWriter;
using testing::EnexWriterOptions;
using testing::TempDir;

namespace fs = std::filesystem;

// Every file below the vault's blobs folder, by its path relative to it.
std::set<std::string> blob_files(const fs::path& vault) {
  // A vault without a blobs folder gives the empty set, so a test can compare before anything was
  // stored. Folders themselves are not listed, and a temporary file counts like a stored one, so
  // an exact comparison also catches leftovers.
  std::set<std::string> out;
  if (!fs::exists(vault / "blobs")) return out;
  for (const auto& entry : fs::recursive_directory_iterator(vault / "blobs")) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), vault / "blobs").string());
  }
  return out;
}

// A failed open records a test failure with the error text and returns null, so a caller that goes
// on must check the pointer before using it. The error is read only when the check fails, because
// the macro evaluates the streamed part only then.
std::unique_ptr<EnexSession> open_session(const fs::path& file) {
  auto session = EnexSession::open(file);
  EXPECT_TRUE(session.has_value()) << session.error();
  return session ? std::move(*session) : nullptr;
}

// The batch is written out and parsed again, so the tests compare the JSON text a receiver would
// see. A failed batch gives a null Json, and the checks that follow then fail as well.
Json batch_of(EnexSession& session, const fs::path& vault, size_t max, const EnexLimits& limits = {}) {
  auto batch = session.next_batch(vault, max, limits);
  EXPECT_TRUE(batch.has_value()) << batch.error();
  return batch ? Json::parse(batch->dump()) : Json();
}

// The counterpart of batch_of: success is the failure here, and the unexpected batch is printed.
// The empty string it then returns matches none of the expected error texts.
std::string batch_error(EnexSession& session, const fs::path& vault, size_t max, const EnexLimits& limits = {}) {
  auto batch = session.next_batch(vault, max, limits);
  EXPECT_FALSE(batch.has_value()) << batch->dump();
  return batch ? "" : batch.error();
}

TEST(EnexReader, AWindows1251ExportReadsNoteByNote) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  fs::create_directories(vault);
  // The header says 640 by 480 while the resource below claims a width of 10, so the expected 640
  // proves that the picture's own header wins.
  const std::string png = testing::png_header(640, 480) + std::string(300, '\x7f');
  {
    EnexWriter writer(dir / "trip.enex", {.encoding = "windows-1251"});
    EnexResourceSpec picture{.bytes = png, .mime = "image/png", .file_name = "p.png", .width = "10"};
    EnexResourceSpec pdf{.mime = "application/pdf", .file_name = "doc.pdf", .no_data = true};
    // Each odd value tests one rule. The title is trimmed, CR LF becomes LF, and the tags lose the
    // repeated "a" and the blank one but keep "A", since case counts. The second date is not in
    // the export form and becomes null, and an attribute of blanks alone is dropped.
    writer.note({.title = "  Поездка  ",
                 .content = testing::enml_document("<div>line\r\nnext a&amp;b</div>" + testing::enml_media(picture)),
                 .created = "20240131T235959Z",
                 .updated = "2024-01-31T23:59:59Z",
                 .tags = {"a", "b", "a", " ", "A"},
                 .attributes = {{"source-url", "https://x.test/"}, {"author", "  "}},
                 .resources = {picture, pdf}});
    // The title goes in as raw XML. The numeric reference &#x41; becomes A, while &nbsp; is not
    // one of XML's predefined entities and stays as written.
    writer.note({.title_xml = "Fish &nbsp; &#x41;", .content = testing::enml_document("")});
    writer.finish();
  }
  auto session = open_session(dir / "trip.enex");
  ASSERT_TRUE(session);
  // The size is that of the windows-1251 file on disk, not of the text once converted to UTF-8,
  // where each Cyrillic letter takes two bytes instead of one.
  const uint64_t total = fs::file_size(dir / "trip.enex");
  EXPECT_EQ(session->total(), total);

  Json first = batch_of(*session, vault, 1);
  ASSERT_EQ(first["notes"].size(), 1u) << first.dump();
  const Json& note = first["notes"][0];
  EXPECT_EQ(note["title"], "Поездка");
  EXPECT_EQ(note["enml"], testing::enml_document("<div>line\nnext a&amp;b</div>" + testing::enml_media(
                                                     {.bytes = png, .mime = "image/png"})));
  // Milliseconds since 1970 in UTC: 2024-02-01 begins at 1706745600 seconds, and one second less
  // is 23:59:59 on 31 January.
  EXPECT_EQ(note["created"], 1706745599000);
  EXPECT_TRUE(note["updated"].is_null());
  EXPECT_EQ(note["tags"], Json({"a", "b", "A"}));
  EXPECT_EQ(note["attrs"], Json({{"source-url", "https://x.test/"}}));
  const std::string sha = sha256_hex(png);
  EXPECT_EQ(note["resources"], Json::parse(R"([{"sha256": ")" + sha + R"(", "md5": ")" + md5_hex(png) +
                                           R"(", "mime": "image/png", "name": "p.png", "size": )" +
                                           std::to_string(png.size()) +
                                           R"(, "width": 640, "height": 480, "missing": false, "ocr": null,
                                               "sourceUrl": null}])"));
  // The resource without data is named in a warning and left out of the resources, and the note
  // itself is still answered.
  EXPECT_EQ(note["warnings"], Json({"attachment doc.pdf has no <data>"}));
  EXPECT_EQ(first["done"], false);
  // A blob lies in a shard folder named by the first two hex digits of its SHA-256, under the full
  // digest as its file name.
  EXPECT_EQ(testing::read_bytes(vault / "blobs" / sha.substr(0, 2) / sha), png);
  EXPECT_EQ(blob_files(vault), (std::set<std::string>{sha.substr(0, 2) + "/" + sha}));

  Json second = batch_of(*session, vault, 1);
  ASSERT_EQ(second["notes"].size(), 1u);
  EXPECT_EQ(second["notes"][0]["title"], "Fish &nbsp; A");

  // Asking again after the end is allowed and gives the same answer each time: no notes, done, and
  // the position at the file's full size.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(batch_of(*session, vault, 1),
              Json({{"notes", Json::array()}, {"done", true}, {"pos", total}, {"total", total}}));
  }
}

// Structure of a note: names by their local part, the stack that a closing tag always pops, the
// elements and texts that count and those that do not.
TEST(EnexReader, NoteStructureAndTexts) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  struct Case {
    std::string xml;
    std::string field;
    Json expected;
  };
  // Each case checks one field, so the misnested note appears twice. In the long case kMaxPiece -
  // 1 letters and the CR fill one piece exactly, which puts the LF at the start of the next. In
  // the CDATA case the CR ends one run and the LF begins another, so they count as two line ends.
  // A child element discards the text before it, which leaves "z" of x, y and z, and of two
  // authors the later one stands.
  const std::vector<Case> cases = {
      {"<note><title>Bare</title></note>", "title", "Bare"},
      {"<en:export><en:note><en:title>Prefixed</en:title></en:note></en:export>", "title", "Prefixed"},
      {"<note><title/><title/></note>", "title", ""},
      {"<note><content>\r\n keep \r  spaces\r\n</content></note>", "enml", "\n keep \n  spaces\n"},
      {"<note><content><![CDATA[a\r]]>\n</content></note>", "enml", "a\n\n"},
      // CR LF split between two pieces of one run is still one line end.
      {"<note><content>" + std::string(XmlPullReader::kMaxPiece - 1, 'x') + "\r\ny</content></note>", "enml",
       std::string(XmlPullReader::kMaxPiece - 1, 'x') + "\ny"},
      {"<note><title>a &amp; &lt;b&gt; &quot;&apos; &#65;&#x1F600; &#0; &#xD800; &bogus;</title></note>", "title",
       "a & <b> \"' A\xF0\x9F\x98\x80 &#0; &#xD800; &bogus;"},
      // A closing note tag while a child is open closes the child; the note goes on.
      {"<en-export><x><note><title>One</note>Two</title><tag>t</tag></note>", "tags", Json({"t"})},
      {"<en-export><x><note><title>One</note>Two</title><tag>t</tag></note>", "title", ""},
      {"<note><title>x<b>y</b>z</title></note>", "title", "z"},
      {"<note><note-attributes><author>A</author><author> B </author><empty> </empty>"
       "<source-application>app</source-application></note-attributes></note>",
       "attrs", Json({{"author", "B"}, {"source-application", "app"}})},
      {"<note><created> 20240229T000000Z </created><updated>20230229T000000Z</updated></note>", "created",
       1709164800000},
      {"<note><unknown>ignored<title>Inner</title></unknown><title>Outer</title></note>", "title", "Outer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    testing::write_bytes(dir / "case.enex", c.xml);
    auto session = open_session(dir / "case.enex");
    // The limit of five is above the single note of each case, so the same batch also reaches the
    // end of the file and reports done.
    Json batch = batch_of(*session, vault, 5);
    ASSERT_EQ(batch["notes"].size(), 1u) << batch.dump();
    EXPECT_EQ(batch["notes"][0][c.field], c.expected);
    EXPECT_EQ(batch["done"], true);
  }
}

// The form is exactly eight digits, T, six digits and Z, with white space around it allowed. The
// result is in milliseconds, so one second before 1970 is -1000 and not an error.
TEST(EnexReader, DatesInTheExportForm) {
  EXPECT_EQ(parse_enex_date("20240131T235959Z"), 1706745599000);
  EXPECT_EQ(parse_enex_date("19700101T000000Z"), 0);
  EXPECT_EQ(parse_enex_date("19691231T235959Z"), -1000);
  EXPECT_EQ(parse_enex_date("\t20000229T120000Z\n"), 951825600000);
  // Refused are the dashed form, a missing Z, text after the Z, and a day, month, hour, minute or
  // second just out of range. So are 29 February 2100, which is no leap year, a letter l in place
  // of a digit, a lower-case t, and the empty text.
  for (const char* bad : {"2024-01-31T23:59:59Z", "20240131T235959", "20240131T235959Zx", "20240132T000000Z",
                          "20231301T000000Z", "20240131T240000Z", "20240131T236000Z", "20240131T235960Z",
                          "21000229T000000Z", "2024013lT235959Z", "20240131t235959Z", ""}) {
    EXPECT_EQ(parse_enex_date(bad), std::nullopt) << bad;
  }
}

TEST(EnexReader, ResourcesAreStoredAndDescribed) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  const std::string bytes = "the same bytes, twice";
  const std::string png = testing::png_header(3, 4);
  {
    EnexWriter writer(dir / "res.enex");
    // Five resources go in and four come out. The last loses its padding: "hello" is then seven
    // base64 characters, which is not a whole number of groups of four.
    writer.note({.title = "one",
                 .resources = {{.bytes = bytes, .mime = " text/plain ", .source_url = "https://s.test/a"},
                               {.bytes = png, .mime = "image/png", .width = "10", .height = "-2"},
                               {.bytes = bytes, .mime = "image/gif", .width = "+7", .height = "0x10"},
                               {.bytes = bytes, .mime = "", .file_name = "  ", .width = "5", .recognition = true},
                               {.bytes = "hello", .mime = "image/png", .file_name = "nopad.png", .drop_padding = true}}});
    writer.note({.title = "two", .resources = {{.bytes = bytes, .mime = "application/pdf", .width = "10"}}});
    writer.finish();
  }
  auto session = open_session(dir / "res.enex");
  Json batch = batch_of(*session, vault, 10);
  ASSERT_EQ(batch["notes"].size(), 2u) << batch.dump();
  const Json& res = batch["notes"][0]["resources"];
  ASSERT_EQ(res.size(), 4u) << res.dump();
  EXPECT_EQ(res[0]["mime"], "text/plain");
  EXPECT_EQ(res[0]["sourceUrl"], "https://s.test/a");
  EXPECT_EQ(res[0]["sha256"], sha256_hex(bytes));
  EXPECT_EQ(res[0]["md5"], md5_hex(bytes));
  EXPECT_EQ(res[0]["size"], bytes.size());
  EXPECT_TRUE(res[0]["width"].is_null());
  EXPECT_EQ(res[1]["width"], 3);  // from the picture's own header
  EXPECT_EQ(res[1]["height"], 4);
  EXPECT_EQ(res[2]["width"], 7);  // not a picture's bytes: the export's values, each on its own
  // "+7" is read as a number but "0x10" is not, and the bad height does not take the good width
  // with it.
  EXPECT_TRUE(res[2]["height"].is_null());
  EXPECT_EQ(res[3]["mime"], "application/octet-stream");
  EXPECT_TRUE(res[3]["name"].is_null());
  // The export gave a width of 5, but sizes from the export count only for picture types, and this
  // resource has fallen back to a general type. The PDF of the second note below loses its width
  // the same way.
  EXPECT_TRUE(res[3]["width"].is_null());
  ASSERT_EQ(batch["notes"][0]["warnings"].size(), 1u);
  // A search with rfind from position 0 tests for a prefix, which leaves the detail inside the
  // brackets open.
  EXPECT_EQ(batch["notes"][0]["warnings"][0].get<std::string>().rfind("attachment nopad.png: unreadable base64 (", 0), 0u)
      << batch["notes"][0]["warnings"];
  EXPECT_TRUE(batch["notes"][1]["resources"][0]["width"].is_null());
  // The same bytes are stored once; no temporary file is left.
  const std::string sha = sha256_hex(bytes);
  const std::string png_sha = sha256_hex(png);
  // The text is attached four times over two notes and under several types, yet gives one file,
  // because the name comes from the content alone.
  EXPECT_EQ(blob_files(vault),
            (std::set<std::string>{sha.substr(0, 2) + "/" + sha, png_sha.substr(0, 2) + "/" + png_sha}));
}

// A stored attachment is named on the device before its note is answered: its own folder is
// flushed, and a shard folder made for it is flushed into blobs/ (once, by its first attachment).
TEST(EnexReader, AStoredAttachmentsNewShardIsFlushedIntoTheStore) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  // The expected sets below need the first and second digests to begin with different pairs of hex
  // digits. If these texts are changed so that both fall into one shard, the second note no longer
  // creates a folder.
  std::string first = "first attachment", second = "second attachment";
  std::string third;  // other bytes in the second one's shard
  // Numbers are appended until the first two hex digits agree with those of the second attachment,
  // which takes about 256 tries on average. The empty check makes the loop run at least once.
  for (int n = 0; third.empty() || sha256_hex(third).substr(0, 2) != sha256_hex(second).substr(0, 2); ++n) {
    third = second + std::to_string(n);
  }
  {
    EnexWriter writer(dir / "res.enex");
    for (std::string* bytes : {&first, &second, &third}) writer.note({.title = "n", .resources = {{.bytes = *bytes}}});
    writer.finish();
  }
  // The blobs folder exists beforehand, so the shard folders are the only new ones below it.
  fs::create_directories(vault / "blobs");
  auto session = open_session(dir / "res.enex");
  // A multiset keeps repeats, so a folder flushed twice within one batch would make the comparison
  // fail.
  std::multiset<fs::path> flushed;  // the observer runs on the flushing threads
  std::mutex flushed_mutex;
  set_folder_flush_observer_for_testing([&](const fs::path& folder) {
    std::lock_guard lock(flushed_mutex);
    flushed.insert(folder);
  });
  std::vector<std::multiset<fs::path>> per_note;
  for (int i = 0; i < 3; ++i) {
    // The set is cleared and copied without the lock, which relies on the flushes of a batch
    // having ended when next_batch returns.
    flushed.clear();
    Json batch = batch_of(*session, vault, 1);
    per_note.push_back(flushed);
  }
  // In one batch, each folder once.
  const fs::path other = dir / "other";
  fs::create_directories(other / "blobs");
  flushed.clear();
  Json batch = batch_of(*open_session(dir / "res.enex"), other, 3);
  EXPECT_EQ(batch["notes"].size(), 3u);
  // The observer holds references to the local set and mutex, so it must be removed before they go
  // out of scope.
  set_folder_flush_observer_for_testing(nullptr);
  auto shard = [&](const fs::path& in, const std::string& bytes) { return in / "blobs" / sha256_hex(bytes).substr(0, 2); };
  // The third note finds its shard already there, so only the shard is flushed and not blobs/
  // again.
  EXPECT_EQ(per_note, (std::vector<std::multiset<fs::path>>{{shard(vault, first), vault / "blobs"},
                                                            {shard(vault, second), vault / "blobs"},
                                                            {shard(vault, third)}}));
  // Three notes share two shards. The second shard and blobs/ would each appear twice if flushes
  // were done per attachment instead of per batch.
  EXPECT_EQ(flushed, (std::multiset<fs::path>{shard(other, first), shard(other, second), other / "blobs"}));
}

// The base64 rules, on one resource each: white space anywhere, padding only last, whole groups.
TEST(EnexReader, Base64IsDecodedWhileRead) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  struct Case {
    std::string data;
    std::optional<std::string> bytes;  // nothing: the unreadable-base64 warning
  };
  // "aB==" holds the bits 011010 and 000001: the first eight make "h", and the remaining 0001 are
  // ignored. "aA==aA==" fails because groups follow the padding, and "aGk" because it has three
  // characters. Empty data is valid and gives a resource of size 0.
  const std::vector<Case> cases = {
      {"aGVs\nbG8=", "hello"},
      {" a G V s b G 8 g \t\f\r\n", "hello "},
      {"aGk=", "hi"},
      {"aA==", "h"},
      {"aGVsbG8", std::nullopt},
      {"aGk", std::nullopt},
      {"a===", std::nullopt},
      {"aA=", std::nullopt},
      {"aA==aA==", std::nullopt},
      {"aGk=\n=", std::nullopt},
      {"aGk*", std::nullopt},
      {"aB==", "h"},  // leftover bits are not checked
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    testing::write_bytes(dir / "b.enex", "<note><resource><data>" + c.data + "</data><mime>x/y</mime></resource></note>");
    auto session = open_session(dir / "b.enex");
    Json note = batch_of(*session, vault, 1)["notes"][0];
    if (c.bytes) {
      ASSERT_EQ(note["resources"].size(), 1u) << note.dump();
      EXPECT_EQ(note["resources"][0]["sha256"], sha256_hex(*c.bytes));
      EXPECT_EQ(note["resources"][0]["size"], c.bytes->size());
    } else {
      EXPECT_EQ(note["resources"].size(), 0u);
      ASSERT_EQ(note["warnings"].size(), 1u);
      // The resource has no file name, so the warning names it by its type.
      EXPECT_EQ(note["warnings"][0].get<std::string>().rfind("attachment x/y: unreadable base64 (", 0), 0u);
    }
  }
  // All cases share one vault, so this also covers the temporary files of the refused ones.
  for (const auto& name : blob_files(vault)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// The limit handed to the reader: exactly the limit is stored, one byte more fails the batch with
// the size text and leaves no file; the next batch goes on with the next note.
TEST(EnexReader, AttachmentLimitIsCheckedWhileDecoding) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  // 3000 bytes are 4000 base64 characters, far above the text limit of 1000. The first note must
  // pass all the same, so attachment data does not count as kept text.
  const EnexLimits limits{.attachment = 3000, .text = 1000};
  const std::string at_limit = testing::enex_filler_bytes(3000);
  {
    EnexWriter writer(dir / "limit.enex");
    writer.note({.title = "fits", .resources = {{.bytes = at_limit, .mime = "x/y"}}});
    // The small second resource shows that the rest of a failed note is passed over: its blob must
    // not appear either.
    writer.note({.title = "too big", .resources = {{.filler_size = 3001, .mime = "x/y"}, {.bytes = "z", .mime = "a/b"}}});
    writer.note({.title = "after"});
    writer.finish();
  }
  auto session = open_session(dir / "limit.enex");
  Json fits = batch_of(*session, vault, 1, limits);
  ASSERT_EQ(fits["notes"][0]["resources"].size(), 1u);
  EXPECT_EQ(fits["notes"][0]["resources"][0]["size"], 3000);
  const auto before = blob_files(vault);
  EXPECT_EQ(before.size(), 1u);
  // The size is given in megabytes, so 3001 bytes read as 0. The text names 200 MB although the
  // limit passed in here is 3000 bytes.
  EXPECT_EQ(batch_error(*session, vault, 5, limits), "File is 0 MB, the limit for one attachment is 200 MB");
  EXPECT_EQ(blob_files(vault), before);
  Json after = batch_of(*session, vault, 5, limits);
  ASSERT_EQ(after["notes"].size(), 1u) << after.dump();
  EXPECT_EQ(after["notes"][0]["title"], "after");
  EXPECT_EQ(blob_files(vault), before);
}

TEST(EnexReader, TemporaryFilesGoWithTheirResource) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  // Two data elements: the second replaces the first. A child tag in data starts it afresh.
  testing::write_bytes(dir / "two.enex",
                       "<note><resource><data>b25l</data><data>dHdv</data><mime>x/y</mime></resource>"
                       "<resource><data>b25l<x>junk</x>dGhyZWU=</data><mime>x/y</mime></resource>"
                       "<resource><data>Zm91cg==</x></resource></note>");
  auto session = open_session(dir / "two.enex");
  Json note = batch_of(*session, vault, 1)["notes"][0];
  ASSERT_EQ(note["resources"].size(), 3u) << note.dump();
  // The data decodes to "one", "two", "three" and "four". "one" must not survive in either of the
  // first two resources. The third has its data closed by a misnamed tag, which still ends the
  // element and keeps the bytes.
  EXPECT_EQ(note["resources"][0]["sha256"], sha256_hex("two"));
  EXPECT_EQ(note["resources"][1]["sha256"], sha256_hex("three"));
  EXPECT_EQ(note["resources"][2]["sha256"], sha256_hex("four"));
  EXPECT_EQ(blob_files(vault).size(), 3u);

  // A resource left unfinished (its closing tag misnamed) and dropped by the next one, and a file
  // cut inside a data element, leave nothing behind.
  TempDir dir2;
  const fs::path vault2 = dir2 / "vault";
  testing::write_bytes(dir2 / "cut.enex",
                       "<en-export><note><resource><data>b25l</data></x><resource><data>dHdv</data></resource></note>"
                       "<note><resource><data>" + std::string(100000, 'A'));
  auto cut = open_session(dir2 / "cut.enex");
  Json batch = batch_of(*cut, vault2, 5);
  // A file that ends inside a note is no error: the unfinished note is dropped and the batch
  // reports the end with the complete one.
  EXPECT_EQ(batch["done"], true);
  ASSERT_EQ(batch["notes"].size(), 1u);
  ASSERT_EQ(batch["notes"][0]["resources"].size(), 1u);
  const std::string two = sha256_hex("two");
  // The session is still open at this point, so the temporary files must already have gone when
  // the batch was answered, not when the session is destroyed.
  EXPECT_EQ(blob_files(vault2), std::set<std::string>{two.substr(0, 2) + "/" + two});
}

// An attachment's temporary file is named like the vault's other temporary files, so the sweep at a
// vault's opening removes one that a crash left in blobs/.
TEST(EnexReader, TemporaryAttachmentFilesAreLeftoversOfTheSweep) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  // The sink is kept alive and unfinished, so its temporary file is still on disk and can play the
  // one left by a crash.
  auto sink = std::make_unique<AttachmentSink>(vault, 100);
  sink->write("aGVsbG8=");
  std::vector<fs::path> temps;
  for (const auto& entry : fs::directory_iterator(vault / "blobs")) temps.push_back(entry.path());
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(is_temp_file_name(temps[0].filename().string())) << temps[0];
  // The sweep goes by age. Moving its clock one minute past the age limit makes the file just
  // written old enough, and the result counts what was removed.
  EXPECT_EQ(sweep_vault_leftovers(vault, SystemClock::instance().now_ms() + kLeftoverAgeMs + 60000), 1u);
  EXPECT_FALSE(fs::exists(temps[0]));
}

TEST(EnexReader, ErrorsAndWhatFollowsThem) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  // An error of form: the batch fails, the next one reads on after the rest of that note.
  testing::write_bytes(dir / "amp.enex", "<en-export><note><title>A & B</title></note><note><title>Next</title></note></en-export>");
  auto amp = open_session(dir / "amp.enex");
  // Positions count from 0: <en-export>, <note> and <title> take 11, 6 and 7 bytes, then "A" and
  // the blank stand at 24 and 25, and the "&" at 26.
  EXPECT_EQ(batch_error(*amp, vault, 5), "ENEX, byte 26: \"&\" begins no reference");
  Json next = batch_of(*amp, vault, 5);
  ASSERT_EQ(next["notes"].size(), 1u);
  EXPECT_EQ(next["notes"][0]["title"], "Next");
  EXPECT_EQ(next["done"], true);

  // A syntax error: only the end follows.
  testing::write_bytes(dir / "syntax.enex", "<note><title>x</title></note><note>< y</note><note><title>z</title></note>");
  auto syntax = open_session(dir / "syntax.enex");
  // The first note takes 29 bytes and the next <note> six, so the bad "<" is at 35. The first note
  // was read in the failed batch and is not handed out by the next one.
  EXPECT_EQ(batch_error(*syntax, vault, 5), "ENEX, byte 35: \"<\" begins no tag");
  EXPECT_EQ(batch_of(*syntax, vault, 5)["notes"].size(), 0u);

  // Kept text past its limit fails the batch; the reader goes on after it.
  testing::write_bytes(dir / "long.enex", "<note><title>" + std::string(1500, 't') +
                                              "</title><recognition>" + std::string(5000, 'r') +
                                              "</recognition></note><note><title>ok</title></note>");
  auto long_text = open_session(dir / "long.enex");
  // The position is where the title's text ends: 13 bytes of tags and 1500 letters. The
  // recognition text is over the limit too, but it belongs to the failed note and causes no second
  // error.
  EXPECT_EQ(batch_error(*long_text, vault, 5, {.text = 1000}), "ENEX, byte 1513: title is larger than 200 MB");
  Json rest = batch_of(*long_text, vault, 5, {.text = 1000});
  ASSERT_EQ(rest["notes"].size(), 1u);
  EXPECT_EQ(rest["notes"][0]["title"], "ok");

  // Not XML at all: no notes, the end.
  testing::write_bytes(dir / "plain.enex", "just some words\n");
  auto plain = open_session(dir / "plain.enex");
  EXPECT_EQ(batch_of(*plain, vault, 5), Json({{"notes", Json::array()}, {"done", true}, {"pos", 16}, {"total", 16}}));
}

// A document type that names a local listener and an external entity: nothing is fetched and the
// reference stays as written.
TEST(EnexReader, DocumentTypesFetchNothing) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one, and getsockname reads it back for the
  // address below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  TempDir dir;
  const fs::path vault = dir / "vault";
  {
    // The document type offers three things to fetch: an external subset, a general entity that
    // the note refers to, and a parameter entity used on the spot.
    EnexWriter writer(dir / "xxe.enex", {.doctype = "<!DOCTYPE en-export SYSTEM \"" + url + "export.dtd\" [\n"
                                                    "<!ENTITY xxe SYSTEM \"" + url + "entity\">\n<!ENTITY % p SYSTEM \"" +
                                                    url + "p\"> %p; ]>"});
    writer.note({.title_xml = "&xxe;", .content = testing::enml_document("&xxe;")});
    writer.finish();
  }
  auto session = open_session(dir / "xxe.enex");
  Json batch = batch_of(*session, vault, 5);
  ASSERT_EQ(batch["notes"].size(), 1u);
  EXPECT_EQ(batch["notes"][0]["title"], "&xxe;");
  // The system completes a connection to a listening socket without an accept, so one made during
  // the batch would already be waiting. A zero timeout is therefore enough, and a result of 0
  // means none came.
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "a connection reached the listener";
  ::close(listener);
}

TEST(EnexReader, DeclaredEncodingFromTheHead) {
  // Names are matched without regard to case or blanks and come back in one standard spelling, so
  // cp1251 gives windows-1251. A missing closing quote is tolerated, but a declaration without its
  // "?>" is not. UTF-8 and unknown names give nothing, as does an encoding attribute on another
  // element. The two bytes before the last declaration are skipped.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>", "windows-1251"},
      {"<?XML VERSION='1.0' ENCODING='WINDOWS-1251'?>", "windows-1251"},
      {"<?xml encoding=  \" cp1251 \" ?>", "windows-1251"},
      {"<?xml encoding='shift_jis?>", "Shift_JIS"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", std::nullopt},
      {"<?xml version=\"1.0\" encoding=\"no-such\"?>", std::nullopt},
      {"<?xml version=\"1.0\" encoding=   ?>", std::nullopt},
      {"<?xml version=\"1.0\"?>", std::nullopt},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"", std::nullopt},
      {"<note encoding=\"windows-1251\"/>", std::nullopt},
      {"", std::nullopt},
      {"\xFF\xFE<?xml encoding=\"koi8-r\"?>", "KOI8-R"},
  };
  for (const auto& [head, expected] : cases) EXPECT_EQ(declared_enex_encoding(head), expected) << head;
}

TEST(EnexReader, OtherEncodingsAndMarks) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  for (EnexWriterOptions options : {EnexWriterOptions{.encoding = "Shift_JIS"},
                                    EnexWriterOptions{.encoding = "gb18030"},
                                    EnexWriterOptions{.encoding = "utf-8", .byte_order_mark = true},
                                    EnexWriterOptions{.declaration = false}}) {
    SCOPED_TRACE(options.encoding.value_or("none"));
    {
      EnexWriter writer(dir / "e.enex", options);
      // Each title is over 40000 bytes long, so the text must still be converted rightly deep into
      // the file. The third note, checked below, begins after more than 80000 bytes.
      for (int i = 0; i < 3; ++i) writer.note({.title = "日本語 中文 " + std::to_string(i) + std::string(40000, 'x')});
      writer.finish();
    }
    auto session = open_session(dir / "e.enex");
    Json batch = batch_of(*session, vault, 10);
    ASSERT_EQ(batch["notes"].size(), 3u);
    EXPECT_EQ(batch["notes"][2]["title"], "日本語 中文 2" + std::string(40000, 'x'));
    // The position counts bytes of the file, not of the converted text, so the two agree at the
    // end in each encoding.
    EXPECT_EQ(batch["pos"], batch["total"]);
  }
}

}  // namespace
}  // namespace orvik
