// The updater's errors: one kind per way an updater operation fails, each with the text the page
// is answered with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::updater {

enum class ErrorKind {
  NoEndpoints,
  Io,
  Version,
  Json,
  ReleaseNotFound,
  UnsupportedArch,
  UnsupportedOs,
  ExtractPath,
  Url,
  HttpClient,
  PlatformNotFound,
  FallbackPlatformsNotFound,
  Network,
  Signature,
  Base64,
  SignatureUtf8,
  TempDirNotOnSameMountPoint,
  BinaryNotFoundInArchive,
  TempDirNotFound,
  AuthenticationFailed,
  DebInstallFailed,
  PackageInstallFailed,
  InvalidUpdaterFormat,
  HttpRequest,
  InvalidHeaderValue,
  InvalidHeaderName,
  FormatDate,
  InsecureTransportProtocol,
  SignedVersionMismatch,
  SignedVersionMissing,
  Shell,
};

struct UpdaterError {
  ErrorKind kind;
  std::string text;
};

// The error of a kind whose text is fixed.
UpdaterError fixed_error(ErrorKind kind);
// The error of a kind that carries another part's message (I/O, version, JSON, URL, HTTP client,
// HTTP request, base64, network, shell).
UpdaterError error_with(ErrorKind kind, std::string message);

UpdaterError platform_not_found(std::string_view key);
// The placeholder is the keys as a bracketed list of quoted texts: ["a", "b"].
UpdaterError fallback_platforms_not_found(std::string_view first, std::string_view second);
UpdaterError signature_not_utf8(std::string_view text);
UpdaterError signed_version_mismatch(std::string_view signed_version, std::string_view announced);
// The refused status of a download: "`Download request failed with status: <code> <reason>`".
UpdaterError download_refused(int status);

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view status_reason(int status);

// The text a command answers for the error.
inline const std::string& updater_error_to_text(const UpdaterError& error) { return error.text; }

// The texts with a fixed wording.
inline constexpr std::string_view kNoEndpointsText = "Updater does not have any endpoints set.";
inline constexpr std::string_view kReleaseNotFoundText = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kExtractPathText = "Failed to determine updater package extract path.";
inline constexpr std::string_view kInvalidEncodingText = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailedText = "The signature verification failed";
inline constexpr std::string_view kOtherKeyText =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithmText =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kInvalidHeaderNameText = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValueText = "failed to parse header value";
inline constexpr std::string_view kFormatDateText = "Failed to format date";
inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kSignedVersionMissingText =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

}  // namespace orvik::updater
