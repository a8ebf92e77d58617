// What the build compiles in: the program's version (the top-level VERSION file) and the update
// channel's addresses and key (CMake cache values, see README's "Releases").
#pragma once

#include <string_view>

namespace orvik {

// The version text, "3.1.19": the same text the front end shows and the release script stamps.
std::string_view build_version();
// The release manifest the updater checks (`endpoints`).
std::string_view build_update_endpoint();
// The base64 text of the minisign public-key file that update signatures must verify against
// (`pubkey`); empty in a build without one, so nothing verifies.
std::string_view build_update_pubkey();
// The manifest read for the phone's update flow (by default the endpoint).
std::string_view build_update_manifest_url();
// The newest desktop archive, opened in the browser when an installed update cannot run.
std::string_view build_update_installer_url();
// The newest Android package.
std::string_view build_update_apk_url();

}  // namespace orvik
