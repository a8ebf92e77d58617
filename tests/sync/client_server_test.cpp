// The protocol client against the reference server on 127.0.0.1: storage with compare-and-swap,
// the journal, every failure the server can be made to give, redirects and streamed transfers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "support/temp_dir.hpp"
#include "sync/client.hpp"
#include "tools/sync_server.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik {
namespace {

using testing::FaultSpec;
using testing::SyncServer;
using testing::SyncServerOptions;
using testing::TempDir;

// The first of the two tokens the server accepts. Tests also use it to reach this token's store
// directly through the server object.
constexpr const char* kToken = "tok-1";

SyncServerOptions server_options() {
  SyncServerOptions options;
  options.tokens = {kToken, "tok-2"};
  // A poll with nothing new is held up to this cap, so it is also the time such a poll adds to a
  // test.
  options.hold_cap_ms = 300;
  return options;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty store, a journal
// whose first entry is 1, and no logged requests or armed faults. The tests rely on that when they
// name exact sequence numbers and counts.
class SyncClientTest : public ::testing::Test {
 protected:
  // The start is checked here and not in a constructor because ASSERT returns from its function,
  // which a constructor does not allow. A failed SetUp also keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // The client as the engine builds it, from a URL given with trailing slashes.
  SyncClient client_for(const std::string& token = kToken) { return SyncClient(server.base_url() + "//", token); }

  // Describes a canned answer for requests that match the method and path. Kind and count keep
  // their defaults, under which one armed fault answers one request:
  // PutFailuresAreOutcomesOrErrors arms the next fault without clearing the last.
  FaultSpec fault(std::string method, std::string path, int status, std::string body,
                  std::string type = "application/json") {
    FaultSpec f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    return f;
  }

  SyncServer server{server_options()};
};

// Turns any result into text, so a test can compare the user's message in one line. An unexpected
// success becomes "(success)" and shows up as a plain mismatch, without reading an error that is
// not there.
template <typename T>
std::string client_server_text_of(const std::expected<T, SyncError>& result) {
  return result ? std::string("(success)") : sync_error_text(result.error());
}

// Walks one file through its life. A missing base means the file must be new, a digest means it
// must still have that content. Only real changes enter the journal: the first store is 1, the
// swap to the second content is 2, the deletion is 3. Conflicts and repeated requests add nothing.
TEST_F(SyncClientTest, StoresServesAndSwapsOnlyFromTheBaseItNames) {
  SyncClient client = client_for();
  const std::string one = "first bytes", two = "other bytes";
  const std::string sha1 = sha256_hex(one), sha2 = sha256_hex(two);

  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, one).value(), (PutOutcome{PutOutcome::Kind::Stored, sha1, {}}));
  EXPECT_EQ(client.server_get_file("tags/x.json").value(), one);
  // Other bytes as "new" conflict with what is there; the same bytes are taken without a change.
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, two).value(),
            (PutOutcome{PutOutcome::Kind::Conflict, "", sha1}));
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, one).value().kind, PutOutcome::Kind::Stored);
  // Three uploads have been sent by now, but the conflict and the repeat left no trace, so the
  // page holds one entry.
  auto page = client.changes_page(0).value();
  ASSERT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.changes[0], (Change{1, "tags/x.json", sha1, static_cast<int64_t>(one.size()), false}));
  EXPECT_EQ(page.seq, 1);
  EXPECT_EQ(page.epoch, "0");
  EXPECT_FALSE(page.more);

  EXPECT_EQ(client.put_file("tags/x.json", sha2, two).value(), (PutOutcome{PutOutcome::Kind::Conflict, "", sha1}));
  EXPECT_EQ(client.put_file("tags/x.json", sha1, two).value(), (PutOutcome{PutOutcome::Kind::Stored, sha2, {}}));
  // A base for a file the server does not have: conflict without a current digest.
  EXPECT_EQ(client.put_file("tags/y.json", sha1, one).value(), (PutOutcome{PutOutcome::Kind::Conflict, "", {}}));

  EXPECT_EQ(client.server_delete_file("tags/x.json", sha1).value(),
            (DeleteOutcome{DeleteOutcome::Kind::Conflict, sha2}));
  EXPECT_EQ(client.server_delete_file("tags/x.json", sha2).value().kind, DeleteOutcome::Kind::Deleted);
  // Deleting what is already gone reports Deleted again, so a repeated request is harmless. It
  // adds no journal entry, as the page below shows.
  EXPECT_EQ(client.server_delete_file("tags/x.json", sha2).value().kind, DeleteOutcome::Kind::Deleted);
  // The cursor is exclusive: reading from 1 gives entries 2 and 3, the swap and the deletion.
  page = client.changes_page(1).value();
  ASSERT_EQ(page.changes.size(), 2u);
  EXPECT_TRUE(page.changes[1].is_deletion());
  EXPECT_EQ(page.next, 3);

  // 404 and 400 on GET mean "not on the server".
  EXPECT_EQ(client.server_get_file("tags/x.json").value(), std::nullopt);
  EXPECT_EQ(client.server_get_file("../etc/passwd").value(), std::nullopt);

  // Each token has a store of its own; an unknown token is refused.
  EXPECT_EQ(client_for("tok-2").server_get_file("tags/y.json").value(), std::nullopt);
  EXPECT_EQ(client_server_text_of(client_for("tok-3").changes_page(0)), "the server did not accept the access token");
  EXPECT_EQ(client_server_text_of(client_for("").changes_page(0)), "the server did not accept the access token");
}

