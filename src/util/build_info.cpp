#include "util/build_info.hpp"

// The values come from CMake as definitions of this one file, so that a changed setting rebuilds
// only it.
#ifndef ORVIK_VERSION
#error "ORVIK_VERSION must be defined by the build (the VERSION file)"
#endif

namespace orvik {

std::string_view build_version() { return ORVIK_VERSION; }
std::string_view build_update_endpoint() { return ORVIK_UPDATE_ENDPOINT; }
std::string_view build_update_pubkey() { return ORVIK_UPDATE_PUBKEY; }
std::string_view build_update_manifest_url() { return ORVIK_UPDATE_MANIFEST_URL; }
std::string_view build_update_installer_url() { return ORVIK_UPDATE_INSTALLER_URL; }
std::string_view build_update_apk_url() { return ORVIK_UPDATE_APK_URL; }

}  // namespace orvik
