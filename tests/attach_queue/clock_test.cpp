// The queue's clock as its threads see it while the process ends.
#include "attach_queue/clock.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvik {
namespace {

// Runs after every exit-time destructor: it is registered before the clock is first used. The
// queue's threads are not waited for when the process ends, so they may read the clock this late.
// The blocks of the clock's allocation size are taken and scribbled over first, so that a clock
// freed by an exit-time destructor shows as a crash rather than as stale bytes that still work.
void use_clock_after_exit_destructors() {
  std::vector<void*> blocks;
  for (size_t size : {16, 24, 32, 40}) {
    for (int i = 0; i < 256; ++i) {
      void* block = std::malloc(size);
      std::memset(block, 0xA5, malloc_usable_size(block));
      blocks.push_back(block);
    }
  }
  auto clock = attach_clock();
  clock->sleep(std::chrono::milliseconds(0));
  const bool usable = clock->wall_ms() > 0 && dynamic_cast<const SystemAttachClock*>(clock.get()) != nullptr;
  std::_Exit(usable ? 7 : 8);
}

TEST(AttachClockDeathTest, StaysUsableWhileTheProcessEnds) {
  // A fresh process, so that this test's exit handler comes before the clock's first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(use_clock_after_exit_destructors);
        (void)attach_clock()->wall_ms();
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace orvik