// A refused path is an outcome with a text, not an error; value() would throw if the client
// reported it as an error.
TEST_F(SyncClientTest, KeysAndCatalogFilesAreAcceptedOtherPathsRefused) {
  SyncClient client = client_for();
  EXPECT_EQ(client.put_file("keys/vault-key.json", std::nullopt, "k").value().kind, PutOutcome::Kind::Stored);
  EXPECT_EQ(client.put_file("catalog/abcd.json", std::nullopt, "c").value().kind, PutOutcome::Kind::Stored);
  // Capitals in a catalog name, another name under keys/, a history file under notes/ and a
  // leading slash are each refused, and the answer repeats the path as it was sent.
  for (const char* path : {"catalog/AB.json", "keys/other.json", "notes/ab/abcd/history/1.json", "/vault.json"}) {
    auto out = client.put_file(path, std::nullopt, "x").value();
    EXPECT_EQ(out.kind, PutOutcome::Kind::Rejected) << path;
    EXPECT_EQ(out.text, std::string("invalid path: ") + path);
  }
}

// Each row arms one fault, asks for a page once and compares the message. A text that ends in ": "
// is only a prefix, for failures whose detail may vary.
TEST_F(SyncClientTest, StatusTableGivesTheUserTexts) {
  SyncClient client = client_for();
  const std::string long_text(300, 'L');
  struct Case {
    FaultSpec fault;
    std::string text;
  };
  // What becomes of the server's text depends on the status. The 403 loses its "cloud: " prefix,
  // an HTML page gives way to "server answered 500", 300 letters are cut to 200, the 503 drops the
  // query from the address it quotes, and 401 and 507 have fixed texts whatever the body says.
  std::vector<Case> cases = {
      {fault("*", "*", 401, "{}"), "the server did not accept the access token"},
      {fault("*", "*", 403, R"({"error":"cloud: account suspended"})"), "account suspended"},
      {fault("*", "*", 429, R"({"error":"too many requests"})"), "too many requests"},
      {fault("*", "*", 500, "<html><body><h1>Internal Server Error</h1></body></html>", "text/html"),
       "server answered 500"},
      {fault("*", "*", 500, long_text, "text/plain"), std::string(200, 'L')},
      {fault("*", "*", 503, R"({"error":"cloud unreachable: https://cloud.example/dav?user=me&sig=abc timed out"})"),
       "offline: the cloud is out of reach (https://cloud.example/dav timed out)"},
      {fault("*", "*", 507, R"({"error":"no space"})"), "server disk full"},
  };
  // libcurl sends a request once more on a fresh connection when a reused one dies before any
  // answer, so the drop is armed for both.
  FaultSpec drop;
  drop.kind = FaultSpec::Kind::Drop;
  drop.count = 2;
  cases.push_back({drop, "offline: "});
  FaultSpec cut;
  cut.kind = FaultSpec::Kind::CutShort;
  cases.push_back({cut, "offline: answer cut short: "});

  std::vector<std::string> diag_lines;
  // The sink holds a reference to diag_lines, so it has to be taken out again before that vector
  // goes out of scope.
  set_diag_sink([&](std::string_view line, bool) { diag_lines.emplace_back(line); });
  for (const auto& c : cases) {
    server.add_fault(c.fault);
    auto text = client_server_text_of(client.changes_page(0));
    // The length check demands some detail after the prefix, so a bare "offline: " would fail.
    if (c.text.ends_with(": ")) EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
    else EXPECT_EQ(text, c.text) << c.fault.body;    // A drop met by a fresh connection is not sent again; its second arm must not reach the next row.
    server.clear_faults();
  }
  set_diag_sink(nullptr);
  // Of all the rows only the 503 writes a diagnostic line. It keeps the server's wording, but here
  // too the query with its user and signature is gone.
  EXPECT_EQ(diag_lines,
            std::vector<std::string>{"[sync] cloud unreachable: https://cloud.example/dav timed out"});

  // The transfers that read a file say which one.
  FaultSpec cut_file;
  cut_file.kind = FaultSpec::Kind::CutShort;
  cut_file.path = "/v1/file";
  // The file is stored before the fault is armed, because the fault names only a path and no
  // method.
  ASSERT_TRUE(client.put_file("tags/x.json", std::nullopt, std::string(1000, 'x')));
  server.add_fault(cut_file);
  auto cut_get = client.server_get_file("tags/x.json");
  ASSERT_FALSE(cut_get);
  EXPECT_TRUE(client_server_text_of(cut_get).starts_with("offline: download tags/x.json: ")) << client_server_text_of(cut_get);
}

// Conflicts and refusals of this one file come back as outcomes, while a full disk is an error. A
// 409 without a body is still a conflict, only with the current digest unknown. A JSON error is
// shown as it is; plain text gets the status in front, as in "422 nope".
TEST_F(SyncClientTest, PutFailuresAreOutcomesOrErrors) {
  SyncClient client = client_for();
  server.add_fault(fault("PUT", "/v1/file", 409, ""));
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, "a").value(), (PutOutcome{PutOutcome::Kind::Conflict, "", {}}));
  server.add_fault(fault("PUT", "/v1/file", 409, R"({"current":"abc"})"));
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, "a").value().current, "abc");
  server.add_fault(fault("PUT", "/v1/file", 413, R"({"error":"file too large for this plan"})"));
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, "a").value(),
            (PutOutcome{PutOutcome::Kind::Rejected, "file too large for this plan", {}}));
  server.add_fault(fault("PUT", "/v1/file", 422, "nope", "text/plain"));
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, "a").value(),
            (PutOutcome{PutOutcome::Kind::Rejected, "422 nope", {}}));
  server.add_fault(fault("PUT", "/v1/file", 507, ""));
  EXPECT_EQ(client_server_text_of(client.put_file("tags/x.json", std::nullopt, "a")), "server disk full");

  // From here on the server compares a blob's name with the digest of its bytes. The first name
  // below is well formed but belongs to other content, so it is rejected.
  server.set_strict_blob_names(true);
  const std::string bytes = "attachment";
  auto wrong = client.put_file("blobs/ab/ab" + std::string(62, '0'), std::nullopt, bytes).value();
  EXPECT_EQ(wrong.kind, PutOutcome::Kind::Rejected);
  const std::string name = sha256_hex(bytes);
  // A blob's path is made of the first two hex digits of its digest, then the whole digest.
  EXPECT_EQ(client.put_file("blobs/" + name.substr(0, 2) + "/" + name, std::nullopt, bytes).value().kind,
            PutOutcome::Kind::Stored);
}

