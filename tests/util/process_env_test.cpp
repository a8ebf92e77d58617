// The environment copy children inherit.
#include <gtest/gtest.h>

#include "util/child.hpp"
#include "util/process_env.hpp"

namespace orvik {
namespace {

TEST(ProcessEnv, ChildrenInheritWhatTheProgramSetWithoutTouchingItsOwnEnvironment) {
  process_env_set("ORVIK_TEST_ENV_COPY", "one");
  // The second value replaces the first.
  process_env_set("ORVIK_TEST_ENV_COPY", "two");
  EXPECT_EQ(process_env_get("ORVIK_TEST_ENV_COPY"), "two");
  // The value lives in a separate copy, so getenv does not see it.
  EXPECT_EQ(std::getenv("ORVIK_TEST_ENV_COPY"), nullptr);
  auto child = run_child_with_timeout({"/usr/bin/env"});
  ASSERT_TRUE(child) << child.error();
  // The line breaks on both sides match a whole entry, not part of a longer one.
  EXPECT_NE(child->out.find("\nORVIK_TEST_ENV_COPY=two\n"), std::string::npos);
  // Names passed here are left out of the list.
  auto entries = process_env_entries({"ORVIK_TEST_ENV_COPY"});
  for (const auto& e : entries) EXPECT_FALSE(e.starts_with("ORVIK_TEST_ENV_COPY=")) << e;
  process_env_unset("ORVIK_TEST_ENV_COPY");
  // A child started after the removal no longer gets the variable.
  child = run_child_with_timeout({"/usr/bin/env"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->out.find("ORVIK_TEST_ENV_COPY"), std::string::npos);
}

}  // namespace
}  // namespace orvik
