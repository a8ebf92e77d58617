/*
 * Times sealing, opening, a key-file open and a vault.json read, each beside a barer call on the
 * same data, and prints one line for each pair. run_crypto_figures carries its results forward:
 * the sealed bytes feed the open timings, and the key file it creates feeds both the Argon2id
 * baseline and run_vault_json_read. Failures inside timed bodies only clear a flag, which is
 * checked once the timing is over. ensure_sodium comes before the other crypto calls.
 */
#include "crypto_bench.hpp"

#include <argon2.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/key_file.hpp"
#include "crypto/note_key.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/lock_entries.hpp"
#include "util/base64.hpp"
#include "vault/atomic_write.hpp"
#include "util/sodium_init.hpp"

namespace orvik::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Sorts the wall-clock times and takes the element at size / 2, so an even count gives the upper
// of the two middle values: 50 runs answer index 25. `runs` must be at least 1.
double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A zero baseline prints ratio 0.00 instead of dividing by it. The flush gets each line out before
// the next, possibly long, measurement starts.
void print_line(std::string_view name, size_t n, double mine, double baseline, std::optional<double> mib_per_s) {
  std::string line = fmt::format("{} n={} median_ms={:.2f} baseline_ms={:.2f} ratio={:.2f}", name, n, mine, baseline,
                                 baseline > 0 ? mine / baseline : 0.0);
  if (mib_per_s) line += fmt::format(" mib_per_s={:.0f}", *mib_per_s);
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reading vault.json once its key pairs are filed in this device's archive, beside the bare JSON
// read: the filed set answers without touching the archive.
bool run_vault_json_read(bool smoke, const Json& key_file) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/orvik-bench-vault-json-XXXXXX";
  if (!::mkdtemp(pattern)) {
    fmt::print(stderr, "notelock_vault_json_read: no temporary folder\n");
    return false;
  }
  const std::filesystem::path dir(pattern);
  std::filesystem::create_directories(dir / "vault");
  // Points the pins file into the temporary folder for the length of this run. The override is
  // taken back before the folder is removed.
  set_note_key_pins_path_for_testing(dir / "note-key-pins.json");
  Json vault_json{{"name", "bench"}, {"notePasswordRetired", Json::array()}};
  for (int i = 0; i < 4; ++i) {
    // Four pairs with different random public keys share one secret, so only one key file has to
    // be made. The first is the current pair, the other three are retired ones.
    Json pair{{"public", base64_encode(crypto::x25519_public_key(crypto::random_bytes(32)))}, {"secret", key_file}};
    if (i == 0) vault_json["notePassword"] = pair;
    else vault_json["notePasswordRetired"].push_back(pair);
  }
  bool ok = static_cast<bool>(write_json_file(dir / "vault" / "vault.json", vault_json));
  // This untimed read comes first so that the timed ones find the pairs already filed; the count
  // of four confirms that the filing happened.
  ok = ok && read_vault_json(dir / "vault") && key_archive_blocks().size() == 4;
  const int runs = smoke ? 50 : 2000;
  double mine = median_ms(runs, [&] {
    if (!read_vault_json(dir / "vault")) ok = false;
  });
  double bare = median_ms(runs, [&] {
    if (!read_json_file(dir / "vault" / "vault.json")) ok = false;
  });
  print_line("notelock_vault_json_read", 1, mine, bare, std::nullopt);
  set_note_key_pins_path_for_testing(std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) fmt::print(stderr, "notelock_vault_json_read: vault.json did not read or file\n");
  return ok;
}

}  // namespace

bool run_crypto_figures(bool smoke) {
  ensure_sodium();
  const size_t size = smoke ? (1u << 20) : (16u << 20);
  const int runs = smoke ? 3 : 15;
  SecureBytes key = crypto::random_bytes(crypto::kKeyBytes);
  std::string nonce(crypto::random_bytes(crypto::kNonceBytes).view());
  std::string plaintext(size, '\0');
  // The multiplier alone would repeat every 256 bytes; the i >> 9 term shifts the pattern by one
  // for each 512-byte stretch.
  for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::string context = "note-body/0f3c9a52-bench";
  const double mib = static_cast<double>(size) / (1 << 20);

  std::string sealed;
  double seal_ms = median_ms(runs, [&] { sealed = crypto::seal_bytes(key, nonce, plaintext, context); });
  std::string aad = crypto::sealed_header_aad(context);
  // The combined-mode call appends the tag to the ciphertext, hence the extra bytes. Allocating
  // here keeps that cost out of the baseline.
  std::string bare(size + crypto::kTagBytes, '\0');
  double bare_seal_ms = median_ms(runs, [&] {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(bare.data()), &len, uc(plaintext),
                                               plaintext.size(), uc(aad), aad.size(), nullptr, uc(nonce), key.data());
  });
  // MiB over seconds: 16 MiB sealed in 8 ms prints 2000.
  print_line("crypto_seal", size, seal_ms, bare_seal_ms, mib / (seal_ms / 1000));

  bool ok = true;
  double open_ms = median_ms(runs, [&] {
    auto opened = crypto::open_sealed(key, sealed, context);
    if (!opened || opened->size() != size) ok = false;
  });
  std::string bare_plain(size, '\0');
  double bare_open_ms = median_ms(runs, [&] {
    unsigned long long len = 0;
    // Opens what the bare sealing loop left in `bare`, so it must run after that loop with the
    // same aad and nonce. A nonzero answer means the tag did not verify.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(bare_plain.data()), &len, nullptr,
                                                   uc(bare), bare.size(), uc(aad), aad.size(), uc(nonce),
                                                   key.data()) != 0) {
      ok = false;
    }
  });
  print_line("crypto_open", size, open_ms, bare_open_ms, mib / (open_ms / 1000));
  if (!ok) {
    fmt::print(stderr, "crypto_open: a sealed file did not open\n");
    return false;
  }

  // One key-file open is one Argon2id run at the writer's cost (64 MiB, 3 passes, 1 lane).
  auto file = crypto::create_vault_key_file("bench password", key);
  if (!file) {
    fmt::print(stderr, "crypto_key_file_open: {}\n", file.error());
    return false;
  }
  const int kdf_runs = smoke ? 1 : 5;
  double open_file_ms = median_ms(kdf_runs, [&] {
    if (!crypto::open_key_file(*file, "bench password")) ok = false;
  });
  // Taking the salt from the key file gives the bare hash the same input, and decoding it here
  // leaves that out of the timing.
  std::string salt = *base64_decode((*file)["salt"].get<std::string>());
  double bare_kdf_ms = median_ms(kdf_runs, [&] {
    uint8_t out[32];
    const auto& cost = crypto::kKeyFileCost;
    // 14 is the length of "bench password" and must change along with it.
    if (argon2id_hash_raw(cost.t, cost.m, cost.p, "bench password", 14, salt.data(), salt.size(), out, sizeof out) !=
        ARGON2_OK) {
      ok = false;
    }
    sodium_memzero(out, sizeof out);
  });
  print_line("crypto_key_file_open", 1, open_file_ms, bare_kdf_ms, std::nullopt);
  if (!ok) fmt::print(stderr, "crypto_key_file_open: the key file did not open\n");
  // The vault.json read stands first in the expression so that it still runs and prints its line
  // when the key file did not open.
  return run_vault_json_read(smoke, *file) && ok;
}

}  // namespace orvik::bench