// Uses a server of its own because the fixture's options are fixed before a test body runs. The
// cap is inclusive: 1024 bytes are stored, 2048 are refused as an outcome.
TEST(SyncClientLimits, TheServerCapsBodies) {
  SyncServerOptions options = server_options();
  options.max_body = 1024;
  SyncServer server(options);
  ASSERT_TRUE(server.start());
  SyncClient client(server.base_url(), kToken);
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, std::string(2048, 'x')).value(),
            (PutOutcome{PutOutcome::Kind::Rejected, "body too large", {}}));
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, std::string(1024, 'x')).value().kind,
            PutOutcome::Kind::Stored);
}

// The counter takes in requests that the server itself answered, whether well or badly: the page
// and the 500 make 2. A dropped connection and a 503 for an unreachable cloud leave it at 2.
TEST_F(SyncClientTest, AnsweredRequestsLeaveOutTransportFailuresAndAnUnreachableCloud) {
  SyncClient client = client_for();
  client.reset_answered();
  ASSERT_TRUE(client.changes_page(0));
  server.add_fault(fault("*", "*", 500, "x", "text/plain"));
  ASSERT_FALSE(client.changes_page(0));
  EXPECT_EQ(client.answered(), 2u);
  FaultSpec drop;
  drop.kind = FaultSpec::Kind::Drop;
  // Two arms cover libcurl's second attempt on a fresh connection. If only one is used up, the
  // clear below keeps the other from catching the 503 request.
  drop.count = 2;
  server.add_fault(drop);
  ASSERT_FALSE(client.changes_page(0));
  server.clear_faults();
  // An unreachable cloud writes a diagnostic line; this sink swallows it to keep the test output
  // quiet.
  set_diag_sink([](std::string_view, bool) {});
  server.add_fault(fault("*", "*", 503, R"({"error":"cloud unreachable"})"));
  EXPECT_EQ(client_server_text_of(client.changes_page(0)), "offline: the cloud is out of reach");
  set_diag_sink(nullptr);
  EXPECT_EQ(client.answered(), 2u);
  client.reset_answered();
  EXPECT_EQ(client.answered(), 0u);
}

