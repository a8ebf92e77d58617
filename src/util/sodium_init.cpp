/*
 * Runs sodium_init inside a function-local static's initialiser, so threads arriving together wait
 * until the first has finished.
 */
#include "util/sodium_init.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace orvik {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("[crypto] libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace orvik
