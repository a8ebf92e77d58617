// Saving a capture against a real vault: the record written to the clipper inbox, the note the
// clipper makes of it (the converter page played by the test, answering the HTML it was handed as
// one paragraph), pictures from a local server, the queue while no vault is open, and the two pure
// helpers, identity keys and automatic titles.
#include "capture/capture_save.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "capture/capture_log.hpp"
#include "capture/local_server.hpp"
#include "clipper/clipper_state.hpp"
#include "clipper/converter.hpp"
#include "clipper/inbox.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using testing::TempDir;

// Runs save_capture on a fake app and checks its JSON answer, the inbox files, the clipper's
// history and the capture log. With the vault open, a save passes through the converter event,
// which the fixture answers itself, and ends as a note; with vault_open false it stops as a record
// file in the inbox, which CaptureRecord reads back key by key. The flag may change in the middle
// of a test, and a queued record then goes on through process_clipper_inbox. The identity and
// title tests need no fixture, only a capture's JSON.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

class CaptureSave : public ::testing::Test {
 protected:
  CaptureSave() {
    app = FakeShell().build_fake(AppBuilder{}, AppContext{}).value();
    // vault_open is read at each call, not once at construction, so a test can open or close the
    // vault between two saves. The error text given here comes back as the reason in a queued
    // answer.
    clipper = std::make_shared<ClipperState>(data.path(), [this]() -> std::expected<std::shared_ptr<VaultSession>, std::string> {
      if (!vault_open) return std::unexpected(std::string("no vault is open"));
      return vault.session;
    });
    std::filesystem::create_directories(clipper_inbox_path(data.path()));
    app->state().manage(clipper);
    open_converter_window(*app);
    const Path log_folder = data.path();
    set_capture_log_folder([log_folder](AppHandle&) -> std::optional<Path> { return log_folder; });
    // The converter page: each request is answered at once with the HTML it carried as text.
    app->on_emit([this](const EmittedEvent& e) {
      if (e.event != "clipper-convert") return;
      const std::string html = e.payload.value("html", std::string());
      {
        // The lock ends with this block, before clipper_convert_done hands the answer on, so
        // nothing that call sets off runs under the mutex.
        std::lock_guard lock(mutex);
        converted.push_back(html);
      }
      clipper_convert_done(*clipper, e.payload.at("id").get<uint64_t>(), Json(testing::paragraph_doc(html)),
                           std::nullopt);
    });
  }
  // The log folder hook lives outside the fixture, so it is taken back here; otherwise it would
  // still name this test's temporary folder afterwards.
  ~CaptureSave() override { set_capture_log_folder(nullptr); }

  // Values in fields go before those in the capture. A failed save is recorded as a test failure
  // and gives a null Json, on which a later at() throws.
  Json save(const Json& capture, const Json& fields = Json::object()) {
    auto saved = save_capture(*app, capture, fields);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return saved.value_or(Json());
  }

  // The one record left in the inbox, or the note's text for a saved capture.
  Json note(const Json& answer) {
    auto read = read_note_json(vault.vault(), answer.at("noteId").get<std::string>());
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read.value_or(Json());
  }

  std::vector<std::string> converter_html() {
    std::lock_guard lock(mutex);
    return converted;
  }

  std::vector<std::string> history_lines() {
    std::vector<std::string> out;
    for (const auto& entry : clipper_history(*clipper)) out.push_back(entry.kind + "|" + entry.text);
    return out;
  }

  TempDir data;
  testing::VaultFixture vault;
  bool vault_open = true;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<ClipperState> clipper;
  std::mutex mutex;
  std::vector<std::string> converted;
};