// The client is built from a URL ending in two slashes, so an untrimmed base would show both in
// base_url() and in the logged paths.
TEST_F(SyncClientTest, RequestUrlsHaveOneSlashAndTheirQueries) {
  SyncClient client = client_for();
  EXPECT_EQ(client.base_url(), server.base_url());
  ASSERT_TRUE(client.changes_page(7));
  ASSERT_TRUE(client.catalog_page(0));
  ASSERT_TRUE(client.wait_for_change(0, std::string("0")));
  ASSERT_TRUE(client.put_file("notes/ab/ab c/note.json", std::nullopt, "{}"));  // refused, but sent
  auto log = server.request_log();
  // Stops here if a request is missing or was sent twice, since the lines below index the log by
  // position.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/v1/changes");
  EXPECT_EQ(log[0].query, "since=7&limit=500");
  EXPECT_EQ(log[1].query, "since=0&limit=20000");
  EXPECT_EQ(log[2].query, "since=0&timeout=55&epoch=0");
  // Slashes in the path become %2F and a space becomes +. A missing base is spelled base=new,
  // which tells the server that the file must not exist yet.
  EXPECT_EQ(log[3].query, "path=notes%2Fab%2Fab+c%2Fnote.json&base=new");
  for (const auto& entry : log) EXPECT_TRUE(entry.authorization);
  // The counts are kept by method and path without the query.
  EXPECT_EQ(server.counts(), (std::map<std::string, int>{
                                 {"GET /v1/catalog", 1}, {"GET /v1/changes", 1}, {"GET /v1/wait", 1}, {"PUT /v1/file", 1}}));
}

// Both servers run on the same host and accept the same token, so they differ only in their port.
// A refusal by the second one can therefore only mean that the token was not sent along.
TEST_F(SyncClientTest, RedirectsCarryTheTokenOnlyToTheSameOrigin) {
  SyncServer other(server_options());
  ASSERT_TRUE(other.start());
  SyncClient client = client_for();
  ASSERT_TRUE(client.put_file("tags/x.json", std::nullopt, "mine"));
  ASSERT_TRUE(other.file(kToken, "tags/x.json") == std::nullopt);
  // The other server holds a file of the same name. Had the token followed the redirect, the
  // download would return "theirs" instead of a refusal.
  other.seed_file(kToken, "tags/x.json", "theirs");

  // To another port: the request arrives there without Authorization (and is refused).
  FaultSpec away;
  away.kind = FaultSpec::Kind::Redirect;
  away.path = "/v1/file";
  // Only the base address is given here; the other server's log shows that the path and query came
  // along.
  away.location = other.base_url();
  server.add_fault(away);
  EXPECT_EQ(client_server_text_of(client.server_get_file("tags/x.json")), "the server did not accept the access token");
  auto elsewhere = other.request_log();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].path, "/v1/file");
  EXPECT_EQ(elsewhere[0].query, "path=tags%2Fx.json");
  EXPECT_FALSE(elsewhere[0].authorization);

  // The same for an upload, whose body is sent again after the redirect.
  away.method = "PUT";
  server.add_fault(away);
  EXPECT_EQ(client_server_text_of(client.put_file("tags/x.json", std::string(64, 'a'), "changed")),
            "the server did not accept the access token");
  EXPECT_FALSE(other.request_log().back().authorization);
  // The upload reached the other server without a token, so its file must be unchanged.
  EXPECT_EQ(other.file(kToken, "tags/x.json"), "theirs");

  // To the same scheme, host and port: the token goes along.
  FaultSpec home = away;
  // The copy still carries PUT from the upload case, so the method is set back for a download.
  home.method = "GET";
  home.location = server.base_url();
  server.add_fault(home);
  EXPECT_EQ(client.server_get_file("tags/x.json").value(), "mine");
  auto here = server.request_log();
  // The last two entries are the redirected request and its repeat at the same origin. Both must
  // carry the token.
  ASSERT_GE(here.size(), 2u);
  EXPECT_TRUE(here[here.size() - 1].authorization);
  EXPECT_TRUE(here[here.size() - 2].authorization);

  // More than five redirects in a row are not followed.
  FaultSpec loop = home;
  // Five followed redirects take six requests, so ten arms cannot run out before the client gives
  // up. The arms left over are cleared afterwards.
  loop.count = 10;
  server.add_fault(loop);
  auto looped = client.server_get_file("tags/x.json");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, SyncError::Kind::Offline);
  server.clear_faults();
}

