#include "index/unicase.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orvik {
namespace {

// Yields the lower-case code points of a UTF-8 text one at a time, so that a comparison can stop at
// the first difference without lower-casing whole strings.
class LowerCaseStream {
 public:
  explicit LowerCaseStream(std::string_view s)
      : s_(reinterpret_cast<const uint8_t*>(s.data())), len_(static_cast<int64_t>(s.size())) {}

  bool next(UChar32& out) {
    if (pending_pos_ < pending_len_) {
      out = pending_[pending_pos_++];
      return true;
    }
    if (pos_ >= len_) return false;
    uint8_t b = s_[pos_];
    if (b < 0x80) {
      ++pos_;
      out = (b >= 'A' && b <= 'Z') ? b + 32 : b;
      return true;
    }
    UChar32 c;
    U8_NEXT_OR_FFFD(s_, pos_, len_, c);
    if (c < 0xC0) {
      out = c;
      return true;
    }
    // The only unconditional full lower-case mapping of more than one character is U+0130;
    // everything else is the simple mapping (checked against ICU's full mapping in the tests).
    if (c == 0x130) {
      pending_[0] = 0x307;
      pending_len_ = 1;
      pending_pos_ = 0;
      out = 'i';
      return true;
    }
    out = u_tolower(c);
    return true;
  }

 private:
  const uint8_t* s_;
  int64_t len_;
  int64_t pos_ = 0;
  UChar32 pending_[2] = {0, 0};
  int pending_len_ = 0;
  int pending_pos_ = 0;
};

}  // namespace

std::strong_ordering unicase_compare(std::string_view a, std::string_view b) {
  LowerCaseStream sa(a), sb(b);
  for (;;) {
    UChar32 ca = 0, cb = 0;
    bool ha = sa.next(ca);
    bool hb = sb.next(cb);
    if (!ha || !hb) return ha <=> hb;  // the one that ended first is the smaller
    if (ca != cb) return ca <=> cb;
  }
}

}  // namespace orvik
