/*
 * Checks how config.json, the model files on disk and the secret store together decide which AI
 * engine runs and with which settings. The tests write settings text into a temporary folder, then
 * either read the parsed fields with read_ai_config or go through the local check helper for the
 * chosen engine. That helper runs the engine check first and then fetches the state it left
 * behind. The state is fetched without naming a folder, so a result belongs to the latest check
 * and has to be read right after it.
 */
#include "config/ai_config.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using AiConfigKind = AiEngineState::Kind;
using testing::TempDir;
using testing::write_bytes;

// The model counts as present only when the sizes match exactly: a tokenizer one byte short or a
// model one byte long gives Off in the cases below.
constexpr uintmax_t kConfigSize = 655, kTokenizerSize = 17082730, kModelSize = 470641600;

// Sparse files of the given sizes in the built-in model folder; a size of 0 leaves the file out.
void place_model(const fs::path& data_dir, uintmax_t config, uintmax_t tokenizer, uintmax_t model) {
  auto folder = builtin_model_folder(data_dir);
  fs::create_directories(folder);
  auto place = [&](const char* name, uintmax_t size) {
    if (size == 0) return;
    // resize_file needs an existing file, so an empty one is created first. Growing it writes no
    // data, which keeps a model of some 470 MB cheap where the file system supports sparse files.
    write_bytes(folder / name, "");
    fs::resize_file(folder / name, size);
  };
  place("config.json", config);
  place("tokenizer.json", tokenizer);
  place("model.safetensors", model);
}

AiEngineState check(const fs::path& data_dir, const SecretStore& secrets) {
  check_ai_engine(data_dir, secrets);
  // The state must be fetched after the check above, which is what sets it.
  auto state = ai_engine_state();
  EXPECT_TRUE(state);
  // EXPECT_TRUE records a missing state but does not stop the test, so a default state is returned
  // instead of dereferencing nothing.
  return state ? *state : AiEngineState{};
}