// Sends and fetches a file in pieces without holding it as one string in the client's answer. The
// result of a streamed download has three forms: true when the file was found, false when the
// server has none, and an error when the transfer or the sink failed.
TEST_F(SyncClientTest, StreamedTransfersMoveChunksOfAtMost64KiB) {
  TempDir dir;
  // This is 48 times 64 KiB plus 17 bytes, so the content cannot be divided into full chunks and
  // the short end is tested too.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // Gives 0, 16, 32, 49 and so on. Neighbouring bytes differ, so content shifted by a byte would
  // not have the same digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  testing::write_bytes(dir / "big.bin", bytes);
  SyncClient client = client_for();
  const std::string path = "blobs/" + sha256_hex(bytes).substr(0, 2) + "/" + sha256_hex(bytes);
  auto put = client.put_file_from_disk(dir / "big.bin", path, std::nullopt).value();
  EXPECT_EQ(put, (PutOutcome{PutOutcome::Kind::Stored, sha256_hex(bytes), {}}));

  size_t largest = 0, total = 0;
  Sha256Stream digest;
  // Size and digest are gathered chunk by chunk, so the test checks both the 64 KiB bound and that
  // the chunks arrive complete and in order.
  auto found = client.server_get_file_streamed(path, [&](std::string_view chunk) -> std::expected<void, std::string> {
    largest = std::max(largest, chunk.size());
    total += chunk.size();
    digest.update(chunk);
    return {};
  });
  ASSERT_TRUE(found) << client_server_text_of(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(total, bytes.size());
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_EQ(to_hex(digest.finish()), sha256_hex(bytes));

  auto sink_ok = [](std::string_view) -> std::expected<void, std::string> { return {}; };
  EXPECT_EQ(client.server_get_file_streamed("tags/none.json", sink_ok).value(), false);
  // An error returned by the sink becomes a local error with the sink's own text. It must not
  // count as offline, because the network did nothing wrong.
  auto refused = client.server_get_file_streamed(path, [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("disk full");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SyncError::local("disk full"));

  // A trickled body still arrives whole.
  FaultSpec slow;
  slow.kind = FaultSpec::Kind::Slow;
  slow.trickle = true;
  slow.delay_ms = 5;
  slow.path = "/v1/file";
  server.add_fault(slow);
  // The next sink adds to the same variable, so it has to start from zero again.
  total = 0;
  ASSERT_TRUE(client.server_get_file_streamed(path, [&](std::string_view chunk) -> std::expected<void, std::string> {
    total += chunk.size();
    return {};
  }));
  EXPECT_EQ(total, bytes.size());

  // A file that is gone from the disk by the time it is sent is an outcome of its own, not an
  // error.
  EXPECT_EQ(client.put_file_from_disk(dir / "gone.bin", "tags/x.json", std::nullopt).value().kind,
            PutOutcome::Kind::Vanished);
  // A directory can be opened but not read as a file. Whether that ends in an error or another
  // outcome is left open, as long as nothing counts as stored.
  auto unreadable = client.put_file_from_disk(dir.path(), "tags/x.json", std::nullopt);
  EXPECT_TRUE(!unreadable || unreadable->kind != PutOutcome::Kind::Stored);
  const std::string held = "sealed payload";
  // Bytes handed over by pointer are sent in place of the file's content. That is why this upload
  // succeeds although gone.bin does not exist.
  EXPECT_EQ(client.put_file_from_disk(dir / "gone.bin", "tags/h.json", std::nullopt, &held).value().kind,
            PutOutcome::Kind::Stored);
  EXPECT_EQ(server.file(kToken, "tags/h.json"), held);
}

// A probe tells whether a file exists and whether it starts with the T4VE mark, without fetching
// the rest. A file shorter than the mark is found but not sealed.
TEST_F(SyncClientTest, ProbeReadsFiveBytes) {
  // Seeding writes straight into the server's store, so these contents do not depend on the upload
  // path.
  server.seed_file(kToken, "tags/sealed.json", "T4VE" + std::string(100, 'z'));
  server.seed_file(kToken, "tags/plain.json", "{\"a\":1}");
  server.seed_file(kToken, "tags/short.json", "T4V");
  server.seed_file(kToken, "tags/empty.json", "");
  SyncClient client = client_for();
  EXPECT_EQ(client.probe_file("tags/sealed.json").value().sealed, true);
  EXPECT_EQ(client.probe_file("tags/plain.json").value().sealed, false);
  EXPECT_EQ(client.probe_file("tags/short.json").value().sealed, false);
  EXPECT_TRUE(client.probe_file("tags/short.json").value().found);
  // An empty file has no bytes to satisfy the requested range, so the probe reports it like an
  // absent one.
  EXPECT_FALSE(client.probe_file("tags/empty.json").value().found);  // 416
  EXPECT_FALSE(client.probe_file("tags/absent.json").value().found);
}

// A probe asks for a few bytes only, but that limit must not cut an error message: "bad thing
// happened" has 18 characters and arrives whole. A 400 is an error here, although a normal
// download takes it to mean that the file is not on the server.
TEST_F(SyncClientTest, AProbeAnsweredWithAnErrorShowsTheWholeErrorText) {
  SyncClient client = client_for();
  server.seed_file(kToken, "tags/gone.json", "T4VE" + std::string(100, 'z'));
  struct Case {
    FaultSpec fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fault("GET", "/v1/file", 400, R"({"error": "bad thing happened"})"), "bad thing happened"},
      {fault("GET", "/v1/file", 422, "a plain text reason", "text/plain"), "a plain text reason"},
  };
  for (const auto& c : cases) {
    server.add_fault(c.fault);
    EXPECT_EQ(client_server_text_of(client.probe_file("tags/gone.json")), c.text);
  }
  // The server's own error answers are not cut to the range either.
  server.lose_path(kToken, "tags/gone.json");
  EXPECT_EQ(client_server_text_of(client.probe_file("tags/gone.json")), "tags/gone.json is missing in the cloud");
}

// Covers three limits: JSON answers are refused beyond 32 MiB, error bodies are kept up to
// kMaxErrorBodyBytes, and downloads stop at the caller's own limit.
TEST_F(SyncClientTest, AnswersAreBoundedWhateverTheServerSends) {
  SyncClient client = client_for();
  server.seed_file(kToken, "tags/x.json", std::string(1000, 'x'));
  const std::string piece(64 * 1024, 'p');
  auto huge = [&](std::string method, std::string path, int status, size_t mib) {
    FaultSpec f = fault(std::move(method), std::move(path), status, piece);
    // The body is sent in pieces of 64 KiB, 16 to the MiB, so 40 MiB is 640 repeats.
    f.repeat = static_cast<int64_t>(mib * 16);
    return f;
  };
  const std::string too_large = "offline: answer too large: the server sent more than 32 MiB";

  // JSON answers past their limit are refused, not parsed.
  server.add_fault(huge("GET", "/v1/changes", 200, 40));
  EXPECT_EQ(client_server_text_of(client.changes_page(0)), too_large);
  server.add_fault(huge("GET", "/v1/catalog", 200, 40));
  EXPECT_EQ(client_server_text_of(client.catalog_page(0)), too_large);
  server.add_fault(huge("GET", "/v1/missing", 200, 40));
  EXPECT_EQ(client_server_text_of(client.missing_paths()), too_large);

  // An error body is read up to its limit and the start of its text shown.
  server.add_fault(huge("GET", "/v1/changes", 500, 8));
  auto failed = client.changes_page(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  // The error keeps the text up to the body limit. The cut to 200 characters seen in the status
  // table is made later, by sync_error_text.
  EXPECT_EQ(failed.error().text, std::string(kMaxErrorBodyBytes, 'p'));
  // A cut in the middle of a character drops that character, not the whole text.
  FaultSpec split = fault("GET", "/v1/changes", 500, "\xc3\xa9x", "text/plain");
  split.repeat = 2000;  // three bytes each: the limit falls after the first byte of a character
  server.add_fault(split);
  failed = client.changes_page(0);
  ASSERT_FALSE(failed);
  // One byte less than the limit: the first half of the split character is dropped and the text
  // ends with the last complete group.
  EXPECT_EQ(failed.error().text.size(), kMaxErrorBodyBytes - 1);
  EXPECT_TRUE(failed.error().text.ends_with("\xc3\xa9x"));

  // A file longer than the caller allows is cut there and refused; the limit itself passes.
  EXPECT_EQ(client.server_get_file("tags/x.json", 1000).value(), std::string(1000, 'x'));
  EXPECT_EQ(client_server_text_of(client.server_get_file("tags/x.json", 999)),
            "download tags/x.json: the server sent more than 999 bytes");
}

// How far (KiB) the resident memory of a child process running `body` rose above what it had at
// the start (the pages it shares with this test process, whatever earlier tests left there). Its
// address space may grow by 768 MiB at most, so that a fault shows as a failed allocation rather
// than a machine out of memory; -1 when the child failed.
int64_t rise_kib_of_child(const std::function<bool()>& body) {
  // Reads one field of the process's own status, such as "VmRSS:   12345 kB". atoll skips the
  // blanks and stops at the unit, so the result is in KiB, or -1 when the field is not found.
  auto status_kib = [](const char* field) -> int64_t {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t value = -1;
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atoll(line + std::strlen(field));
    std::fclose(f);
    return value;
  };
  // The pipe is the only way the child's number comes back, since memory written after the fork is
  // not shared.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // The server keeps running in the parent and the child reaches it over loopback, so the memory
  // the server needs for a large answer is not counted.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The limit is set relative to the address space inherited from the parent. 768 << 10 is 768
    // MiB in KiB, and the factor 1024 turns the sum into the bytes that setrlimit expects.
    const int64_t size_kib = status_kib("VmSize:");
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(size_kib + (768 << 10)) * 1024;
    ::setrlimit(RLIMIT_AS, &limit);
    // The high-water mark starts again from the resident memory now.
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      // Closing flushes the buffered write, so the mark is reset before the starting value is
      // read.
      std::fclose(refs);
    }
    const int64_t start_kib = status_kib("VmRSS:");
    // Stays -1 when the body returns false or throws, so a failed check cannot pass for a small
    // rise.
    int64_t peak = -1;
    // An allocation refused by the address space limit arrives here as an exception. It has to be
    // caught in the child, which would otherwise unwind into its copy of the test runner; _exit
    // ends it without running the parent's cleanup a second time.
    try {
      if (body()) peak = status_kib("VmHWM:") - start_kib;
    } catch (...) {
    }
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t peak = -1;
  // If the child dies before writing, the read ends short and the result is -1. This needs the
  // parent's own write end closed first, or the read would wait forever.
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(fds[0]);
  // The child is collected so that it does not remain as a zombie. Its exit status is not used,
  // because the pipe already tells success from failure.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak;
}

// Checks that a client does not gather a huge answer in memory before refusing or cutting it. The
// bound of 80 << 10 KiB is 80 MiB, which with about 12 MiB at the start makes 92.
TEST_F(SyncClientTest, A256MiBPageOrErrorBodyKeepsTheDeviceUnder100MiB) {
  const std::string piece(64 * 1024, 'p');
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    FaultSpec f = fault("GET", "/v1/changes", status, piece);
    // 256 MiB at 16 pieces of 64 KiB each, 4096 pieces in all.
    f.repeat = 256 * 16;
    server.add_fault(f);
    // The client is created inside the child, so its buffers count towards the rise.
    const int64_t rise = rise_kib_of_child([&] {
      SyncClient client = client_for();
      auto page = client.changes_page(0);
      // The page has to fail in the way its status calls for: a 200 as offline, because it is too
      // large, and a 500 with its text cut at the limit. Otherwise the child reports -1 and the
      // small rise proves nothing.
      return !page && (status == 200 ? page.error().kind == SyncError::Kind::Offline
                                     : page.error().text.size() == kMaxErrorBodyBytes);
    });
    ASSERT_GE(rise, 0) << "the child failed";
    std::printf("memory a device took for an answer %d of 256 MiB: %lld KiB\n", status, static_cast<long long>(rise));
    // A device process starts at about 12 MiB, so it stays under 100 MiB.
    EXPECT_LT(rise, 80 << 10);
    server.clear_faults();
  }
}

