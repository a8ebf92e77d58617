// Digests, hex, ids, clocks and the wiping buffer.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {
namespace {

TEST(Digest, KnownVectors) {
  // The functions ending in _hex return text, while hmac_sha256 returns raw bytes that need to_hex
  // before they can be compared.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block size is hashed first (RFC 4231 test case 6).
  EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Digest, StreamMatchesOneShot) {
  std::string data(100000, 'x');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  Sha256Stream s;
  Md5Stream m;
  // 7777 is no multiple of the 64-byte block of either digest, so the streams must carry partial
  // blocks from one update to the next. The last piece is shorter, 6676 bytes, because substr
  // stops at the end.
  for (size_t off = 0; off < data.size(); off += 7777) {
    s.update(std::string_view(data).substr(off, 7777));
    m.update(std::string_view(data).substr(off, 7777));
  }
  EXPECT_EQ(s.finish(), sha256(data));
  EXPECT_EQ(m.finish(), md5(data));
  // A stream that was never fed gives the digest of empty input.
  Md5Stream empty;
  EXPECT_EQ(to_hex(empty.finish()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(to_hex(std::string_view("")), "");
  // Without the length the view would end at the leading NUL.
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Uuid, VersionFourHyphenatedLowerCaseAndDistinct) {
  // The fixed 4 is the version; the digit from 8 to b holds the variant bits.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto b = uuid_v4_bytes();
  // Sixteen bytes give 32 digits when written without hyphens.
  EXPECT_EQ(uuid_simple(b).size(), 32u);
}

TEST(Clock, NowIsEpochMillisecondsAndManualClockMovesOnlyWhenTold) {
  int64_t t = now_ms();
  EXPECT_GT(t, 1'700'000'000'000);  // after 2023
  EXPECT_LT(t, 4'000'000'000'000);  // and in milliseconds, not micro
  ManualClock c(1000);
  EXPECT_EQ(c.now_ms(), 1000);
  c.advance(3600 * 1000);
  // 1000 plus one hour of 3,600,000 ms.
  EXPECT_EQ(c.now_ms(), 3601000);
}

TEST(IoError, SystemDescriptionWithNumber) {
  EXPECT_EQ(io_error_text(2), "No such file or directory (os error 2)");
  // An error code and a bare number give the same form of text.
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
}

TEST(SecureBytes, MovesLeaveNothingBehindAndGrowKeepsContent) {
  SecureBytes a(std::string_view("secret"));
  SecureBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "secret");
  // Growing must carry over the old content: 6 + 1000 bytes, with "secret" still in front.
  b.append(std::string(1000, 'k'));
  EXPECT_EQ(b.size(), 1006u);
  EXPECT_EQ(b.view().substr(0, 6), "secret");
  // Shrinking keeps the leading bytes.
  b.resize(3);
  EXPECT_EQ(b.view(), "sec");
  // A duplicate has to be asked for by name and owns its bytes, so clearing b leaves c as it was.
  SecureBytes c = b.clone();
  b.clear();
  EXPECT_EQ(c.view(), "sec");
  EXPECT_TRUE(b.empty());
  // An implicit copy of the buffer must not compile.
  static_assert(!std::is_copy_constructible_v<SecureBytes>);
}

}  // namespace
}  // namespace orvik
