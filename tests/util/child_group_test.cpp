// A child made leader of its own process group: nothing it starts outlives the call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::gone_within;
using testing::none_naming_within;
using testing::read_pid_file;
using testing::TempDir;

TEST(ChildGroup, HelpersLeftBehindAreKilledWhenTheChildEnds) {
  TempDir dir;
  auto pid_file = (dir / "helper").string();
  ChildOptions opt;
  opt.own_process_group = true;
  auto start = std::chrono::steady_clock::now();
  // The helper keeps standard output open: without the group kill the call would wait ten minutes
  // for it.
  auto r = run_child_with_timeout({"/bin/sh", "-c", "sleep 600 & echo $! > \"$1\"; printf done; exit 4", "sh", pid_file},
                                   opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->out, "done");
  EXPECT_FALSE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  pid_t helper = read_pid_file(pid_file);
  ASSERT_GT(helper, 0);
  // The reaping of a killed orphan by the system takes a moment.
  EXPECT_TRUE(gone_within(helper));
}

TEST(ChildGroup, TheWholeGroupIsKilledAtTheLimit) {
  TempDir dir;
  ChildOptions opt;
  opt.own_process_group = true;
  opt.limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The helper is a shell whose command line names the test's folder, so the test finds it without
  // the child telling it: on a loaded machine the limit may come before the child has got far.
  auto r = run_child_with_timeout(
      {"/bin/sh", "-c", "/bin/sh -c 'sleep 600; :' helper \"$1\" & sleep 600", "sh", dir.path().string()}, opt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  EXPECT_TRUE(none_naming_within(dir.path().string()));
}

TEST(ChildGroup, EveryChildLeadsAGroupOfItsOwn) {
  // The kill at the time limit reaches what a child started only through its own group.
  const std::string group_of_shell = "read -r pid comm state ppid pgid rest < /proc/$$/stat; echo \"$pgid $pid\"";
  ChildOptions with_option;
  with_option.own_process_group = true;
  for (const ChildOptions& opt : {ChildOptions{}, with_option}) {
    auto r = run_child_with_timeout({"/bin/sh", "-c", group_of_shell}, opt);
    ASSERT_TRUE(r) << r.error();
    int pgid = 0, pid = 0;
    ASSERT_EQ(std::sscanf(r->out.c_str(), "%d %d", &pgid, &pid), 2);
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, static_cast<int>(::getpgrp()));
  }
}

}  // namespace
}  // namespace orvik
