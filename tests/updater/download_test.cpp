// Downloads from a local server: the messages in order, lengths, refusals and the size bound.
#include <gtest/gtest.h>

#include "capture/local_server.hpp"
#include "updater/download.hpp"
#include "updater_fixtures.hpp"

namespace orvik::updater {
namespace {

using testing::LocalServer;

// Leaves signature, headers and key unset, which is enough for `download_archive` because it does
// not verify. The version matters in the verification test, where the signed text must name the
// same 3.1.20.
Update update_at(std::string url) {
  Update update;
  update.download_url = std::move(url);
  update.version = Version{3, 1, 20};
  return update;
}

struct Recorded {
  std::vector<OrderedJson> events;
  // The returned function holds a pointer to this object, so the Recorded must stay in place and
  // outlive the download that uses the sink.
  std::function<void(const OrderedJson&)> sink() {
    return [this](const OrderedJson& e) { events.push_back(e); };
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event"].get<std::string>());
    return out;
  }
  // Adds up the chunk lengths alone. How the body is split depends on the transport, so the tests
  // compare this sum with the body size instead of counting messages.
  uint64_t progress_total() const {
    uint64_t sum = 0;
    for (const auto& e : events) {
      if (e["event"] == "Progress") sum += e["data"]["chunkLength"].get<uint64_t>();
    }
    return sum;
  }
};

TEST(UpdaterDownload, MessagesComeInOrderWithAndWithoutALength) {
  // Long enough to need several pieces: the chunked route sends four of 65536 bytes and a last one
  // of 37856.
  const std::string body(300000, 'x');
  LocalServer server;
  std::string accept;
  server.routes().Get("/sized", [&](const httplib::Request& req, httplib::Response& res) {
    accept = req.get_header_value("Accept");
    res.set_content(body, "application/octet-stream");
  });
  server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with the offset reached so far, and the response ends once
    // `done()` is called at the full size. No length is announced this way, which is why
    // `contentLength` is expected to be null for this route.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      sink.write(body.data() + offset, std::min<size_t>(65536, body.size() - offset));
      return true;
    });
  });
  server.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();

  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    Recorded rec;
    auto bytes = download_archive(update_at(server.url(path)), {}, rec.sink());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_EQ(*bytes, body);
    const auto kinds = rec.kinds();
    // At least Started, one Progress and Finished. The exact number of Progress messages is left
    // open because it depends on how the data arrives.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "Started");
    EXPECT_EQ(kinds.back(), "Finished");
    EXPECT_FALSE(rec.events.back().contains("data"));
    for (size_t i = 1; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "Progress");
    EXPECT_EQ(rec.progress_total(), body.size());
    const OrderedJson length = rec.events.front()["data"]["contentLength"];
    if (std::string_view(path) == "/sized") {
      EXPECT_EQ(length, body.size());
    } else {
      EXPECT_TRUE(length.is_null());
    }
  }
  // The chunked handler does not record the header, so this value comes from the `/sized` request.
  EXPECT_EQ(accept, "application/octet-stream");

  Recorded empty;
  auto nothing = download_archive(update_at(server.url("/empty")), {}, empty.sink());
  ASSERT_TRUE(nothing.has_value()) << nothing.error().text;
  EXPECT_EQ(nothing->size(), 0u);
  // Started is tied to the arrival of data, so an empty but successful body reports Finished
  // alone.
  EXPECT_EQ(empty.kinds(), std::vector<std::string>{"Finished"});

  Recorded refused;
  auto missing = download_archive(update_at(server.url("/missing")), {}, refused.sink());
  ASSERT_FALSE(missing.has_value());
  // The backticks belong to the message. The status is judged before any message is sent, so the
  // page receives no Started for a refused download.
  EXPECT_EQ(missing.error().text, "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(refused.events.empty());
}