TEST_F(CaptureSave, LinkModeWritesTheEscapedAddressTwice) {
  const Json capture = {{"id", "c1"},     {"application", "Firefox"}, {"url", "https://x.test/?a&b"},
                        {"html", "<p>page</p>"}, {"text", "page"},    {"mode", "full"}};
  // The link mode from the fields beats the capture's own full, so the page's HTML gives way to a
  // link to the address. The typed title loses its outer spaces before it reaches the note.
  const Json answer = save(capture, {{"mode", "link"}, {"title", "  Typed  "}});
  ASSERT_EQ(answer.at("saved"), true) << answer.dump();
  EXPECT_EQ(answer.at("queued"), 0);
  EXPECT_EQ(answer.at("imagesFailed"), 0);
  ASSERT_EQ(converter_html().size(), 1u);
  // The ampersand is escaped in the href and in the visible text alike, while the history below
  // holds the address as it came.
  EXPECT_NE(converter_html()[0].find(R"(<a href="https://x.test/?a&amp;b">https://x.test/?a&amp;b</a>)"),
            std::string::npos)
      << converter_html()[0];
  EXPECT_EQ(note(answer).value("title", ""), "Typed");
  EXPECT_TRUE(list_clipper_inbox(data.path()).empty());
  const std::string id = answer.at("noteId");
  EXPECT_EQ(history_lines(), (std::vector<std::string>{"clip|" + id + " https://x.test/?a&b",
                                                       "capture|Firefox https://x.test/?a&b"}));
  const std::string log = testing::read_bytes(data / "capture.log");
  EXPECT_NE(log.find(" save_begin id=c1 app=Firefox url=https://x.test#"), std::string::npos) << log;
  EXPECT_NE(log.find(" save_end id=c1 app=Firefox url=https://x.test#"), std::string::npos) << log;
  EXPECT_NE(log.find("saved=true queued=0 note=" + id.substr(0, 8)), std::string::npos) << log;
}

// The record a capture makes, held in the inbox while no vault is open, so every key can be read.
class CaptureRecord : public CaptureSave {
 protected:
  CaptureRecord() { vault_open = false; }

  Json record_of(const Json& capture, const Json& fields = Json::object()) {
    // Records of earlier calls go first, or queued would be above 1 and files[0] might be an older
    // record.
    for (const Path& old : list_clipper_inbox(data.path())) std::filesystem::remove(old);
    const Json answer = save(capture, fields);
    EXPECT_EQ(answer, (Json{{"saved", false}, {"reason", "no vault is open"}, {"queued", 1}, {"imagesFailed", 0}}));
    auto files = list_clipper_inbox(data.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return Json();
    const std::string name = files[0].filename().string();
    auto record = read_json_file(files[0]).value();
    // The part after the first hyphen repeats the record's note id: an id starting with 0123abcd
    // gives a name ending in -0123abcd.json.
    EXPECT_EQ(name.substr(name.find('-') + 1), record.at("_noteId").get<std::string>().substr(0, 8) + ".json");
    return record;
  }
};

TEST_F(CaptureRecord, BodiesByMode) {
  struct Case {
    std::string name;
    Json capture;
    Json fields;
    Json body;  // the record's html/text keys
  };
  const Json page = {{"url", "https://x.test/a"}};
  auto with = [&](Json more) {
    Json out = page;
    out.update(more);
    return out;
  };
  // Full mode prefers the HTML and text mode prefers the text, spaces included. Text mode with
  // HTML alone takes the text out of it, and where that is blank, as with a lone picture, falls
  // back to the link. A null mode defers to the capture, and TEXT counts as unknown because case
  // matters. Blank HTML without an address leaves neither key.
  const std::vector<Case> cases = {
      {"full with both", with({{"html", "<b>x</b>"}, {"text", "x"}}), Json::object(), {{"html", "<b>x</b>"}}},
      {"text mode with both", with({{"html", "<b>x</b>"}, {"text", " x "}}), {{"mode", "text"}}, {{"text", " x "}}},
      {"text only", with({{"text", "x"}}), Json::object(), {{"text", "x"}}},
      {"text mode, HTML only", with({{"html", "<p>Hello <b>there</b></p>"}}), {{"mode", "text"}},
       {{"text", "Hello there\n"}}},
      {"text mode, blank HTML text", with({{"html", "<img src=a.png>"}}), {{"mode", "text"}},
       {{"html", R"(<p><a href="https://x.test/a">https://x.test/a</a></p>)"}}},
      {"mode from the capture", with({{"html", "<b>x</b>"}, {"mode", "link"}}), {{"mode", nullptr}},
       {{"html", R"(<p><a href="https://x.test/a">https://x.test/a</a></p>)"}}},
      {"unknown mode is full", with({{"html", "<b>x</b>"}}), {{"mode", "TEXT"}}, {{"html", "<b>x</b>"}}},
      {"quotes and brackets", {{"url", "https://x.test/\"<"}}, Json::object(),
       {{"html", R"(<p><a href="https://x.test/&quot;&lt;">https://x.test/&quot;&lt;</a></p>)"}}},
      {"nothing at all", {{"html", "  "}}, Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = record_of(c.capture, c.fields);
    Json body = Json::object();
    // Only keys the record has are copied, so the comparison also fails when the body that should
    // be left out is there.
    for (const char* key : {"html", "text"}) {
      if (record.contains(key)) body[key] = record[key];
    }
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(CaptureRecord, DocumentWithoutAnAddressAndItsAttachment) {
  const Path pdf = data / "Ü doc.pdf";
  testing::write_bytes(pdf, "%PDF-1.4 body");
  const Json record = record_of({{"filePath", "/Users/a b/Ü.pdf"}, {"isPdf", false}, {"application", ""}},
                                {{"attach", true}});
  // The path is percent-encoded byte by byte: the space becomes %20 and Ü, two bytes in UTF-8,
  // becomes %C3%9C, while the slashes stay. The title keeps the readable file name.
  EXPECT_EQ(record.at("url"), "file:///Users/a%20b/%C3%9C.pdf");
  EXPECT_EQ(record.at("title"), "Ü.pdf");
  EXPECT_EQ(record.at("application"), "ORVIK Archive capture");
  EXPECT_EQ(record.at("kind"), "capture");
  EXPECT_EQ(record.at("notebook"), nullptr);
  EXPECT_EQ(record.at("tags"), nullptr);
  EXPECT_FALSE(record.contains("files"));  // not a PDF
  EXPECT_EQ(record.at("html"), R"(<p><a href="file:///Users/a%20b/%C3%9C.pdf">file:///Users/a%20b/%C3%9C.pdf</a></p>)");

  // Tags from the fields replace the capture's and are not joined to them: b alone remains. A null
  // notebook in the fields leaves the capture's nb in force.
  const Json attached = record_of({{"filePath", pdf.string()}, {"isPdf", true}, {"attach", true},
                                   {"notebook", "nb"}, {"tags", {"a"}}},
                                  {{"tags", {"b"}}, {"notebook", nullptr}});
  EXPECT_EQ(attached.at("files"), (Json::array({Json{{"name", "Ü doc.pdf"},
                                                     {"mime", "application/pdf"},
                                                     {"dataUri", "data:application/pdf;base64," + base64_encode("%PDF-1.4 body")}}})));
  EXPECT_EQ(attached.at("notebook"), "nb");
  EXPECT_EQ(attached.at("tags"), Json::array({"b"}));
  // The user said no.
  EXPECT_FALSE(record_of({{"filePath", pdf.string()}, {"isPdf", true}, {"attach", true}}, {{"attach", false}})
                   .contains("files"));
  const std::string log = testing::read_bytes(data / "capture.log");
  EXPECT_NE(log.find("saved=false queued=1 note=\n"), std::string::npos) << log;
}

TEST_F(CaptureRecord, AreaScreenshotWithoutATitle) {
  const Path shot = data / "area.png";
  testing::write_bytes(shot, kPng);
  const std::time_t before = std::time(nullptr);
  // The picture address must not be fetched for a screenshot: record_of demands imagesFailed 0,
  // and a failed attempt at this address would count. The empty text leaves the title to the
  // clock.
  const Json record = record_of({{"kind", "area"}, {"imagePath", shot.string()}, {"text", ""},
                                 {"imageUrls", {"http://127.0.0.1:1/never.png"}}});
  const std::string title = record.at("title");
  // The minute may turn between the two readings of the clock.
  std::vector<std::string> titles;
  for (std::time_t at : {before, std::time(nullptr)}) {
    std::tm local{};
    localtime_r(&at, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "Screenshot %Y-%m-%d %H.%M", &local);
    titles.emplace_back(stamp);
  }
  EXPECT_TRUE(title == titles[0] || title == titles[1]) << title;
  // The src is an address built from the file's name, and the entry in images carries the same
  // url, which ties the picture to its place; the picture's own name comes from the title instead.
  EXPECT_EQ(record.at("html"), R"(<p><img src="capture:area.png"></p>)");
  EXPECT_EQ(record.at("images"), (Json::array({Json{{"url", "capture:area.png"},
                                                   {"mime", "image/png"},
                                                   {"name", title + ".png"},
                                                   {"dataUri", "data:image/png;base64," + base64_encode(kPng)}}})));
}

TEST_F(CaptureSave, FailuresAreErrorsAndWriteNothing) {
  struct Case {
    std::string name;
    Json capture;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"missing screenshot", {{"kind", "area"}, {"imagePath", (data / "gone.png").string()}},
       "screenshot " + (data / "gone.png").string() + ": "},
      {"missing PDF", {{"filePath", (data / "gone.pdf").string()}, {"isPdf", true}, {"attach", true}},
       "file " + (data / "gone.pdf").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_capture(*app, c.capture, Json::object());
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with(c.error_start)) << saved.error();
  }
  // A file that cannot be read ends the save before anything is queued or entered in the history;
  // the log gets save_error in place of save_end.
  EXPECT_TRUE(list_clipper_inbox(data.path()).empty());
  EXPECT_TRUE(clipper_history(*clipper).empty());
  const std::string log = testing::read_bytes(data / "capture.log");
  EXPECT_NE(log.find(" save_error"), std::string::npos) << log;
  EXPECT_EQ(log.find(" save_end"), std::string::npos) << log;

  // This app has no ClipperState in its managed state, so the save ends with an error and cannot
  // even queue.
  auto bare = FakeShell().build_fake(AppBuilder{}, AppContext{}).value();
  auto no_clipper = save_capture(*bare, Json{{"url", "https://x.test"}}, Json::object());
  ASSERT_FALSE(no_clipper.has_value());
  EXPECT_EQ(no_clipper.error(), "clipper is not running (no token or queue folder)");
}

TEST_F(CaptureSave, QueuedWithoutAVaultThenSavedByTheRetry) {
  vault_open = false;
  const Json answer = save({{"url", "https://x.test/q"}, {"application", "Chromium"}, {"text", "kept"}});
  EXPECT_EQ(answer, (Json{{"saved", false}, {"reason", "no vault is open"}, {"queued", 1}, {"imagesFailed", 0}}));
  EXPECT_EQ(history_lines(), (std::vector<std::string>{"queued|no vault is open", "queued|Chromium https://x.test/q"}));
  vault_open = true;
  EXPECT_EQ(process_clipper_inbox(*app, *clipper), 1u);
  EXPECT_TRUE(list_clipper_inbox(data.path()).empty());
}

TEST_F(CaptureSave, TheSameCaptureTwiceMakesTwoNotes) {
  const Json capture = {{"url", "https://x.test/twice"}, {"text", "same"}, {"id", "same-capture"}};
  const Json first = save(capture);
  const Json second = save(capture);
  ASSERT_EQ(first.at("saved"), true);
  ASSERT_EQ(second.at("saved"), true);
  // Even an equal id and equal content do not merge two saves; each gets a note id of its own.
  EXPECT_NE(first.at("noteId"), second.at("noteId"));
  EXPECT_EQ(note(first).value("title", ""), "same");
  EXPECT_EQ(note(second).value("title", ""), "same");
}

TEST_F(CaptureSave, PicturesOneFailing) {
  testing::LocalServer server;
  std::string referer;
  server.routes().Get("/a.png", [&](const httplib::Request& req, httplib::Response& res) {
    referer = req.get_header_value("Referer");
    res.set_content(kPng, "image/png");
  });
  server.routes().Get("/b.png", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPng, "image/png"); });
  server.routes().Get("/gone.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  vault_open = false;
  // The failing address stands in the middle, which shows that the picture after it is still
  // fetched and that the good ones keep their order.
  const Json capture = {{"url", "https://x.test/pics"},
                        {"application", "Firefox"},
                        {"html", "<p>three</p>"},
                        {"imageUrls", {server.url("/a.png"), server.url("/gone.png"), server.url("/b.png")}}};
  const Json answer = save(capture);
  EXPECT_EQ(answer.at("imagesFailed"), 1);
  EXPECT_EQ(referer, "https://x.test/pics");
  const Json record = read_json_file(list_clipper_inbox(data.path()).at(0)).value();
  ASSERT_EQ(record.at("images").size(), 2u);
  // Unlike the screenshot's entry, a downloaded picture has no name key; comparing the whole
  // object makes sure of it.
  EXPECT_EQ(record.at("images")[0], (Json{{"url", server.url("/a.png")},
                                          {"mime", "image/png"},
                                          {"dataUri", "data:image/png;base64," + base64_encode(kPng)}}));
  EXPECT_EQ(history_lines().back(), "queued|Firefox https://x.test/pics, images not downloaded: 1");

  // Saved, the note holds the pictures.
  vault_open = true;
  const Json saved = save(capture);
  ASSERT_EQ(saved.at("saved"), true) << saved.dump();
  EXPECT_EQ(saved.at("imagesFailed"), 1);
  EXPECT_EQ(history_lines().back(), "capture|Firefox https://x.test/pics, images not downloaded: 1");
}

TEST(CaptureIdentity, KeysByCase) {
  // The hashed bytes are HTML, zero byte, text, zero byte, then the file's hash or signature,
  // empty here: 8 + 1 + 1 + 1 = 11. The length has to be given because a string built from the
  // literal alone would end at the first zero byte.
  const std::string h_content = sha256_hex(std::string("<p>x</p>\0x\0", 11));
  // A selection is hashed without the last separator and the file part, which leaves 10 bytes.
  const std::string h_sel = sha256_hex(std::string("<p>x</p>\0x", 10));
  // The literal is split because \0 followed directly by 10 would be read as the octal escape
  // \010. Two zero bytes and 22 characters of signature make 24.
  const std::string h_sig = sha256_hex(std::string("\0\0" "10:20:0123456789abcdef", 24));
  struct Case {
    std::string name;
    Json capture;
    std::optional<std::string> key;
  };
  // An address without content is its own key. A file needs something that stands for its content:
  // the hash if given, else a signature with sixteen hex digits at its end, in upper or lower
  // case; fifteen are too few. Failing both, the capture's id is used after a tab, and without an
  // id there is no key.
  const std::vector<Case> cases = {
      {"address alone", {{"url", " https://x.test/a "}, {"selection", false}}, "https://x.test/a"},
      {"no address or path", {{"html", "<p>x</p>"}}, std::nullopt},
      {"blank address", {{"url", "  "}, {"text", "x"}}, std::nullopt},
      {"content", {{"url", "https://x.test/a"}, {"html", "<p>x</p>"}, {"text", "x"}}, "https://x.test/a#c:" + h_content},
      {"selection", {{"url", "https://x.test/a"}, {"html", "<p>x</p>"}, {"text", "x"}, {"selection", true}},
       "https://x.test/a#sel:" + h_sel},
      {"file without hash or id", {{"filePath", "/d/f.pdf"}, {"fileSig", "10:20"}}, std::nullopt},
      {"file with id", {{"filePath", "/d/f.pdf"}, {"fileSig", "10:20"}, {"id", " c9 "}}, "/d/f.pdf\t#capture:c9"},
      {"file with full signature", {{"filePath", "/d/f.pdf"}, {"fileSig", "10:20:0123456789abcdef"}},
       "/d/f.pdf#c:" + h_sig},
      {"signature of 15 digits", {{"filePath", "/d/f.pdf"}, {"fileSig", "10:20:0123456789abcde"}, {"id", "c"}},
       "/d/f.pdf\t#capture:c"},
      {"upper-case signature", {{"filePath", "/d/f.pdf"}, {"fileSig", "10:20:0123456789ABCDEF"}},
       "/d/f.pdf#c:" + sha256_hex(std::string("\0\0" "10:20:0123456789ABCDEF", 24))},
      {"file hash wins", {{"filePath", "/d/f.pdf"}, {"fileSha", "abc"}, {"fileSig", "x"}},
       "/d/f.pdf#c:" + sha256_hex(std::string("\0\0abc", 5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture_identity_keys(c.capture), c.key);
  }
}

TEST(CaptureIdentity, AutomaticTitlesByCase) {
  const std::string long_line(130, 'y');
  struct Case {
    std::string name;
    Json capture;
    std::string title;
  };
  // The sources are tried in the order of the rows, and blank ones are passed over; a path of /
  // has no file name. The text line is cut at 120 characters, not bytes: 2 Cyrillic letters and
  // 118 of the 130 y.
  const std::vector<Case> cases = {
      {"tab title", {{"tabTitle", " Tab "}, {"filePath", "/a/b.pdf"}}, "Tab"},
      {"file name", {{"tabTitle", " "}, {"filePath", "/a/b c.pdf"}, {"text", "t"}}, "b c.pdf"},
      {"first text line", {{"filePath", "/"}, {"text", "\n  \n  Line one  \nline two"}}, "Line one"},
      {"text line cut", {{"text", "ЖЖ" + long_line}}, "ЖЖ" + long_line.substr(0, 118)},
      {"window title", {{"text", " "}, {"windowTitle", "Win"}, {"kind", "area"}}, "Win"},
      {"application", {{"application", " Firefox "}, {"kind", "window"}}, "Firefox"},
      {"nothing", Json::object(), "Capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture_auto_title(c.capture), c.title);
  }
  // For an area the time stamp goes before the application, though a window title, as in the row
  // above, goes before the stamp.
  EXPECT_TRUE(capture_auto_title({{"kind", "area"}, {"application", "X"}}).starts_with("Screenshot 2"));
}

}  // namespace
}  // namespace orvik
