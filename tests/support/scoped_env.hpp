// Sets (or unsets) an environment variable for a test's length and puts the old value back, in
// the process's environment and in the program's copy that its children inherit.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "util/process_env.hpp"

namespace orvik::testing {

class ScopedEnv {
 public:
  // `value` nullptr unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
    mirror(name, value);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
    mirror(name_, old_ ? old_->c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void mirror(const char* name, const char* value) {
    if (value) process_env_set(name, value);
    else process_env_unset(name);
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orvik::testing
