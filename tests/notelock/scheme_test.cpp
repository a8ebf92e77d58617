// The notelock scheme: what the web view gets for a name held in memory, owned or not.
#include <gtest/gtest.h>

#include "vault/memory_blobs.hpp"
#include "notelock/notelock_support.hpp"
#include "notelock/scheme.hpp"
#include "notelock/unlock_session.hpp"

namespace orvik {
namespace {

using testing::test_key;

std::string header(const NotelockResponse& r, const std::string& name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

// The one shape expected of each refusal in these tests, whatever its cause: no body and no
// content type, yet still the two headers that a served answer carries.
void expect_not_found(const NotelockResponse& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(r, "Content-Type"), "<none>");
}

class NotelockScheme : public testing::NotelockTest {
 protected:
  // Ownership of names is recorded under these notebook ids. A test that registers another owner
  // has to extend this list for it to be withdrawn here as well.
  void TearDown() override {
    withdraw_blob_owners({"nb1", "nb2"});
    testing::NotelockTest::TearDown();
  }
  // A session is created only when there is none, so a second call adds its notebook beside the
  // first and leaves the session's time of last use as it was.
  void open_notebook(const std::string& id) {
    with_secure_session([&](std::optional<SecureSession>& s) {
      if (!s) s = SecureSession{vault, uptime.now_ms(), {}};
      s->notebooks[id].key = test_key(7);
    });
  }
  bool secure_session_exists() {
    bool exists = false;
    with_secure_session([&](std::optional<SecureSession>& s) { exists = s.has_value(); });
    return exists;
  }
};

// The name is what remains after the scheme, the host and the leading slashes, cut at "?" or "#".
// Percent escapes stay undecoded, so "a%2Fb" is not turned into a path of two parts.
TEST_F(NotelockScheme, PathFormsAndTheName) {
  const struct {
    const char* uri;
    std::string name;
  } cases[] = {
      {"notelock://localhost/", ""},
      {"notelock:", ""},
      {"notelock:/", ""},
      {"notelock://localhost/aaa?x=1#f", "aaa"},
      {"notelock://localhost//aaa", "aaa"},
      {"notelock:aaa", "aaa"},
      {"notelock:///aaa", "aaa"},
      {"notelock://localhost/a%2Fb", "a%2Fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(notelock_request_name(c.uri), c.name) << c.uri;
}

TEST_F(NotelockScheme, ServesEveryPathFormWithTypeAndTheTwoHeaders) {
  // The explicit length of 11 is needed because the literal holds zero bytes; without it the
  // string would end after the first four.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(20, '\x01');
  const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n";
  const std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // The SVG is recognised although an XML declaration stands before its root element, while the
  // PDF gets the generic binary type.
  const struct {
    std::string bytes;
    const char* type;
  } cases[] = {{jpeg, "image/jpeg"}, {pdf, "application/octet-stream"}, {svg, "image/svg+xml"}};
  // Unowned bytes come from opened locked notes, so a note-lock session is live meanwhile.
  cache_note_key(vault, "note-1", test_key(3));
  for (const auto& c : cases) {
    const std::string name = register_memory_blob(c.bytes);
    for (const std::string& uri : {"notelock://localhost/" + name, "notelock://localhost//" + name, "notelock:" + name}) {
      auto r = serve_notelock_request(uri);
      EXPECT_EQ(r.status, 200) << uri;
      EXPECT_EQ(r.body, c.bytes);
      EXPECT_EQ(header(r, "Content-Type"), c.type);
      EXPECT_EQ(header(r, "Cache-Control"), "no-store");
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    }
  }
  expect_not_found(serve_notelock_request("notelock://localhost/"));
  expect_not_found(serve_notelock_request("notelock://localhost/" + sha256_hex("never registered")));

  // After the lock, the JPEG's hash is refused just like a name nobody registered.
  note_lock_lock();
  expect_not_found(serve_notelock_request("notelock://localhost/" + sha256_hex(jpeg)));
}

TEST_F(NotelockScheme, AnOwnedNameIsServedOnlyWhileAnOwnerIsOpen) {
  const std::string name = register_memory_blob("secret attachment");
  register_blob_owner(name, "nb1");
  const std::string uri = "notelock:" + name;

  expect_not_found(serve_notelock_request(uri));  // no session at all
  open_notebook("nb2");
  expect_not_found(serve_notelock_request(uri));  // a session, but not the owner
  // The refusals left the bytes in memory, so opening the right notebook is enough and nothing has
  // to be registered again.
  EXPECT_TRUE(has_memory_blob(name));

  open_notebook("nb1");
  EXPECT_EQ(serve_notelock_request(uri).status, 200);
}

TEST_F(NotelockScheme, AStaleEncryptedNotebookSessionIsClosedByARequest) {
  const std::string name = register_memory_blob("secret attachment");
  register_blob_owner(name, "nb1");
  open_notebook("nb1");
  // One millisecond short of the 330,000 at which the session lapses.
  uptime.advance(329'999);
  // Serving neither renews the session nor needs it to be of the open vault.
  EXPECT_EQ(serve_notelock_request("notelock:" + name).status, 200);
  // Now 330,000 ms have passed since the notebook was opened. Had the request above renewed the
  // session, only 1 ms would count and this one would be served.
  uptime.advance(1);
  expect_not_found(serve_notelock_request("notelock:" + name));
  EXPECT_FALSE(secure_session_exists());
  // The bytes go with the session because "nb1" was their only owner.
  EXPECT_FALSE(has_memory_blob(name));
}

TEST_F(NotelockScheme, AnUnownedNameIsServedOnlyWhileTheNoteLockSessionLives) {
  const std::string name = register_memory_blob("opened attachment");
  const std::string uri = "notelock:" + name;
  expect_not_found(serve_notelock_request(uri));  // no session: nothing opened it for this run

  // Caching a note key is what starts the note-lock session; the blob registered before it becomes
  // available without being touched.
  cache_note_key(vault, "note-1", test_key(3));
  uptime.advance(329'999);
  // Serving does not renew the session.
  EXPECT_EQ(serve_notelock_request(uri).status, 200);
  uptime.advance(1);
  // No command looked at the session since: the request itself finds it lapsed and wipes it.
  expect_not_found(serve_notelock_request(uri));
  EXPECT_FALSE(has_memory_blob(name));
  EXPECT_FALSE(cached_note_key(vault, "note-1"));
}

}  // namespace
}  // namespace orvik
