#include "notelock/scheme.hpp"

#include <cctype>
#include <optional>
#include <set>

#include "vault/memory_blobs.hpp"
#include "notelock/unlock_session.hpp"
#include "vault/image.hpp"

namespace orvik {
namespace {

// The bytes of an owned name, when one of its owners is open in a live encrypted-notebook session.
// A session found stale is closed here. The session's vault is not compared and its last touch is
// not renewed: a page may only show what a live session opened.
bool owner_open(const std::set<std::string>& owners) {
  bool open = false;
  with_secure_session([&](std::optional<SecureSession>& session) {
    if (!session) return;
    if (secure_session_expired(*session, unlock_clock().now_ms())) {
      SecureSession stale = std::move(*session);
      session.reset();
      close_secure_session(std::move(stale));
      return;
    }
    for (const auto& owner : owners) {
      if (session->notebooks.contains(owner)) {
        open = true;
        return;
      }
    }
  });
  return open;
}

std::string content_type(std::string_view bytes) {
  if (auto mime = sniff_image_mime(bytes)) return std::string(*mime);
  if (sniff_svg(bytes)) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::string notelock_request_name(std::string_view uri) {
  std::string_view rest = uri;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    // Only a scheme made of URI scheme characters counts; anything else is a bare path.
    bool scheme = colon > 0;
    for (char c : rest.substr(0, colon)) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

NotelockResponse serve_notelock_request(std::string_view uri) {
  NotelockResponse response;
  response.headers = {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}};
  const std::string name = notelock_request_name(uri);

  std::optional<SecureBytes> bytes;
  if (auto owners = blob_owners(name)) {
    if (!owners->empty() && owner_open(*owners)) bytes = get_memory_blob(name);
  } else if (note_lock_session_live()) {
    // Unowned bytes were opened with a note key: they are served only while that session lives,
    // checked here because nothing else ends it on time.
    bytes = get_memory_blob(name);
  }
  if (!bytes) {
    response.status = 404;
    return response;
  }
  response.headers.emplace_back("Content-Type", content_type(bytes->view()));
  response.body.assign(bytes->view());
  return response;
}

}  // namespace orvik
