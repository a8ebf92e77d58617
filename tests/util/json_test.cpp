/*
 * Pins down how JSON is written, parsed, read from files and compared. Rendering is checked byte
 * for byte, and parsing by the kind of value it yields or by the text of its error. The file tests
 * write their input into a temporary folder and expect errors that start with "reading" or
 * "parsing" and the path, depending on the step that failed. Several tests run a table of cases
 * through one loop, so a new case is normally just a new row.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace orvik {
namespace {

// One row of the rendering table; the name only labels a failure.
struct RenderCase {
  const char* name;
  Json value;
  std::string expected;
};

TEST(Json, RendersThePrettyFormByteExact) {
  // The large integers lie beyond what a double holds exactly: -9007199254740993 is one past 2^53
  // in size, so a detour through floating point would change its last digit.
  const RenderCase cases[] = {
      {"keys in byte order", Json{{"b", 1}, {"a", 2}, {"B", 3}}, "{\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1\n}"},
      {"float keeps its point", Json{{"w", 1200.0}, {"i", 1200}}, "{\n  \"i\": 1200,\n  \"w\": 1200.0\n}"},
      {"nested empties", Json{{"a", Json::object()}, {"b", Json::array()}, {"c", Json::array({Json::object()})}},
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {}\n  ]\n}"},
      {"non-ASCII kept as UTF-8", Json{{"t", "Ёлка ăîș 日本"}}, "{\n  \"t\": \"Ёлка ăîș 日本\"\n}"},
      {"multi-byte keys sort after ASCII", Json{{"é", 1}, {"z", 2}}, "{\n  \"z\": 2,\n  \"é\": 1\n}"},
      {"control characters escaped", Json{{"s", std::string("a\n\t\x01\"\\/")}},
       "{\n  \"s\": \"a\\n\\t\\u0001\\\"\\\\/\"\n}"},
      {"non-finite float is null", Json{{"x", std::numeric_limits<double>::infinity()}}, "{\n  \"x\": null\n}"},
      {"large integers exact", Json{{"n", int64_t{-9007199254740993}}, {"u", uint64_t{18446744073709551615u}}},
       "{\n  \"n\": -9007199254740993,\n  \"u\": 18446744073709551615\n}"},
      {"scalar top level", Json(true), "true"},
  };
  for (const auto& c : cases) {
    auto text = render_pretty_json(c.value);
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

TEST(Json, RenderRefusesInvalidUtf8) {
  // The byte FF occurs nowhere in valid UTF-8. Rendering has to fail on it rather than put a
  // replacement character into the output.
  auto text = render_pretty_json(Json{{"s", std::string("\xff")}});
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

TEST(Json, ParseKeepsIntegerAndFloatApartAndRoundTrips) {
  auto v = parse_json_text("{\"a\": 1200.0, \"b\": 1200, \"c\": -5, \"d\": 0.1}");
  ASSERT_TRUE(v);
  // The decimal point alone decides the kind: 1200.0 is a float although its value is whole, and
  // it is written back with its point.
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE((*v)["b"].is_number_integer());
  EXPECT_EQ(render_pretty_json(*v).value(), "{\n  \"a\": 1200.0,\n  \"b\": 1200,\n  \"c\": -5,\n  \"d\": 0.1\n}");
}

TEST(Json, ParseSkipsOneByteOrderMarkOnly) {
  EXPECT_EQ(parse_json_text("\xEF\xBB\xBF{\"a\":1}").value()["a"], 1);
  // Only the first mark is skipped; a second one counts as content and is no valid start of a
  // value.
  EXPECT_FALSE(parse_json_text("\xEF\xBB\xBF\xEF\xBB\xBF{}"));
  // Once the mark is skipped nothing is left, and empty text is not a value.
  EXPECT_FALSE(parse_json_text("\xEF\xBB\xBF"));
  EXPECT_FALSE(parse_json_text(""));
  EXPECT_FALSE(parse_json_text("{} {}"));
  EXPECT_TRUE(parse_json_text("  {}\n\t "));
}

TEST(Json, ReadJsonFileNamesThePathInItsErrors) {
  testing::TempDir dir;
  auto missing = dir / "missing.json";
  auto r = read_json_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reading " + missing.string() + ": No such file or directory (os error 2)");

  auto folder = dir / "folder.json";
  // A folder fails in the reading step, with the system's own description and number.
  std::filesystem::create_directory(folder);
  r = read_json_file(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reading " + folder.string() + ": Is a directory (os error 21)");

  auto bad = dir / "bad.json";
  // The file can be read but holds only a byte order mark, so the error comes from the parsing
  // step and gives a line.
  testing::write_bytes(bad, "\xEF\xBB\xBF");
  r = read_json_file(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("parsing " + bad.string() + ": ")) << r.error();
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();

  auto good = dir / "good.json";
  testing::write_bytes(good, "\xEF\xBB\xBF{\"k\": [1, 2.5]}");
  EXPECT_EQ(read_json_file(good).value()["k"][1], 2.5);
}

// A vault is a folder anyone can put files into: no reader may hang, run out of memory or overflow
// its stack on what it finds there.
TEST(Json, HostileFilesAreRefusedAtOnce) {
  testing::TempDir dir;
  auto fifo = dir / "fifo.json";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir / "zero.json";
  // The link leads to a device that never ends. The check has to judge the target of a link, not
  // the link itself.
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const auto& path : {fifo, zero}) {
    auto r = read_json_file(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "reading " + path.string() + ": not a regular file");
  }

  auto deep = dir / "deep.json";
  // Brackets are balanced, so depth is the only fault; a parser that recurses for each level could
  // exhaust its stack here.
  testing::write_bytes(deep, R"({"doc":)" + std::string(50'000, '[') + std::string(50'000, ']') + "}");
  auto r = read_json_file(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "parsing " + deep.string() + ": nested deeper than 512 levels");
}

// The parser reads a NUL byte as the end of the text; only white space may follow a value.
TEST(Json, NothingButWhiteSpaceFollowsTheValue) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    // Otherwise a part of the expected error message, not the whole of it.
    const char* error;  // nullptr: parses
  };
  // The s suffix keeps the bytes after an embedded NUL, which a plain literal would lose on
  // conversion to a string. Columns count from 1: {"a":1} takes seven, so the NUL stands in column
  // 8. A byte order mark is not counted, which puts the NUL after "x" in column 4. Vertical tab
  // and form feed are no JSON white space and are refused.
  const Case cases[] = {
      {"{\"a\":1}"s, nullptr},
      {" {\"a\":1} \t\r\n"s, nullptr},
      {"{\"a\":1}\0"s, "unexpected NUL byte at line 1, column 8"},
      {"{\"a\":1}\0garbage"s, "unexpected NUL byte at line 1, column 8"},
      {"{\"a\":1}\n  \0{\"b\":2}"s, "unexpected NUL byte at line 2, column 3"},
      {"[1]\0\0"s, "unexpected NUL byte at line 1, column 4"},
      {"\xEF\xBB\xBF\"x\"\0"s, "unexpected NUL byte at line 1, column 4"},
      {"\0{}"s, "unexpected end of input"},
      {"{\"a\":\"b\0c\"}"s, "control character"},
      {"{\"a\":1} x"s, "expected end of input"},
      {"{\"a\":1}\v"s, "invalid literal"},
      {"{\"a\":1}\f"s, "invalid literal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    if (!c.error) {
      EXPECT_TRUE(parsed) << ::testing::PrintToString(c.text) << ": " << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.text);
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << ::testing::PrintToString(c.text) << ": " << parsed.error();
  }
  // A file with text after a NUL is no JSON file either.
  testing::TempDir dir;
  testing::write_bytes(dir / "a.json", "{\"a\":1}\0garbage"s);
  EXPECT_EQ(read_json_file(dir / "a.json").error(),
            "parsing " + (dir / "a.json").string() + ": unexpected NUL byte at line 1, column 8");
}

TEST(Json, NestingUpToTheBoundParses) {
  constexpr size_t kBound = 512;
  const std::string at_bound = std::string(kBound, '[') + std::string(kBound, ']');
  auto ok = parse_json_text(at_bound);
  ASSERT_TRUE(ok) << ok.error();
  // Written without spaces, the value is as long as the source text, so no level was lost.
  EXPECT_EQ(ok->dump().size(), at_bound.size());
  // One more pair makes 513 levels, just past the bound.
  EXPECT_FALSE(parse_json_text("[" + at_bound + "]"));
  // Brackets inside texts are no nesting.
  const std::string text = "\"" + std::string(2000, '[') + "\\\"{\"";
  // The escaped quote does not end the text, so the brace behind it is content too and the real
  // depth is 1.
  EXPECT_TRUE(parse_json_text("[" + text + "]"));
}

TEST(Json, StrictEqualityKeepsIntegersAndFloatsApart) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // -1 and 18446744073709551615 share the same 64 bits, so comparing signed with unsigned by bit
  // pattern would wrongly match them. Key order is ignored while array order counts, and the
  // integer/float distinction holds at any depth. Texts are compared after escapes are resolved
  // but without Unicode normalization: an e with a combining accent differs from é.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1e0", true},
      {"-0.0", "0.0", true},
      {"-1", "18446744073709551615", false},
      {"9223372036854775807", "9223372036854775807", true},
      {"-5", "-5", true},
      {"\"1\"", "1", false},
      {"null", "false", false},
      {"\"é\"", "\"e\\u0301\"", false},
      {"\"\\u00e9\"", "\"é\"", true},
      {"[1, 2]", "[2, 1]", false},
      {"[1, 2]", "[1, 2, 3]", false},
      {"[]", "{}", false},
      {"{\"a\": 1, \"b\": [true]}", "{\"b\": [true], \"a\": 1}", true},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": null}", false},
      {"{\"a\": 1}", "{\"b\": 1}", false},
      {"{\"a\": {\"t\": 1}}", "{\"a\": {\"t\": 1.0}}", false},
      {"[{\"n\": [5]}]", "[{\"n\": [5.0]}]", false},
  };
  for (const auto& c : cases) {
    Json a = parse_json_text(c.a).value(), b = parse_json_text(c.b).value();
    EXPECT_EQ(json_equal_strict(a, b), c.equal) << c.a << " vs " << c.b;
    // The comparison must not depend on which side a value stands.
    EXPECT_EQ(json_equal_strict(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // A built value holds a signed integer where a parsed one holds an unsigned one.
  EXPECT_TRUE(json_equal_strict(Json{{"n", 5}}, parse_json_text("{\"n\": 5}").value()));
  EXPECT_FALSE(json_equal_strict(Json{{"n", 5}}, Json{{"n", 5.0}}));
}

}  // namespace
}  // namespace orvik
