/*
 * Builds each diagnostic line and passes it to one function that, under a single mutex, hands it
 * to the installed sink or prints it. Replacing the sink takes the same mutex, so a sink is never
 * swapped while it runs.
 */
#include "util/diag.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvik {
namespace {

std::mutex& diag_mutex() {
  static std::mutex m;
  return m;
}

DiagSink& sink() {
  static DiagSink s;
  return s;
}

void emit(std::string_view line, bool to_stdout) {
  std::lock_guard lock(diag_mutex());
  // The sink runs with the lock held and must not write diagnostics itself: the mutex is not
  // recursive.
  if (sink()) {
    sink()(line, to_stdout);
    return;
  }
  std::FILE* out = to_stdout ? stdout : stderr;
  // Joined with its newline first, so the line goes out in one fwrite.
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), out);
  std::fflush(out);
}

}  // namespace

void diag(std::string_view tag, std::string_view message) {
  std::string line(tag);
  line.push_back(' ');
  line.append(message);
  emit(line, false);
}

void diag_line(std::string_view line) { emit(line, false); }

void diag_stdout_line(std::string_view line) { emit(line, true); }

void timing_line(std::string_view message) {
  std::string line = "[time] ";
  line.append(message);
  emit(line, true);
}

void set_diag_sink(DiagSink s) {
  std::lock_guard lock(diag_mutex());
  sink() = std::move(s);
}

}  // namespace orvik
