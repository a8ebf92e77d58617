// Pictures of a page downloaded as data: addresses, against a local server.
#include "capture/image_download.hpp"

#include <gtest/gtest.h>

#include "capture/local_server.hpp"
#include "util/base64.hpp"

namespace orvik {
namespace {

using testing::LocalServer;

// Serves pictures and refusals from a local HTTP server and checks what the downloader makes of
// them. fetch_image takes one address and returns the picture with its type or an error text;
// download_capture_images walks a list and counts in failed what it could not or would not fetch.
// Each test registers its routes before start(), and the server's request counters show which
// addresses were never asked for. The picture is a PNG signature followed by plain text, enough to
// be recognised by its first bytes.
const std::string kImageDownloadPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

// A body of `size` bytes handed out in pieces, with or without its length declared.
void serve_bytes(httplib::Server& server, const std::string& path, size_t size, bool declared,
                 std::atomic<size_t>* sent = nullptr) {
  // The handlers copy what they use, as they run long after serve_bytes has returned. sent is
  // copied as a pointer, so the counter belongs to the caller.
  server.Get(path, [=](const httplib::Request&, httplib::Response& res) {
    auto piece = [=](size_t offset, httplib::DataSink& sink) {
      // At most 64 KiB at a time, with the last piece shorter: 9000000 bytes make 137 full pieces
      // and one of 21568.
      std::string chunk(std::min<size_t>(64 << 10, size - offset), 'x');
      // The first piece starts with the PNG bytes so that the body passes as a picture. Both
      // lengths are limited, so a body shorter than the picture keeps its size.
      if (offset == 0) chunk.replace(0, std::min(chunk.size(), kImageDownloadPng.size()), kImageDownloadPng.substr(0, chunk.size()));
      if (sent) *sent += chunk.size();
      return sink.write(chunk.data(), chunk.size());
    };
    if (declared) {
      res.set_content_provider(size, "image/png", [=](size_t offset, size_t, httplib::DataSink& sink) {
        return piece(offset, sink);
      });
    } else {
      // Without a declared length the position is kept here, in shared storage, because it has to
      // survive from one call of the provider to the next.
      auto offset = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("image/png", [=](size_t, httplib::DataSink& sink) {
        // Reaching the size ends the body through done(); the client learns the length no earlier.
        if (*offset >= size) {
          sink.done();
          return true;
        }
        // Sends from the old position, which then moves on by the same piece length that piece()
        // computes.
        bool ok = piece(*offset, sink);
        *offset += std::min<size_t>(64 << 10, size - *offset);
        return ok;
      });
    }
  });
}

TEST(ImageDownload, OnePictureIsCheckedBeforeAndAfterItsBody) {
  LocalServer server;
  auto& r = server.routes();
  // A vague type is accepted when the bytes themselves are a PNG, and the type then comes from the
  // content.
  r.Get("/octet.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kImageDownloadPng, "application/octet-stream");
  });
  r.Get("/octet.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain words", "Application/Octet-Stream; x=y");
  });
  r.Get("/typed", [](const httplib::Request&, httplib::Response& res) { res.set_content("GIF89a", "IMAGE/GIF"); });
  r.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
  r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  r.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  std::atomic<size_t> sent_declared = 0;
  // The same size is served both ways: one can be refused from its header, the other while the
  // body is being read.
  serve_bytes(r, "/declared", 9000000, true, &sent_declared);
  serve_bytes(r, "/undeclared", 9000000, false);
  // A body of exactly the limit is still accepted.
  serve_bytes(r, "/exact", kCaptureImageMaxBytes, false);
  std::string referer;
  r.Get("/referer", [&](const httplib::Request& req, httplib::Response& res) {
    referer = req.get_header_value("Referer") + "|" + req.get_header_value("Accept") + "|" +
              req.get_header_value("User-Agent");
    res.set_content(kImageDownloadPng, "image/png");
  });
  server.start();

  HttpClient client;
  struct Case {
    std::string url;
    std::expected<std::string, std::string> mime;  // the type, or the error
  };
  // Types are compared and returned in lower case without parameters. The undeclared body is given
  // up at 8388609 bytes, one past 8 MiB, and not read to its full 9000000. The last two addresses
  // are refused for not being http or https.
  const Case cases[] = {
      {server.url("/octet.png"), "image/png"},
      {server.url("/octet.txt"), std::unexpected("не картинка: application/octet-stream")},
      {server.url("/typed"), "image/gif"},
      {server.url("/empty"), std::unexpected("0 байт")},
      {server.url("/missing"), std::unexpected("HTTP 404")},
      {server.url("/declared"), std::unexpected("больше лимита")},
      {server.url("/undeclared"), std::unexpected("8388609 байт")},
      {server.url("/exact"), "image/png"},
      {"data:image/png;base64,AAAA", std::unexpected("не http(s)")},
      {"/relative.png", std::unexpected("не http(s)")},
  };
  for (const auto& c : cases) {
    auto fetched = fetch_image(client, c.url, std::nullopt);
    if (c.mime) {
      ASSERT_TRUE(fetched) << c.url << ": " << fetched.error();
      EXPECT_EQ(fetched->mime, *c.mime) << c.url;
    } else {
      // A picture that should have been refused shows up as "accepted" in the failure message.
      EXPECT_EQ(fetched ? std::string("accepted") : fetched.error(), c.mime.error()) << c.url;
    }
  }
  // The declared length refused the picture before its body: at most what was already in flight.
  EXPECT_LT(sent_declared.load(), 9000000u);

  // A redirect to a file: address is not followed.
  auto to_file = fetch_image(client, server.url("/to-file"), std::nullopt);
  ASSERT_FALSE(to_file);
  // "root:" is how the password file usually starts, so the error text must not contain any of it.
  EXPECT_EQ(to_file.error().find("root:"), std::string::npos);

  // The page address given here is sent as the Referer.
  ASSERT_TRUE(fetch_image(client, server.url("/referer"), "https://page.test/a"));
  EXPECT_EQ(referer, "https://page.test/a|" + std::string("image/avif,image/webp,image/png,image/jpeg,image/gif,"
                                                          "image/*;q=0.8,*/*;q=0.5|") +
                         std::string(kCaptureUserAgent));
}

