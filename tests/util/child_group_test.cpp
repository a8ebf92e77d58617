// A child made leader of its own process group: nothing it starts outlives the call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::process_alive;
using testing::read_pid_file;
using testing::TempDir;

// The reaping of a killed orphan by the system takes a moment.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
  return !process_alive(pid);
}

TEST(ChildGroup, HelpersLeftBehindAreKilledWhenTheChildEnds) {
  TempDir dir;
  auto pid_file = (dir / "helper").string();
  ChildOptions opt;
  opt.own_process_group = true;
  auto start = std::chrono::steady_clock::now();
  // The helper keeps standard output open: without the group kill the call would wait 30 s for it.
  auto r = run_child_with_timeout({"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; printf done; exit 4", "sh", pid_file},
                                   opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out, "done");
  EXPECT_FALSE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t helper = read_pid_file(pid_file);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(gone_soon(helper));
}

TEST(ChildGroup, TheWholeGroupIsKilledAtTheLimit) {
  TempDir dir;
  auto pid_file = (dir / "helper").string();
  ChildOptions opt;
  opt.own_process_group = true;
  opt.limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_child_with_timeout({"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; sleep 30", "sh", pid_file}, opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(gone_soon(read_pid_file(pid_file)));
}

TEST(ChildGroup, WithoutTheOptionTheChildStaysInOurGroup) {
  const std::string group_of_shell = "read -r pid comm state ppid pgid rest < /proc/$$/stat; echo \"$pgid $pid\"";
  auto r = run_child_with_timeout({"/bin/sh", "-c", group_of_shell});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::stoi(r->out), static_cast<int>(::getpgrp()));
  ChildOptions opt;
  opt.own_process_group = true;
  auto own = run_child_with_timeout({"/bin/sh", "-c", group_of_shell}, opt);
  ASSERT_TRUE(own) << own.error();
  int pgid = 0, pid = 0;
  ASSERT_EQ(std::sscanf(own->out.c_str(), "%d %d", &pgid, &pid), 2);
  EXPECT_EQ(pgid, pid);
}

}  // namespace
}  // namespace orvik
