// orvik-sign: the release archives' signing tool.
//
//   orvik-sign keygen <secret> <public>
//       a new key pair: the secret file (mode 0600, refused when it exists) and the public file in
//       the minisign format
//   orvik-sign sign <secret> <file> [--legacy] [--comment TEXT] [-o FILE]
//       writes <file>.minisig (or FILE): prehashed by default, over the file itself with --legacy;
//       the trusted comment is by default "timestamp:<s>\tfile:<name>\tversion:<the built version>"
//   orvik-sign config-key <public>
//       prints the updater's `pubkey` setting for that public key (base64 of the file's text)
//
// Errors go to standard error with exit status 1; a wrong command line exits 2.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "signing.hpp"
#include "util/build_info.hpp"
#include "util/fs.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: orvik-sign keygen <secret> <public>\n"
      "       orvik-sign sign <secret> <file> [--legacy] [--comment TEXT] [-o FILE]\n"
      "       orvik-sign config-key <public>\n",
      stderr);
  return 2;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "orvik-sign: %s\n", text.c_str());
  return 1;
}

int sign(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::filesystem::path secret = argv[2];
  const std::filesystem::path file = argv[3];
  bool legacy = false;
  std::optional<std::string> comment;
  std::optional<std::filesystem::path> out;
  for (int i = 4; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--legacy") {
      legacy = true;
    } else if (option == "--comment" && i + 1 < argc) {
      comment = argv[++i];
    } else if (option == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else {
      return usage();
    }
  }
  auto key = orvik::signing::read_secret_key(secret);
  if (!key) return fail(key.error());
  auto data = orvik::read_file_bytes(file);
  if (!data) return fail(file.string() + ": " + data.error());
  if (!comment) {
    comment = orvik::signing::default_trusted_comment(static_cast<int64_t>(std::time(nullptr)),
                                                      file.filename().string(), orvik::build_version());
  }
  if (comment->find('\n') != std::string::npos || comment->find('\r') != std::string::npos)
    return fail("the trusted comment must be one line");
  const std::string text = orvik::signing::sign_text(*key, *data, !legacy, *comment);
  const std::filesystem::path target = out ? *out : std::filesystem::path(file.string() + ".minisig");
  std::FILE* f = std::fopen(target.c_str(), "wb");
  if (!f) return fail(target.string() + ": cannot be written");
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  written = std::fclose(f) == 0 && written;
  if (!written) return fail(target.string() + ": cannot be written");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "keygen") {
    if (argc != 4) return usage();
    auto made = orvik::signing::generate_key_pair(argv[2], argv[3]);
    return made ? 0 : fail(made.error());
  }
  if (command == "sign") return sign(argc, argv);
  if (command == "config-key") {
    if (argc != 3) return usage();
    auto text = orvik::read_file_bytes(argv[2]);
    if (!text) return fail(std::string(argv[2]) + ": " + text.error());
    std::printf("%s\n", orvik::signing::config_key(*text).c_str());
    return 0;
  }
  return usage();
}
