// The updater's configuration: spellings, repeats, required keys, the transport rule and the
// start-up message; and the version rule of checks.
#include <gtest/gtest.h>

#include "updater/config.hpp"
#include "updater/semver.hpp"

namespace orvik::updater {
namespace {

// `read_config_checked` puts this in front of every error expected below, so the cases list just
// the part that follows it.
constexpr std::string_view kConfigPrefix = "Error deserializing 'plugins.updater' within your Vessa configuration: ";

// The table compares complete messages, so a changed wording fails as surely as a changed rule.
// The separate reads after the loop look at the values, which the table does not do for
// configurations that are accepted.
TEST(UpdaterConfig, ReadsSpellingsAndRefusesWhatTheStartMustNotAccept) {
  struct Case {
    const char* name;
    const char* json;
    std::string error;  // empty: reads
  };
  // Repeats are found across spellings and reported under the camel-case name, even when both
  // values agree or the hyphenated one comes second. An unknown key is no error, so the misspelt
  // flag leaves the default of false in force and the http endpoint is refused. An empty endpoint
  // list reads here; it fails later, when a check is made.
  const Case cases[] = {
      {"hyphenated flag", R"({"pubkey":"k","allow-downgrades":true})", ""},
      {"both spellings", R"({"pubkey":"k","allowDowngrades":false,"allow-downgrades":true})",
       "duplicate field `allowDowngrades`"},
      {"a key written twice", R"({"pubkey":"a","endpoints":[],"pubkey":"b"})", "duplicate field `pubkey`"},
      {"no pubkey", R"({"endpoints":["https://example.org/latest.json"]})", "missing field `pubkey`"},
      {"http endpoint", R"({"pubkey":"k","endpoints":["http://127.0.0.1/latest.json"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"http endpoint allowed", R"({"pubkey":"k","endpoints":["http://127.0.0.1/latest.json"],
         "dangerous-insecure-transport-protocol":true})", ""},
      {"misspelt flag is ignored and keeps its default",
       R"({"pubkey":"k","endpoints":["http://127.0.0.1/x"],"dangerousInsecureTransportProtocoll":true})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"empty endpoint list", R"({"pubkey":"k","endpoints":[]})", ""},
      {"relative endpoint", R"({"pubkey":"k","endpoints":["latest.json"]})", "relative URL without a base"},
      {"wrong type", R"({"pubkey":"k","requireSignedVersion":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"install mode", R"({"pubkey":"k","windows":{"installMode":"loud"}})",
       "unknown variant `loud`, expected one of `passive`, `basicUi`, `quiet`"},
      {"windows keys twice", R"({"pubkey":"k","windows":{"installMode":"quiet","install-mode":"passive"}})",
       "duplicate field `installMode`"},
      {"not an object", R"(["k"])", "invalid type: sequence, expected struct Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_config_checked(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error();
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error(), std::string(kConfigPrefix) + c.error);
    }
  }
  // The third flag is left out of the JSON to show that an absent flag reads as false while its
  // neighbours are set.
  auto hyphenated = read_config_checked(R"({"pubkey":"k","allow-downgrades":true,"require-signed-version":true})");
  ASSERT_TRUE(hyphenated.has_value());
  EXPECT_TRUE(hyphenated->allow_downgrades);
  EXPECT_TRUE(hyphenated->require_signed_version);
  EXPECT_FALSE(hyphenated->dangerous_accept_invalid_certs);
  // Parsing the address lowers the scheme, so `HTTPS` satisfies the transport rule. The braces
  // must come through without percent escapes, or the check could no longer find
  // `{{current_version}}` to replace it.
  auto https = read_config_checked(R"({"pubkey":"k","endpoints":["HTTPS://example.org/latest.json?v={{current_version}}"]})");
  ASSERT_TRUE(https.has_value()) << https.error();
  EXPECT_EQ(https->endpoints.at(0), "https://example.org/latest.json?v={{current_version}}");
}

TEST(UpdaterVersions, LeadingVsBuildMetadataAndDowngrades) {
  // ASSERT macros cannot be used in a lambda that returns a value, so a failed parse is recorded
  // with EXPECT and a default Version lets the remaining cases run.
  auto v = [](std::string_view text) {
    auto parsed = parse_version(without_leading_v(text));
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Version{});
  };
  EXPECT_EQ(v("v1.2.3").text(), "1.2.3");
  EXPECT_EQ(v("vv1.2.3").text(), "1.2.3");
  EXPECT_EQ(v("1.2.3-beta.1+build.7").text(), "1.2.3-beta.1+build.7");

  struct Case {
    const char* current;
    const char* release;
    bool downgrades;
    bool update;
  };
  // Without downgrades a release must rank higher than the current version; with them it merely
  // has to differ. So 1.2.2 is offered to 1.2.3 when the flag is set, yet 1.2.3 itself is not.
  // Numbers compare as numbers, which puts 1.10.0 above 1.9.9 and beta.10 above beta.2.
  const Case cases[] = {
      {"1.2.3", "1.2.4", false, true},
      {"1.2.3", "1.2.3+build2", false, true},   // build metadata counts
      {"1.2.3", "1.2.3-beta", false, false},    // a pre-release ranks below its release
      {"1.2.3-beta.2", "1.2.3-beta.10", false, true},  // numeric identifiers compare as numbers
      {"1.2.3-alpha", "1.2.3-1", false, false},        // digits before letters
      {"1.2.3-alpha", "1.2.3-alpha.1", false, true},   // more identifiers rank higher
      {"1.2.3", "1.2.3", false, false},
      {"1.2.3", "1.2.2", false, false},
      {"1.2.3", "1.2.2", true, true},          // downgrades allowed: a lower version is offered
      {"1.2.3", "1.2.3", true, false},         // ... the same one is not
      {"1.2.3+b1", "1.2.3+b1", true, false},
      {"1.2.3+b1", "1.2.3+b2", true, true},
      {"1.10.0", "1.9.9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.release);
    EXPECT_EQ(is_update(v(c.current), v(c.release), c.downgrades), c.update);
  }

  // These go straight to `parse_version`, without the stripping of a leading v. Exactly three
  // numeric parts are required, leading zeros are refused, and no identifier after `-` or `+` may
  // be empty, which rules out `1.2.3-`, `1.2.3+` and `a..b`.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.x", "", "1.2.3-a..b"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvik::updater
