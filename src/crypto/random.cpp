/*
 * Fills wiping buffers with random bytes, from getentropy or from a process-wide replacement
 * source that tests can install. A draw either completes or throws, so callers never see a partly
 * filled buffer.
 */
#include "crypto/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "crypto/fault.hpp"
#include "util/guarded.hpp"

namespace orvik::crypto {
namespace {

constexpr size_t kMaxDraw = 256;  // getentropy's limit per call

Guarded<std::shared_ptr<const RandomSource>> g_source;  // empty: the system's source

std::shared_ptr<const RandomSource> current_source() { return g_source.get(); }

}  // namespace

SecureBytes random_bytes(size_t n) {
  SecureBytes out(n);
  // One shared copy serves the whole draw: a replacement made meanwhile neither changes the source
  // halfway nor destroys the function in use.
  auto source = current_source();
  for (size_t done = 0; done < n;) {
    // 600 bytes are drawn as 256, 256 and 88; for n = 0 the loop does not run and no source is
    // asked.
    size_t chunk = std::min(kMaxDraw, n - done);
    bool ok = source ? (*source)(std::span<uint8_t>(out.data() + done, chunk))
                     : ::getentropy(out.data() + done, chunk) == 0;
    if (!ok) throw CryptoFault(kRandomSourceFault);
    done += chunk;
  }
  return out;
}

void set_random_source_for_testing(RandomSource source) {
  g_source.set(source ? std::make_shared<const RandomSource>(std::move(source)) : nullptr);
}

}  // namespace orvik::crypto
