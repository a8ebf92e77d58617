// The program's own copy of its environment, taken at start.
//
// Children get their environment from this copy, never from `environ` changed at run time:
// `setenv` races with `getenv` in other threads (libcurl, ICU and glibc read it), so the program
// never calls it. A variable the program sets for its children (the update transaction's id) is
// set here. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// Takes the copy now (first thing in main); later calls do nothing. Every other function takes it
// on first use when this was not called.
void capture_process_env();

std::optional<std::string> process_env_get(std::string_view name);
// Sets (or replaces) a variable in the copy; the process's own environment is not touched.
void process_env_set(std::string_view name, std::string_view value);
void process_env_unset(std::string_view name);

// The copy as "NAME=value" entries, in the order taken (set variables replace in place or come
// last), leaving out the names given.
std::vector<std::string> process_env_entries(const std::vector<std::string_view>& without = {});

}  // namespace orvik
