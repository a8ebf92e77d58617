// Reading and checking the seed text, and the pictures it carries.
#include <gtest/gtest.h>

#include "seed/seed_images.hpp"
#include "seed/seed_text.hpp"
#include "seed/seed_fixture.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::seed_doc;
using testing::seed_json;

// Follows the seed text from the page's JSON to stored pictures. The reader checks fields and
// types, the validator then checks the content, and the picture functions decode the base64, store
// the bytes and put their names into the document. The cases start from the valid English text and
// change one part, so the expected error points to one rule. The validation cases must get through
// the reader first, which keeps the two stages apart.
TEST(SeedText, ReaderNamesTheFieldOrTheTypeItMissed) {
  // Builds a fresh valid text at each call, so changes do not leak between cases. Notes 0, 1 and 2
  // are first, guide and sea.
  auto with = [](auto change) {
    Json value = seed_json("en");
    change(value);
    return value;
  };
  // The message names the missing key, or the value met and the type expected, but not the note it
  // was found in.
  const std::pair<Json, std::string> cases[] = {
      {Json("text"), "invalid type: string \"text\", expected struct SeedText"},
      {with([](Json& v) { v.erase("notebook"); }), "missing field `notebook`"},
      {with([](Json& v) { v["notebook"] = 5; }), "invalid type: integer `5`, expected a string"},
      {with([](Json& v) { v.erase("notes"); }), "missing field `notes`"},
      {with([](Json& v) { v["notes"] = Json::object(); }), "invalid type: map, expected a sequence"},
      {with([](Json& v) { v["notes"][1] = 3; }), "invalid type: integer `3`, expected struct SeedNote"},
      {with([](Json& v) { v["notes"][0].erase("key"); }), "missing field `key`"},
      {with([](Json& v) { v["notes"][0].erase("doc"); }), "missing field `doc`"},
      {with([](Json& v) { v["notes"][0]["tags"] = {"a", 2}; }), "invalid type: integer `2`, expected a string"},
      {with([](Json& v) { v["notes"][2]["images"][0].erase("data"); }), "missing field `data`"},
      {with([](Json& v) { v["notes"][2]["sourceUrl"] = true; }), "invalid type: boolean `true`, expected a string"},
      {with([](Json& v) { v["lang"] = nullptr; }), "invalid type: null, expected a string"},
  };
  for (const auto& [value, error] : cases) {
    auto text = read_seed_text(value);
    ASSERT_FALSE(text) << value.dump();
    EXPECT_EQ(text.error(), error) << value.dump();
  }

  // Unknown keys are ignored, optional ones default, a null source counts as absent.
  Json value = with([](Json& v) {
    v["extra"] = 1;
    v.erase("lang");
    v["notes"][0].erase("tags");
    // Null is accepted here although it is refused for `lang` above: a source is optional as a
    // value, the language only as a key.
    v["notes"][2]["sourceUrl"] = nullptr;
  });
  auto text = read_seed_text(value);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->lang, "");
  EXPECT_TRUE(text->notes[0].tags.empty());
  EXPECT_FALSE(text->notes[2].source_url);
  // An empty language passes the validator; it is the relocalising that refuses it.
  EXPECT_TRUE(validate_seed_text(*text));
}

