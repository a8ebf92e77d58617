// Reading entries and pages of the server's change journal.
#include <gtest/gtest.h>

#include "sync/change.hpp"

namespace orvik {
namespace {

// Shaped like a SHA-256 in hex: 64 characters, each a hex digit. The entries built from it name no
// real content, so it matches no particular bytes.
const std::string kChangeSha(64, 'a');

// Reads one entry through the page reader, so duplicate keys are seen as the parser meets them.
std::expected<Change, std::string> read_entry(const std::string& entry_text) {
  // The text goes between the brackets as it stands, not through a JSON value first, because
  // building an object would already have merged repeated keys. A row must therefore be exactly
  // one JSON value.
  auto page = read_changes_page(R"({"changes":[)" + entry_text + "]}");
  if (!page) return std::unexpected(page.error().text);
  // at() throws on an empty page, so a reader that dropped the entry fails the test instead of
  // reading past the end.
  return page->changes.at(0);
}

// An entry may be an object read by name or an array read by position, in the order seq, path,
// sha256, size, deleted. The last three may be left out and become no digest, 0 and false: [1,"a"]
// is accepted, while [1] is refused because the path is required. Unknown keys are skipped but may
// not repeat. 9223372036854775807 is the largest seq, one more is refused, and so is 1.0 although
// it is a whole number.
TEST(SyncChange, EntryTable) {
  struct Case {
    std::string entry;
    std::optional<Change> change;  // nothing: refused
    // The default lets accepted rows leave the error text out.
    std::string error = {};
  };
  const Case cases[] = {
      {R"({"seq":7,"path":"tags/x.json"})", Change{7, "tags/x.json", std::nullopt, 0, false}},
      {R"({"seq":7,"path":"tags/x.json","sha256":")" + kChangeSha + R"(","size":12,"deleted":true})",
       Change{7, "tags/x.json", kChangeSha, 12, true}},
      {R"({"seq":-3,"path":"p","sha256":null})", Change{-3, "p", std::nullopt, 0, false}},
      {R"({"seq":1,"path":"p","extra":{"any":[1,2]}})", Change{1, "p", std::nullopt, 0, false}},
      {R"({"seq":9223372036854775807,"path":"p"})", Change{INT64_MAX, "p", std::nullopt, 0, false}},
      {R"([1,"a"])", Change{1, "a", std::nullopt, 0, false}},
      {R"([1,"a",")" + kChangeSha + R"(",5,false])", Change{1, "a", kChangeSha, 5, false}},
      {R"({"seq":1,"path":"p","size":1.5})", std::nullopt, "changes: invalid type: floating point `1.5`, expected i64"},
      {R"({"seq":1.0,"path":"p"})", std::nullopt, "changes: invalid type: floating point `1.0`, expected i64"},
      {R"({"seq":9223372036854775808,"path":"p"})", std::nullopt,
       "changes: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"seq":null,"path":"p"})", std::nullopt, "changes: invalid type: null, expected i64"},
      {R"({"seq":1,"path":null})", std::nullopt, "changes: invalid type: null, expected a string"},
      {R"({"seq":1,"path":"p","deleted":null})", std::nullopt, "changes: invalid type: null, expected a boolean"},
      {R"({"seq":1,"path":"p","deleted":1})", std::nullopt, "changes: invalid type: integer `1`, expected a boolean"},
      {R"({"seq":1,"path":"p","sha256":5})", std::nullopt, "changes: invalid type: integer `5`, expected a string"},
      {R"({"path":"p"})", std::nullopt, "changes: missing field `seq`"},
      {R"({})", std::nullopt, "changes: missing field `seq`"},
      {R"({"seq":1})", std::nullopt, "changes: missing field `path`"},
      {R"({"seq":1,"path":"p","seq":2})", std::nullopt, "changes: duplicate field `seq`"},
      {R"({"seq":1,"path":"p","extra":1,"extra":2})", std::nullopt, "changes: duplicate field `extra`"},
      {R"([1])", std::nullopt, "changes: invalid length 1, expected struct Change with 5 elements"},
      {R"([1,"a",null,0,false,1])", std::nullopt, "changes: invalid length 6, expected fewer elements in array"},
      {R"("x")", std::nullopt, "changes: invalid type: string \"x\", expected struct Change"},
  };
  for (const auto& c : cases) {
    auto got = read_entry(c.entry);
    // The row decides which side of the result may be read. ASSERT ends the test before the value
    // or the error of the wrong side is touched.
    if (c.change) {
      ASSERT_TRUE(got) << c.entry << ": " << got.error();
      EXPECT_EQ(*got, *c.change) << c.entry;
    } else {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(got.error(), c.error) << c.entry;
    }
  }
}

// Either sign is enough alone: a missing digest with deleted false, or deleted true with a digest.
// Only an entry with a digest and without the flag stands for content.
TEST(SyncChange, DeletionMeansDeletedOrNoDigest) {
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_TRUE((Change{1, "p", std::nullopt, 0, false}).is_deletion());
  EXPECT_TRUE((Change{1, "p", kChangeSha, 0, true}).is_deletion());
  EXPECT_FALSE((Change{1, "p", kChangeSha, 3, false}).is_deletion());
}

TEST(SyncChange, PageFieldsAndFailures) {
  // The entry's seq is 3 and the page's own is 9, so a reader that confused the two would show.
  auto page = read_changes_page(R"({"changes":[{"seq":3,"path":"p"}],"next":3,"more":true,"seq":9,"epoch":"e2"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next, 3);
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->seq, 9);
  EXPECT_EQ(page->epoch, "e2");

  // Only an i64 counts as next or seq, only the boolean true as more.
  page = read_changes_page(R"({"changes":[],"next":"3","more":"true","seq":1.5})");
  // Wrong types in these fields do not fail the page, unlike wrong types inside an entry. They
  // fall back to no next, false and 0.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->next, std::nullopt);
  EXPECT_FALSE(page->more);
  EXPECT_EQ(page->seq, 0);
  EXPECT_EQ(page->epoch, std::nullopt);

  // A repeated key outside the entries is not an entry's fault.
  EXPECT_TRUE(read_changes_page(R"({"changes":[],"x":1,"x":2})"));

  // One bad entry fails the whole page, as an offline condition.
  auto bad = read_changes_page(R"({"changes":[{"seq":1,"path":"a"},{"seq":2}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SyncError::offline("changes: missing field `path`"));
  EXPECT_EQ(sync_error_text(bad.error()), "offline: changes: missing field `path`");

  // An array is refused for the page as a whole, although a single entry may be written as one.
  auto not_object = read_changes_page("[1]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text, "changes: invalid type: sequence, expected struct ChangesPage");
  auto no_array = read_changes_page(R"({"changes":{}})");
  ASSERT_FALSE(no_array);
  EXPECT_EQ(no_array.error().text, "changes: invalid type: map, expected a sequence");

  // Only the start of the text is compared; the detail after the colon is left open but is printed
  // on failure.
  auto cut = read_changes_page(R"({"changes":[{"seq":1,)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, SyncError::Kind::Offline);
  EXPECT_TRUE(cut.error().text.starts_with("answer cut short: ")) << cut.error().text;
}

}  // namespace
}  // namespace orvik
