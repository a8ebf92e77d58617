// The `notelock` URI scheme: how the web view fetches decrypted attachments, which exist only in
// memory. The page asks for an attachment's name as the path of a URL of the scheme; the answer is
// the bytes with a no-store cache rule, or a 404 with an empty body for anything not found.
//
// Thread-safe; runs on whatever thread the web view delivers scheme requests on. Holds at most one
// of its mutexes at a time, except that a stale encrypted-notebook session is closed under that
// session's mutex (which then takes the owner map's and the memory-blob map's in turn).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik {

struct NotelockResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The name a request asks for: the URI's path with every leading "/" removed, taken as it is (no
// percent-decoding; query and fragment ignored).
std::string notelock_request_name(std::string_view uri);

// Answers one request by its URI alone. Method, host and headers play no part. A name with owners
// is served while an owner is open in a live encrypted-notebook session; one without owners while
// the note-lock session lives (a lapsed one is dropped and the memory-blob map emptied first).
NotelockResponse serve_notelock_request(std::string_view uri);

}  // namespace orvik
