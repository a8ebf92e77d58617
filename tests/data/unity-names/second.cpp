// The other half of the planted pair (see first.cpp).
#include <string>
#include <vector>

#define WIDTH 8

namespace orvik {
namespace text {
std::string parse_line(const std::string& line);
}

std::string describe(const std::string& value) { return value + "kLimit note_with"; }  // fine: external

using text::parse_line;

namespace testing {
struct Counter {
  int total = 0;
};
}  // namespace testing

namespace {

using Strings = std::vector<std::string>;
using Mode = int;
const std::size_t kLimit = 16;
int LOCAL_MACRO = 0;  // fine: the first file undefines its macro

template <typename R>
R first_of(const std::vector<R>& items) { return items.front(); }

// A different parameter type: in one unit this would be an overload the first file's calls could pick.
std::string note_with(const std::string& id, const std::string& body) { return id + body; }

}  // namespace
}  // namespace orvik
