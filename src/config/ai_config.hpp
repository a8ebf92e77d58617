// The AI settings (the `ai` object of the settings file) and the start-up check that decides which
// AI engine is available. The AI features themselves are outside the back end's core; the check
// only prepares the state they read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {

using Path = std::filesystem::path;

// Every field is optional in the file; an absent field reads as empty, false or 0 here, and
// apply_ai_defaults fills in the defaults. The four provider keys are secrets: they live in the
// secret store, and a key still found in an older file is used only when the store has none.
struct AiConfig {
  std::string provider;
  SecureBytes key;
  SecureBytes anthropic_key;
  SecureBytes openai_key;
  SecureBytes custom_key;
  std::string custom_url;
  std::string model;
  std::string anthropic_model;
  std::string openai_model;
  std::string custom_model;
  std::string local_model;
  bool send_text = false;
  uint64_t sample_chars = 0;
  bool model_picked = false;
  std::string summary_lang;
  // "api", "off", "ollama" or "builtin", compared exactly; anything else means automatic.
  std::string engine;
};

// Reads an `ai` value. Nothing when it is not an object, when a known field has the wrong type
// (a null counts as absent) or when `duplicate_field` says a known field appeared twice in the
// file; unknown fields are ignored whatever their type. Keys come from the value only.
std::optional<AiConfig> parse_ai_config(const Json& ai, bool duplicate_field = false);

// True when the top-level `ai` object in the JSON text names one of the known fields more than
// once. (A parsed Json value keeps only the last of two equal keys, so this looks at the text.)
// Text that does not parse answers false.
bool ai_text_has_duplicate_field(std::string_view config_text);

// Defaults: `provider` "groq", `model` "openai/gpt-oss-20b", `anthropicModel` "claude-sonnet-5",
// `localModel` "qwen2.5:14b" when empty or white space; `sampleChars` 8000 when 0. Then the model
// migration: a `model` that is "openai/gpt-oss-120b" once trimmed, not picked explicitly, becomes
// "openai/gpt-oss-20b" (the larger model was the default once and is slow for most users).
void apply_ai_defaults(AiConfig& config);

// Where each provider key is kept: service "biz.orvik.archive.ai", the field's name as account
// ("key", "anthropicKey", "openaiKey", "customKey"), not synchronised.
SecretItem ai_key_item(std::string_view field);

// The settings as the check sees them: config.json of `data_dir` read without the settings-file
// lock; a missing or malformed file, no `ai`, or an `ai` that parse_ai_config refuses gives an
// all-absent config. Keys are taken from `secrets` first (a failing store counts as no item), then
// from the file. Defaults and the migration are applied. Never fails.
AiConfig read_ai_config(const Path& data_dir, const SecretStore& secrets);

// <data_dir>/models/multilingual-e5-small.
Path builtin_model_folder(const Path& data_dir);

// True when the built-in model's three files are there with exactly their known sizes, checked in
// this order: config.json 655 bytes, tokenizer.json 17082730, model.safetensors 470641600. Only
// file status is read.
bool builtin_model_present(const Path& model_folder);

struct AiEngineState {
  enum class Kind { Api, Builtin, Ollama, Off };
  Kind kind = Kind::Off;
  // Api only: the settings with defaults and keys.
  std::shared_ptr<const AiConfig> config;
  // Api and Builtin: the built-in model folder.
  Path model_folder;
};

// Decides the engine from settings already read: "api", "off", "ollama" and "builtin" as named
// ("builtin" whether or not the model is there); anything else is automatic: Builtin when the
// model is present, else Off.
AiEngineState decide_ai_engine(AiConfig config, const Path& data_dir);

// The start-up check: reads the settings, decides and stores the state with set_ai_engine_state.
// Never fails and logs nothing. Runs on a thread of its own; takes no settings-file lock.
void check_ai_engine(const Path& data_dir, const SecretStore& secrets);

// The process-wide engine state, under a reader-writer lock, replaced as a whole. Empty (nullptr)
// until the check has finished.
void set_ai_engine_state(AiEngineState state);
std::shared_ptr<const AiEngineState> ai_engine_state();

}  // namespace orvik