// The journal has two entries here. Losing content does not change that number, which is why the
// polls below use 2 as the end of the journal.
TEST_F(SyncClientTest, LostFilesNewEpochsAndHeldPolls) {
  SyncClient client = client_for();
  ASSERT_TRUE(client.put_file("tags/x.json", std::nullopt, "x"));
  ASSERT_TRUE(client.put_file("tags/y.json", std::nullopt, "y"));
  server.lose_path(kToken, "tags/x.json");
  EXPECT_EQ(client_server_text_of(client.server_get_file("tags/x.json")), "tags/x.json is missing in the cloud");
  auto missing = client.missing_paths().value();
  // Only the lost file is listed, with the digest of the content the server should have, so a
  // device that still holds those bytes can recognise them.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].path, "tags/x.json");
  EXPECT_EQ(missing[0].sha256, sha256_hex("x"));

  // Nothing new: the poll is held up to the server's cap and says so.
  EXPECT_EQ(client.wait_for_change(2, std::string("0")).value(), false);
  // Entry 2 lies after cursor 1, so this poll has something to report.
  EXPECT_EQ(client.wait_for_change(1, std::string("0")).value(), true);

  server.new_epoch(kToken, "e1", false);
  // The cursor is at the end as before, but the epoch it names is no longer the server's. That
  // alone counts as a change, because a cursor has meaning only within its epoch.
  EXPECT_EQ(client.wait_for_change(2, std::string("0")).value(), true);
  auto page = client.changes_page(0).value();
  EXPECT_EQ(page.epoch, "e1");
  EXPECT_EQ(page.seq, 2);
  // With true the store is emptied as well: no journal entries and no files. The call with false
  // above kept both entries.
  server.new_epoch(kToken, "e2", true);
  page = client.changes_page(0).value();
  EXPECT_EQ(page.changes.size(), 0u);
  EXPECT_EQ(client.server_get_file("tags/y.json").value(), std::nullopt);
}

