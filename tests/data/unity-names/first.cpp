// Half of a planted pair for scripts/check-unity-names: every name the second file repeats
// collides, except those marked fine.
#include <string>
#include <vector>

#define WIDTH 8  // fine: the second file defines it alike
#define R "\xEF\xBF\xBD"
#define LOCAL_MACRO 1  // fine: undefined below

namespace orvik {

std::string describe(int value) { return std::to_string(value + LOCAL_MACRO); }  // fine: external

static std::string parse_line(const std::string& line) { return line + R; }

namespace {

using Strings = std::vector<std::string>;  // fine: the same alias
constexpr int kLimit = 4;
enum class Mode { Plain, Sealed };

struct Counter {
  int size() const { return kLimit; }  // fine: a member
};

std::string note_with(const std::string& id, int revision) { return id + std::to_string(revision); }

}  // namespace
}  // namespace orvik

#undef LOCAL_MACRO