TEST(SeedText, ValidationStopsAtTheFirstFaultInItsOrder) {
  auto with = [](auto change) {
    Json value = seed_json("en");
    change(value);
    return value;
  };
  // The data is a run of the letter A, enough for a check that goes by length and does not decode.
  auto image = [](size_t data_size, const char* mime = "image/png") {
    return Json{{"name", "p.png"}, {"mime", mime}, {"data", std::string(data_size, 'A')}};
  };
  auto images = [&](size_t count, size_t data_size = 4) {
    Json list = Json::array();
    for (size_t i = 0; i < count; ++i) list.push_back(image(data_size));
    return list;
  };
  auto placeholders = [](size_t count) {
    std::vector<std::string> out;
    // A count of 3 gives seed-image:0, seed-image:1 and seed-image:2.
    for (size_t i = 0; i < count; ++i) out.push_back("seed-image:" + std::to_string(i));
    return out;
  };
  // The order of the checks shows in the errors. A fourth note that repeats the first is reported
  // as "seed text is empty", not as a duplicate, so the number of notes is checked before their
  // keys. A wide space counts as blank, and the https prefix must be in small letters.
  const std::pair<Json, std::string> cases[] = {
      {with([](Json& v) { v["notebook"] = " \t\u3000"; }), "seed text is empty"},
      {with([](Json& v) { v["notes"] = Json::array(); }), "seed text is empty"},
      {with([](Json& v) { v["notes"].push_back(v["notes"][0]); }), "seed text is empty"},
      {with([](Json& v) { v["notes"][1]["key"] = "intro"; }), "unknown seed note: intro"},
      {with([](Json& v) { v["notes"][1]["key"] = "first"; }), "seed note twice: first"},
      {with([](Json& v) { v["notes"][1]["title"] = "  "; }), "seed note guide is empty"},
      {with([](Json& v) { v["notes"][1]["doc"] = "text"; }), "seed note guide is empty"},
      {with([](Json& v) { v["notes"][1]["doc"]["type"] = "paragraph"; }), "seed note guide is empty"},
      {with([](Json& v) { v["notes"][1]["doc"].erase("type"); }), "seed note guide is empty"},
      {with([](Json& v) { v["notes"][2]["sourceUrl"] = "http://example.org"; }), "seed source must be https"},
      {with([](Json& v) { v["notes"][2]["sourceUrl"] = "HTTPS://example.org"; }), "seed source must be https"},
      {with([&](Json& v) {
         v["notes"][2]["images"] = images(5);
         // The document shows all five pictures, so their number is the one thing wrong.
         v["notes"][2]["doc"] = seed_doc("sea", placeholders(5));
       }),
       "seed note sea: bad image"},
      {with([&](Json& v) { v["notes"][2]["images"][0] = image(4, "application/pdf"); }), "seed note sea: bad image"},
      {with([&](Json& v) { v["notes"][2]["images"][0] = image(8'000'001); }), "seed note sea: bad image"},
      {with([&](Json& v) {
         v["notes"][2]["images"] = images(2);
         // The second picture has no node in the document. Pictures are counted from 0, hence
         // image 1 in the message.
         v["notes"][2]["doc"] = seed_doc("sea", {"seed-image:0"});
       }),
       "seed note sea: image 1 is not in the document"},
      {with([&](Json& v) {
         v["notes"][2]["images"] = images(2);
         // Both pictures find their nodes, but seed-image:2 is left over with no picture behind
         // it.
         v["notes"][2]["doc"] = seed_doc("sea", placeholders(3));
       }),
       "seed note sea: the document refers to a missing image"},
      {with([](Json& v) { v["notes"][0]["doc"] = seed_doc("seed-image:0 is how a picture is named"); }),
       "seed note first: the document refers to a missing image"},
      // A node of another type carrying the placeholder is not the picture's node.
      {with([](Json& v) {
         v["notes"][2]["doc"]["content"].push_back(Json{{"type", "attachment"}, {"attrs", {{"blob", "seed-image:0"}}}});
       }),
       "seed note sea: the document refers to a missing image"},
  };
  for (const auto& [value, error] : cases) {
    auto text = read_seed_text(value);
    // The reader has to accept these texts, otherwise the validator would not be what is tested.
    ASSERT_TRUE(text) << text.error();
    auto valid = validate_seed_text(*text);
    ASSERT_FALSE(valid) << error;
    EXPECT_EQ(valid.error(), error);
  }

  // The limits themselves pass: four pictures, 8,000,000 characters of data.
  for (const Json& value : {with([&](Json& v) {
                              v["notes"][2]["images"] = images(4);
                              v["notes"][2]["doc"] = seed_doc("sea", placeholders(4));
                            }),
                            with([&](Json& v) { v["notes"][2]["images"][0] = image(8'000'000); })}) {
    auto text = read_seed_text(value);
    ASSERT_TRUE(text);
    EXPECT_TRUE(validate_seed_text(*text));
  }
}

TEST(SeedImages, DecodingIsStrictAndNamesNoteAndPicture) {
  // No whitespace is skipped and padding is required. "Zh==" encodes one byte: 6 bits from Z and
  // the upper 2 from h, 100001, whose lower four bits must be zero but are 0001. "Zg==" ends in
  // 100000 and gives "f".
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\nZm9v", "seed image sea/1: invalid byte 0x0A at offset 4"},
      {"Zm9v Zm9v", "seed image sea/1: invalid byte 0x20 at offset 4"},
      {"Zm9vZg", "seed image sea/1: length 6 is not a multiple of 4"},
      {"Zh==", "seed image sea/1: stray bits in the last character at offset 1"},
      {"Zm9v*m9v", "seed image sea/1: invalid character \"*\" at offset 4"},
  };
  for (const auto& [data, error] : cases) {
    SeedNote note{.key = "sea"};
    // The first picture is good, so the error must name the second, sea/1, counted from 0.
    note.images = {SeedImage{"a.png", "image/png", "Zm9v"}, SeedImage{"b.png", "image/png", data}};
    auto decoded = decode_seed_images({SeedNote{.key = "first"}, note});
    ASSERT_FALSE(decoded) << data;
    EXPECT_EQ(decoded.error(), error);
  }
  SeedNote note{.key = "sea"};
  note.images = {SeedImage{"a.png", "image/png", "Zm9v"}, SeedImage{"b.png", "image/png", "Zg=="}};
  auto decoded = decode_seed_images({SeedNote{.key = "first"}, note});
  ASSERT_TRUE(decoded) << decoded.error();
  // The result runs parallel to the notes: a note without pictures gets an empty list, so the
  // indexes still match.
  EXPECT_EQ(*decoded, (std::vector<std::vector<std::string>>{{}, {"foo", "f"}}));
}