TEST(AiConfig, EngineChoice) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    // The order is config.json, tokenizer.json, model.safetensors, the same as the parameters of
    // place_model.
    uintmax_t sizes[3];  // model files; all 0: none
    AiConfigKind expected;
  };
  // An engine name counts only when spelled exactly; "Builtin" or " api" leaves the choice
  // automatic, which means Builtin with a complete model and Off without one. A named engine wins
  // over what is on disk: "off" ignores a present model, and "builtin" stays Builtin with no
  // files. One bad known field voids the whole ai object, so "api" with sampleChars -1 falls back
  // to the automatic choice and, having no model, ends as Off rather than Api.
  const Case cases[] = {
      {"no file, no model", nullptr, {0, 0, 0}, AiConfigKind::Off},
      {"no file, model present", nullptr, {kConfigSize, kTokenizerSize, kModelSize}, AiConfigKind::Builtin},
      {"not JSON, model present", "{ai", {kConfigSize, kTokenizerSize, kModelSize}, AiConfigKind::Builtin},
      {"api", R"({"ai": {"engine": "api"}})", {0, 0, 0}, AiConfigKind::Api},
      {"off despite model", R"({"ai": {"engine": "off"}})", {kConfigSize, kTokenizerSize, kModelSize}, AiConfigKind::Off},
      {"ollama", R"({"ai": {"engine": "ollama"}})", {0, 0, 0}, AiConfigKind::Ollama},
      {"builtin without model", R"({"ai": {"engine": "builtin"}})", {0, 0, 0}, AiConfigKind::Builtin},
      {"capitalised is automatic", R"({"ai": {"engine": "Builtin"}})", {0, 0, 0}, AiConfigKind::Off},
      {"padded is automatic", R"({"ai": {"engine": " api"}})", {0, 0, 0}, AiConfigKind::Off},
      {"negative sampleChars voids ai", R"({"ai": {"engine": "api", "sampleChars": -1}})", {0, 0, 0}, AiConfigKind::Off},
      {"fractional sampleChars voids ai", R"({"ai": {"engine": "api", "sampleChars": 1.5}})", {0, 0, 0}, AiConfigKind::Off},
      {"wrongly typed text voids ai", R"({"ai": {"engine": "api", "model": 5}})", {0, 0, 0}, AiConfigKind::Off},
      {"wrongly typed flag voids ai", R"({"ai": {"engine": "api", "sendText": "yes"}})", {0, 0, 0}, AiConfigKind::Off},
      {"duplicated field voids ai", R"({"ai": {"engine": "api", "model": "a", "model": "b"}})", {0, 0, 0}, AiConfigKind::Off},
      {"duplicated unknown field is ignored", R"({"ai": {"engine": "api", "x": 1, "x": [2]}})", {0, 0, 0}, AiConfigKind::Api},
      {"unknown field of any type", R"({"ai": {"engine": "api", "extra": {"a": [1]}}})", {0, 0, 0}, AiConfigKind::Api},
      {"null counts as absent", R"({"ai": {"engine": "api", "model": null}})", {0, 0, 0}, AiConfigKind::Api},
      {"same names outside ai", R"({"sync": {"engine": 1, "engine": 2}, "ai": {"engine": "api"}})", {0, 0, 0}, AiConfigKind::Api},
      {"last of two ai keys", R"({"ai": {"engine": "api", "engine": "api"}, "ai": {"engine": "ollama"}})", {0, 0, 0}, AiConfigKind::Ollama},
      {"ai not an object", R"({"ai": "api"})", {kConfigSize, kTokenizerSize, kModelSize}, AiConfigKind::Builtin},
      {"byte-order mark", "\xEF\xBB\xBF{\"ai\": {\"engine\": \"ollama\"}}", {0, 0, 0}, AiConfigKind::Ollama},
      {"tokenizer one byte short", R"({"ai": {"engine": ""}})", {kConfigSize, kTokenizerSize - 1, kModelSize}, AiConfigKind::Off},
      {"model one byte long", nullptr, {kConfigSize, kTokenizerSize, kModelSize + 1}, AiConfigKind::Off},
      {"config.json missing", nullptr, {0, kTokenizerSize, kModelSize}, AiConfigKind::Off},
      {"model missing", nullptr, {kConfigSize, kTokenizerSize, 0}, AiConfigKind::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and store, so model files or settings of an earlier case
    // cannot change the choice.
    TempDir dir;
    MemorySecretStore secrets;
    if (c.config) write_bytes(dir / "config.json", c.config);
    // With all three sizes 0 the model folder itself is not created either, which is the state of
    // a fresh data folder.
    if (c.sizes[0] || c.sizes[1] || c.sizes[2]) place_model(dir.path(), c.sizes[0], c.sizes[1], c.sizes[2]);
    auto state = check(dir.path(), secrets);
    EXPECT_EQ(state.kind, c.expected);
    // The folder is reported for these two engines even when it does not exist, as in the "api"
    // and "builtin without model" cases. For Off and Ollama the path must be empty.
    bool carries_folder = state.kind == AiConfigKind::Api || state.kind == AiConfigKind::Builtin;
    EXPECT_EQ(state.model_folder, carries_folder ? dir / "models/multilingual-e5-small" : fs::path());
    // Only the Api state carries the parsed settings; for the other kinds the pointer must be
    // null, so code using it has to look at the kind first.
    EXPECT_EQ(state.config != nullptr, state.kind == AiConfigKind::Api);
  }
}

TEST(AiConfig, AModelFileThatIsAFolderIsNotTheModel) {
  TempDir dir;
  MemorySecretStore secrets;
  // Size 0 leaves config.json out, which frees the name for the folder made next. The other two
  // files are right, so only the folder can be the cause of Off.
  place_model(dir.path(), 0, kTokenizerSize, kModelSize);
  fs::create_directory(builtin_model_folder(dir.path()) / "config.json");
  EXPECT_EQ(check(dir.path(), secrets).kind, AiConfigKind::Off);
}

TEST(AiConfig, DefaultsFillEmptyAndBlankFields) {
  TempDir dir;
  MemorySecretStore secrets;
  write_bytes(dir / "config.json", R"({"ai": {"provider": " \t", "model": "", "anthropicModel": "\u00a0",
      "localModel": "llama3", "sampleChars": 0, "openaiModel": "", "customUrl": "https://c/"}})");
  AiConfig config = read_ai_config(dir.path(), secrets);
  EXPECT_EQ(config.provider, "groq");
  EXPECT_EQ(config.model, "openai/gpt-oss-20b");
  EXPECT_EQ(config.anthropic_model, "claude-sonnet-5");
  EXPECT_EQ(config.local_model, "llama3");
  // This field has no default, so an empty value stays empty, unlike model and provider above.
  EXPECT_EQ(config.openai_model, "");
  EXPECT_EQ(config.custom_url, "https://c/");
  EXPECT_EQ(config.sample_chars, 8000u);
  EXPECT_FALSE(config.send_text);
  EXPECT_EQ(config.engine, "");

  write_bytes(dir / "config.json", R"({"ai": {"sampleChars": 12, "sendText": true, "provider": " openai "}})");
  config = read_ai_config(dir.path(), secrets);
  // Any positive count is taken as it is; 12 is not raised to some minimum.
  EXPECT_EQ(config.sample_chars, 12u);
  EXPECT_TRUE(config.send_text);
  EXPECT_EQ(config.provider, " openai ");  // only a blank value is replaced
}

