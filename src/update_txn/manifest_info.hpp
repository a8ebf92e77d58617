// The version and notes of the newest release, read from the update server's manifest for the
// phone's update flow.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

// GETs the manifest (20 s for the whole request) and answers {version, notes}: each the
// manifest's value of that key unchanged, or null when it lacks the key or is no object. Errors:
// "update manifest: <client error>", "update manifest: response <status>" (400 and above),
// "update manifest: <parser error>".
std::expected<OrderedJson, std::string> read_update_manifest_info(
    const std::string& url, std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace orvik
