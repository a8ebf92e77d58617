// The executors, the data-parallel pool and child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/child.hpp"
#include "util/executor.hpp"
#include "util/parallel.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A plain return value comes back inside an expected, while a task that already returns an
// expected is passed through, so its error stays "no" without a prefix. An exception turns into an
// error made of "task aborted: " and its message, and a void task that ends normally gives a
// result that tests true.
TEST(Executor, BlockingTaskAnswersValueOrTaskAborted) {
  EXPECT_EQ(run_blocking([] { return 42; }).value(), 42);
  auto passed = run_blocking([]() -> std::expected<int, std::string> { return std::unexpected("no"); });
  EXPECT_EQ(passed.error(), "no");
  auto thrown = run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(thrown.error(), "task aborted: disk on fire");
  EXPECT_TRUE(run_blocking([] {}));
}

// The outer task starts chain(40), and each level starts one more down to chain(0), so 41 tasks
// are open at once and 40 of them are blocked. An executor with fewer threads than that would hang
// here instead of failing an expectation.
TEST(Executor, BlockingTasksThatWaitOnEachOtherDoNotStarve) {
  // Each task waits for the next one, deeper than any fixed small pool.
  std::function<int(int)> chain = [&](int depth) -> int {
    // The deepest task waits for nobody, which lets the chain unwind: 0 here, plus 1 at each of
    // the 40 levels above.
    if (depth == 0) return 0;
    return run_blocking([&, depth] { return chain(depth - 1); }).value() + 1;
  };
  EXPECT_EQ(run_blocking([&] { return chain(40); }).value(), 40);
}

TEST(Parallel, VisitsEveryIndexOnceIncludingNestedLoops) {
  constexpr size_t n = 2000;
  std::vector<std::atomic<int>> hits(n);
  // The body may run on several threads at once, hence the atomic counters.
  parallel_for(n, [&](size_t i) {
    hits[i]++;
    parallel_for(3, [&](size_t) {});  // nested loops finish too
  });
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  std::vector<int> in{1, 2, 3, 4};
  // Results keep the order of the input, whichever element is finished first.
  EXPECT_EQ(parallel_map(in, [](int x) { return x * x; }), (std::vector<int>{1, 4, 9, 16}));
  // A count of zero must not call the body even once.
  parallel_for(0, [](size_t) { FAIL(); });
}

TEST(OwnThreads, EveryIndexOnceOnAtMostTheGivenThreads) {
  std::vector<std::atomic<int>> hits(40);
  std::atomic<int> running{0}, most{0};
  auto r = run_on_own_threads(3, hits.size(), [&](size_t i) {
    int now = ++running;
    // Raises the recorded maximum to this thread's count. A failed exchange reloads seen, so the
    // loop compares again and stops as soon as another thread has stored an equal or higher count.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // The pause makes calls overlap, so that a fourth thread would show in the maximum.
    std::this_thread::sleep_for(1ms);
    ++hits[i];
    --running;
  });
  ASSERT_TRUE(r) << r.error();
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  // Only the upper bound of three is strict, since a busy machine may happen to run the calls one
  // after another.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 3);
  EXPECT_TRUE(run_on_own_threads(4, 0, [](size_t) { FAIL(); }));
}

TEST(Child, CollectsOutputAndExitStatus) {
  auto r = run_child_with_timeout({"/bin/sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->timed_out);
}

TEST(Child, ArgumentsAreNotInterpretedByAShell) {
  // A shell would have replaced $(echo no) with its output; the text has to come back unchanged.
  auto r = run_child_with_timeout({"printf", "%s", "$(echo no); rm -rf /nonexistent"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "$(echo no); rm -rf /nonexistent");
}

TEST(Child, KilledAtItsLimit) {
  auto start = std::chrono::steady_clock::now();
  ChildOptions opt;
  opt.limit = 200ms;
  auto r = run_child_with_timeout({"sleep", "600"}, opt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // A child ended by the kill has no exit status of its own, so the code stays empty.
  EXPECT_FALSE(r->exit_code);
  // Ended by the kill, however loaded the machine, not by the child's own ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
}

TEST(Child, MissingProgramAndInputAndEnvironment) {
  auto missing = run_child_with_timeout({"/nonexistent/prog"});
  ASSERT_FALSE(missing);
  // A program that cannot be started is an error of the call itself, not a result with some exit
  // code.
  EXPECT_EQ(missing.error(), "spawning /nonexistent/prog: No such file or directory (os error 2)");
  ChildOptions opt;
  opt.stdin_bytes = "fed";
  opt.extra_env = {"ORVIK_CHILD_TEST=yes"};
  // cat ends only when its input is closed after the three bytes, so the variable is printed
  // behind them: "fed" and then "yes".
  auto r = run_child_with_timeout({"/bin/sh", "-c", "cat; printf %s \"$ORVIK_CHILD_TEST\""}, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "fedyes");
}

TEST(Child, OutputBeyondTheCapIsDroppedWithoutBlocking) {
  ChildOptions opt;
  opt.max_output = 10;
  // A million bytes are more than a pipe holds by default, so the caller has to go on reading
  // after the ten bytes it keeps. Exit code 0 shows that head could write everything.
  auto r = run_child_with_timeout({"/bin/sh", "-c", "head -c 1000000 /dev/zero"}, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 10u);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Child, HasOnlyItsThreeDescriptorsAndMayDropStandardError) {
  // A descriptor of this process without close-on-exec, as a library might leave one.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ChildOptions opt;
  opt.discard_stderr = true;
  // $$ is the shell's own process id, so ls lists the shell's descriptors and not the one it opens
  // itself to read the folder. An inherited stray would appear as a further line.
  auto r = run_child_with_timeout({"/bin/sh", "-c", "ls /proc/$$/fd; echo dropped >&2; cat; echo end"}, opt);
  ::close(stray);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "0\n1\n2\nend\n");  // standard input is the null device: cat ends at once
  EXPECT_EQ(r->err, "");
}

TEST(Child, KillAtTheLimitReachesWhatTheChildStarted) {
  ChildOptions opt;
  opt.limit = 200ms;
  // The background sleep keeps the output pipe open; only a kill of the whole group ends the read.
  auto start = std::chrono::steady_clock::now();
  auto r = run_child_with_timeout({"/bin/sh", "-c", "sleep 600 & sleep 600"}, opt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
}

}  // namespace
}  // namespace orvik