TEST(AiConfig, TheLargerModelMovesToTheSmallerUnlessPickedExplicitly) {
  struct Case {
    const char* ai;
    const char* model;
  };
  // The name is compared without its surrounding spaces but with its case: " openai/gpt-oss-120b "
  // is moved, "openai/gpt-oss-120B" is not. When modelPicked is true the text comes back
  // untouched, spaces included.
  const Case cases[] = {
      {R"({"model": " openai/gpt-oss-120b "})", "openai/gpt-oss-20b"},
      {R"({"model": " openai/gpt-oss-120b ", "modelPicked": false})", "openai/gpt-oss-20b"},
      {R"({"model": " openai/gpt-oss-120b ", "modelPicked": true})", " openai/gpt-oss-120b "},
      {R"({"model": "openai/gpt-oss-120B"})", "openai/gpt-oss-120B"},
      {R"({"model": "meta/llama"})", "meta/llama"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ai);
    TempDir dir;
    MemorySecretStore secrets;
    write_bytes(dir / "config.json", std::string(R"({"ai": )") + c.ai + "}");
    EXPECT_EQ(read_ai_config(dir.path(), secrets).model, c.model);
  }
}

TEST(AiConfig, ProviderKeysComeFromTheSecretStoreBeforeTheFile) {
  TempDir dir;
  MemorySecretStore secrets;
  write_bytes(dir / "config.json", R"({"ai": {"engine": "api", "key": "file-key", "openaiKey": "file-openai"}})");
  // The items cover the combinations: "key" is in both places and the store wins, "customKey" is
  // only stored, "openaiKey" is only in the file, and the anthropic key is in neither and stays
  // empty.
  ASSERT_TRUE(secrets.set(ai_key_item("key"), "stored-key"));
  ASSERT_TRUE(secrets.set(ai_key_item("customKey"), "stored-custom"));

  auto state = check(dir.path(), secrets);
  ASSERT_EQ(state.kind, AiConfigKind::Api);
  EXPECT_EQ(state.config->key.view(), "stored-key");
  EXPECT_EQ(state.config->openai_key.view(), "file-openai");  // an older file's key, none stored
  EXPECT_EQ(state.config->custom_key.view(), "stored-custom");
  EXPECT_TRUE(state.config->anthropic_key.empty());

  // A store that cannot be read counts as holding nothing; the check still completes.
  secrets.fail(MemorySecretStore::Op::Get, "locked");
  // The store still holds "stored-key", but with reads failing the value from the file comes
  // through.
  EXPECT_EQ(read_ai_config(dir.path(), secrets).key.view(), "file-key");
}

TEST(AiConfig, DuplicateScanLooksOnlyAtKnownFieldsOfTheTopLevelAiObject) {
  // A parsed object holds one value per name, so a repeated field can be found only in the text.
  // The repeat counts even with another field between the two.
  EXPECT_TRUE(ai_text_has_duplicate_field(R"({"ai": {"key": "a", "nested": {}, "key": "b"}})"));
  // Neither the repeat inside "nested" nor the one beside "ai" counts, since both lie outside the
  // object's own fields.
  EXPECT_FALSE(ai_text_has_duplicate_field(R"({"ai": {"nested": {"key": 1, "key": 2}}, "key": 1, "key": 2})"));
  // An "ai" object that is not at the top level is not the settings object, so its repeats are
  // ignored.
  EXPECT_FALSE(ai_text_has_duplicate_field(R"({"x": {"ai": {"key": 1, "key": 2}}})"));
  EXPECT_FALSE(ai_text_has_duplicate_field(R"({"ai": {"key": "a", "key": "b")"));  // does not parse
}

}  // namespace
}  // namespace orvik