TEST(SeedImages, PlaceholdersGiveWayOnlyInImageNodes) {
  // Nodes 1 and 3 show the same picture and must both change, while node 2 belongs to another.
  Json doc = seed_doc("text", {"seed-image:0", "seed-image:1", "seed-image:0"});
  doc["content"].push_back(Json{{"type", "attachment"}, {"attrs", {{"blob", "seed-image:0"}}}});
  // Here `attrs` is a string instead of an object. The walk must pass over it without trying to
  // read a blob from it.
  doc["content"].push_back(Json{{"type", "image"}, {"attrs", "seed-image:0"}});
  EXPECT_TRUE(replace_seed_image(doc, "seed-image:0", "name0"));
  EXPECT_EQ(doc["content"][1]["attrs"]["blob"], "name0");
  EXPECT_EQ(doc["content"][3]["attrs"]["blob"], "name0");
  EXPECT_EQ(doc["content"][1]["attrs"]["alt"], "sea");
  EXPECT_EQ(doc["content"][2]["attrs"]["blob"], "seed-image:1");
  EXPECT_EQ(doc["content"][4]["attrs"]["blob"], "seed-image:0");
  // False tells the caller that no node showed this picture.
  EXPECT_FALSE(replace_seed_image(doc, "seed-image:7", "x"));

  // The value counts at any depth, and the prefix is enough: "9x" is no valid index, but it is
  // still a leftover.
  EXPECT_TRUE(refers_to_seed_image(Json{{"a", Json::array({1, Json{{"b", "seed-image:9x"}}})}}));
  // An object key does not count, nor does a placeholder further inside a text.
  EXPECT_FALSE(refers_to_seed_image(Json{{"seed-image:0", "key only"}, {"t", "a seed-image:0"}}));
}

class SeedImagesStore : public testing::NewVaultTest {};

TEST_F(SeedImagesStore, OnePictureShownTwiceIsOneEntryOfFourKeys) {
  SeedNote note{.key = "sea", .title = "Sea", .doc = seed_doc("sea", {"seed-image:0", "seed-image:1", "seed-image:0"})};
  // The base64 field is empty because the decoded bytes are passed separately, in the order of the
  // pictures.
  note.images = {SeedImage{"sea.png", "image/png", ""}, SeedImage{"gull.webp", "image/webp", ""}};
  auto stored = store_seed_images(vault(), note, {"sea bytes", "gull bytes"});
  ASSERT_TRUE(stored) << stored.error();
  const std::string sea = sha256_hex("sea bytes");
  const std::string gull = sha256_hex("gull bytes");
  // One entry per picture, not per node: the sea is shown twice but listed once. The sizes count
  // the decoded bytes, 9 for "sea bytes" and 10 for "gull bytes".
  EXPECT_EQ(stored->resources, (Json::array({Json{{"sha256", sea}, {"size", 9}, {"mime", "image/png"}, {"name", "sea.png"}},
                                             Json{{"sha256", gull}, {"size", 10}, {"mime", "image/webp"}, {"name", "gull.webp"}}})));
  EXPECT_EQ(stored->doc["content"][1]["attrs"]["blob"], sea);
  EXPECT_EQ(stored->doc["content"][2]["attrs"]["blob"], gull);
  EXPECT_EQ(stored->doc["content"][3]["attrs"]["blob"], sea);
  EXPECT_EQ(note.doc["content"][1]["attrs"]["blob"], "seed-image:0");  // the seed text is left as it was
  // The hash put into the document is also what the stored file is found by.
  EXPECT_TRUE(std::filesystem::exists(*blob_file_path(vault(), sea)));
  EXPECT_TRUE(std::filesystem::exists(*blob_file_path(vault(), gull)));

  // A picture the document does not show fails after the earlier ones were stored.
  note.doc = seed_doc("sea", {"seed-image:0"});
  auto missing = store_seed_images(vault(), note, {"sea bytes", "gull bytes"});
  ASSERT_FALSE(missing);
  // The storing step makes this check itself, with the validator's wording, so it does not depend
  // on validation having run before.
  EXPECT_EQ(missing.error(), "seed note sea: image 1 is not in the document");
}

}  // namespace
}  // namespace orvik