TEST_F(SyncClientTest, JournalPagesOf500OnLoopback) {
  // Starting at 1000 keeps the names equally long. Each seeded file makes one journal entry, one
  // more than a page of 500 can take.
  for (int i = 0; i < 501; ++i) server.seed_file(kToken, "tags/t" + std::to_string(1000 + i) + ".json", "x");
  SyncClient client = client_for();
  auto first = client.changes_page(0).value();
  EXPECT_EQ(first.changes.size(), 500u);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(first.next, 500);
  // The first page's next is the cursor for the second, which holds just entry 501.
  auto second = client.changes_page(*first.next).value();
  EXPECT_EQ(second.changes.size(), 1u);
  EXPECT_FALSE(second.more);
}

// The server builds a row from a note it can read. The sealed note stored beside it gives none, so
// the page has one row.
TEST_F(SyncClientTest, CatalogRowsComeFromPlainNotes) {
  SyncClient client = client_for();
  // The two spaces between "milk" and "and" are deliberate: the snippet is expected with a single
  // one.
  const std::string note =
      R"({"id":"abcd","title":"Shopping","notebook":"nb1","tags":["home"],"created":1,"updated":2,"deletedAt":null,)"
      R"("doc":{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"milk  and bread"}]}]}})";
  ASSERT_TRUE(client.put_file("notes/ab/abcd/note.json", std::nullopt, note));
  ASSERT_TRUE(client.put_file("notes/ab/abce/note.json", std::nullopt, "T4VE sealed"));
  auto page = client.catalog_page(0).value();
  ASSERT_EQ(page.rows.size(), 1u);
  const CatRow& row = page.rows[0];
  EXPECT_EQ(row.id, "abcd");
  EXPECT_EQ(row.title, "Shopping");
  EXPECT_EQ(row.notebook, "nb1");
  EXPECT_EQ(row.tags, std::vector<std::string>{"home"});
  EXPECT_EQ(row.snippet, "milk and bread");
  EXPECT_EQ(row.size_bytes, static_cast<int64_t>(note.size()));
  EXPECT_FALSE(row.removed);
  ASSERT_TRUE(client.server_delete_file("notes/ab/abcd/note.json", sha256_hex(note)));
  // Reading on from the last cursor gives only the deletion. Its row replaces the old one and
  // carries the id and the removed flag, with every other field at its default.
  page = client.catalog_page(*page.next).value();
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0], (CatRow{.id = "abcd", .removed = true}));
}