TEST(ImageDownload, OnlyTheFirstHundredAndFiftyAreTried) {
  LocalServer server;
  server.routes().Get(R"(/p/(\d+)\.png)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kImageDownloadPng, "image/png");
  });
  server.start();
  std::vector<std::string> urls;
  // One address more than the limit of 150. The last is counted as failed without a request being
  // made.
  for (int i = 0; i < 151; ++i) urls.push_back(server.url("/p/" + std::to_string(i) + ".png"));
  CaptureImages got = download_capture_images(urls, std::nullopt);
  EXPECT_EQ(got.images.size(), 150u);
  EXPECT_EQ(got.failed, 1u);
  EXPECT_EQ(server.all_requests(), 150);
  EXPECT_EQ(server.requests("/p/150.png"), 0);
  // In address order, each with its standard base64 data: address.
  for (size_t i = 0; i < got.images.size(); ++i) {
    EXPECT_EQ(got.images[i].url, urls[i]);
    EXPECT_EQ(got.images[i].data_uri, "data:image/png;base64," + base64_encode(kImageDownloadPng));
  }
}

TEST(ImageDownload, AllPicturesTogetherStayWithinFortyEightMegabytes) {
  LocalServer server;
  // Seven pictures of 8 MiB make 56 MiB. Six fill the 48 MiB exactly and are kept, and the seventh
  // is counted as failed without being requested.
  for (int i = 0; i < 7; ++i) serve_bytes(server.routes(), "/big/" + std::to_string(i), kCaptureImageMaxBytes, true);
  server.routes().Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.start();
  std::vector<std::string> urls;
  for (int i = 0; i < 7; ++i) urls.push_back(server.url("/big/" + std::to_string(i)));
  CaptureImages got = download_capture_images(urls, std::nullopt);
  EXPECT_EQ(got.images.size(), 6u);
  EXPECT_EQ(got.failed, 1u);
  EXPECT_EQ(server.all_requests(), 6);
  EXPECT_EQ(server.requests("/big/6"), 0);

  // A failure is counted and the rest still arrive.
  CaptureImages mixed = download_capture_images({server.url("/broken"), server.url("/big/0")}, std::nullopt);
  EXPECT_EQ(mixed.images.size(), 1u);
  EXPECT_EQ(mixed.failed, 1u);
}

}  // namespace
}  // namespace orvik