TEST(UpdaterDownload, AnArchiveOverTheBoundIsRefusedAndNothingKept) {
  LocalServer server;
  // Announces one byte more than 1 GiB; the client must stop before taking it in.
  server.routes().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kMaxArchiveBytes + 1, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               static const std::string block(65536, 'z');
                               // `length` is what remains of the announced size, so the last write
                               // is cut to fit and the body never exceeds what the header
                               // promised.
                               return sink.write(block.data(), std::min<size_t>(block.size(), length));
                             });
  });
  server.routes().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    // Sends 1000-byte blocks until the offset reaches 5000, so the body is 5000 bytes long and its
    // size is not known beforehand.
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      static const std::string block(1000, 'y');
      if (offset >= 5000) {
        sink.done();
        return true;
      }
      return sink.write(block.data(), block.size());
    });
  });
  server.start();

  Recorded huge;
  auto refused = download_archive(update_at(server.url("/huge")), {}, huge.sink());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::HttpClient);
  EXPECT_EQ(refused.error().text, kArchiveTooLargeText);
  // The announced length alone is enough to refuse, before Started is sent.
  EXPECT_TRUE(huge.events.empty());

  // Without a length the bound holds while the body streams (a small bound stands for 1 GiB).
  Recorded streamed;
  auto cut = download_archive(update_at(server.url("/stream")), {}, streamed.sink(), 2500);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text, kArchiveTooLargeText);
  // Two blocks fit under 2500. The third would bring the total to 3000, so it is refused before
  // being reported and the progress stops at 2000.
  EXPECT_EQ(streamed.progress_total(), 2000u);
  // The bound is inclusive: a body of exactly 5000 bytes passes a bound of 5000. The recorder is
  // reused here, as its total has already been checked.
  auto whole = download_archive(update_at(server.url("/stream")), {}, streamed.sink(), 5000);
  EXPECT_TRUE(whole.has_value());
}

TEST(UpdaterDownload, VerificationAndArguments) {
  const auto key = testing::make_test_key();
  const std::string archive = "archive";
  LocalServer server;
  std::vector<std::string> seen;
  server.routes().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.get_header_value("X-Check") + "|" + req.get_header_value("Accept"));
    res.set_content(archive, "application/octet-stream");
  });
  server.start();
  Update update = update_at(server.url("/a"));
  update.config.pubkey = key.pubkey;
  update.headers = {{"X-Check", "from-check"}};
  // The signed text holds fields separated by tabs, and its version has to equal `update.version`,
  // here 3.1.20.
  update.signature = key.sign(archive, true, "timestamp:1\tversion:3.1.20");
  Recorded rec;
  auto good = download_verified(update, {}, rec.sink());
  ASSERT_TRUE(good.has_value()) << good.error().text;
  EXPECT_EQ(*good, archive);

  // This signature matches the archive and the key, but names 3.1.21. The failure therefore comes
  // from the version comparison and not from the signature itself.
  update.signature = key.sign(archive, true, "timestamp:1\tversion:3.1.21");
  Recorded tampered;
  auto bad = download_verified(update, {}, tampered.sink());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::SignedVersionMismatch);
  EXPECT_EQ(tampered.kinds().back(), "Finished");  // sent before the signature is checked

  // Headers given to the download replace the check's; an empty list removes them.
  auto replaced = read_download_args(Json{{"headers", Json::array({Json::array({"Accept", "*/*"})})}}, "download");
  ASSERT_TRUE(replaced.has_value());
  (void)download_archive(update, *replaced, rec.sink());
  auto emptied = read_download_args(Json{{"headers", Json::array()}}, "download");
  ASSERT_TRUE(emptied.has_value());
  (void)download_archive(update, *emptied, rec.sink());
  // Two verified and two plain downloads make four requests. Index 2 is the one with replaced
  // headers: X-Check is gone and the given Accept displaces the default. Index 3 had an empty
  // list: X-Check is gone too, but the default Accept is back.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "from-check|application/octet-stream");
  EXPECT_EQ(seen[2], "|*/*");
  EXPECT_EQ(seen[3], "|application/octet-stream");

  // The arguments are refused while being read, with the same texts as in a check, so a bad header
  // never gets as far as a request.
  auto bad_name = read_download_args(Json{{"headers", Json::array({Json::array({"a b", "x"})})}}, "download");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().text, kInvalidHeaderNameText);
  auto bad_value = read_download_args(Json{{"headers", Json::array({Json::array({"X", "a\rb"})})}}, "download");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_EQ(bad_value.error().text, kInvalidHeaderValueText);
}

}  // namespace
}  // namespace orvik::updater