TEST_F(SyncClientTest, ANoteKeepsOneCatalogRowWhichMovesToTheEndOfTheFeedWhenItChanges) {
  SyncClient client = client_for();
  // The same arguments give the same bytes each time, so a test can work out the base digest again
  // without keeping the stored text.
  auto note = [](const std::string& id, const std::string& title) {
    return Json{{"id", id}, {"title", title}}.dump();
  };
  for (const char* id : {"abca", "abcb", "abcc"})
    ASSERT_TRUE(client.put_file(std::string("notes/ab/") + id + "/note.json", std::nullopt, note(id, "one")));
  // This is the fourth change. The row of abca leaves place 1 and takes place 4, so the feed has
  // three rows while next is 4.
  ASSERT_TRUE(client.put_file("notes/ab/abca/note.json", sha256_hex(note("abca", "one")), note("abca", "two")));
  auto ids_titles = [](const CatalogPage& page) {
    std::vector<std::string> out;
    for (const auto& row : page.rows) out.push_back(row.id + ":" + row.title);
    return out;
  };
  auto whole = client.catalog_page(0).value();
  EXPECT_EQ(ids_titles(whole), (std::vector<std::string>{"abcb:one", "abcc:one", "abca:two"}));
  EXPECT_EQ(whole.next, 4);
  // A feed read from the middle starts after its cursor.
  EXPECT_EQ(ids_titles(client.catalog_page(2).value()), (std::vector<std::string>{"abcc:one", "abca:two"}));
  EXPECT_TRUE(client.catalog_page(4).value().rows.empty());
}

// The catalog is read only once, after eight changes. Each row must show the note as it was at its
// own change, not as the store looks at the time of reading.
TEST_F(SyncClientTest, TheCatalogReadAfterABurstOfChangesShowsEachAsOfItsOwnRequest) {
  SyncClient client = client_for();
  auto note = [](const std::string& id, const std::string& title) {
    return Json{{"id", id}, {"title", title}}.dump();
  };
  auto put = [&](const std::string& path, const std::optional<std::string>& base, const std::string& bytes) {
    // ASSERT returns only from this lambda and not from the test, so the message names the path
    // that failed.
    auto stored = client.put_file(path, base, bytes);
    ASSERT_TRUE(stored && stored->kind == PutOutcome::Kind::Stored) << path;
  };
  const std::string sealed = "T4VE sealed bytes";
  // What each change does to the feed: a readable note moves its row to the end; a sealed or
  // unreadable one leaves the feed as it was; a deletion moves a removed row to the end.
  put("notes/ab/abca/note.json", std::nullopt, note("abca", "one"));                      // row 1
  put("notes/ab/abcb/note.json", std::nullopt, sealed);                                   // nothing
  put("notes/ab/abcc/note.json", std::nullopt, "not json");                               // nothing
  put("notes/ab/abcb/note.json", sha256_hex(sealed), note("abcb", "readable"));           // row 2
  put("notes/ab/abca/note.json", sha256_hex(note("abca", "one")), sealed);                // nothing
  put("notes/ab/abca/extra.json", std::nullopt, "more bytes");                            // nothing
  // The note was unreadable and had no row until now, yet its deletion still adds one.
  ASSERT_TRUE(client.server_delete_file("notes/ab/abcc/note.json", sha256_hex(std::string("not json"))));  // row 3
  put("notes/ab/abcd/note.json", std::nullopt, note("abcd", "last"));                     // row 4

  auto page = client.catalog_page(0).value();
  std::vector<std::string> rows;
  // One line of text per row makes order, title, size and removal comparable in a single step.
  for (const auto& row : page.rows)
    rows.push_back(fmt::format("{}:{}:{}:{}", row.id, row.title, row.size_bytes, row.removed ? "removed" : "kept"));
  // abca keeps the row of its readable version, with the size its folder had then.
  EXPECT_EQ(rows, (std::vector<std::string>{fmt::format("abca:one:{}:kept", note("abca", "one").size()),
                                            fmt::format("abcb:readable:{}:kept", note("abcb", "readable").size()),
                                            "abcc::0:removed",
                                            fmt::format("abcd:last:{}:kept", note("abcd", "last").size())}));
  // Eight changes were sent but only four of them made rows, and the cursor counts the rows.
  EXPECT_EQ(page.next, 4);
  EXPECT_TRUE(client.catalog_page(4).value().rows.empty());
}

}  // namespace
}  // namespace orvik
