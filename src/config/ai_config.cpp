/*
 * Turns the stored settings into one AI configuration and picks from it the engine that is
 * published to the whole process. One table of names and member pointers drives the typed reading
 * of the JSON, the search for repeated names and the lookup of secrets. A check reads the file,
 * lays stored secrets over it, fills in defaults, decides the engine and then swaps the result in.
 * The shared state is a single pointer behind a reader-writer lock, and readers get null until a
 * first state has been set.
 */
#include "config/ai_config.hpp"

#include <array>
#include <set>
#include <shared_mutex>
#include <sys/stat.h>
#include <variant>

#include "config/config_file.hpp"
#include "util/fs.hpp"

namespace orvik {
namespace {

using TextField = std::string AiConfig::*;
using SecretField = SecureBytes AiConfig::*;
using BoolField = bool AiConfig::*;
using CountField = uint64_t AiConfig::*;

// Ties a JSON name to the member it fills. The variant's alternative also decides which JSON type
// is accepted, so a member's type and its check cannot drift apart.
struct AiField {
  std::string_view name;
  std::variant<TextField, SecretField, BoolField, CountField> member;
};

// A new setting needs a line here and a larger array size. For the secret fields the name is also
// the account in the secret store, so renaming one would leave its stored key unfound.
const std::array<AiField, 16> kFields{{
    {"provider", &AiConfig::provider},
    {"key", &AiConfig::key},
    {"anthropicKey", &AiConfig::anthropic_key},
    {"openaiKey", &AiConfig::openai_key},
    {"customKey", &AiConfig::custom_key},
    {"customUrl", &AiConfig::custom_url},
    {"model", &AiConfig::model},
    {"anthropicModel", &AiConfig::anthropic_model},
    {"openaiModel", &AiConfig::openai_model},
    {"customModel", &AiConfig::custom_model},
    {"localModel", &AiConfig::local_model},
    {"sendText", &AiConfig::send_text},
    {"sampleChars", &AiConfig::sample_chars},
    {"modelPicked", &AiConfig::model_picked},
    {"summaryLang", &AiConfig::summary_lang},
    {"engine", &AiConfig::engine},
}};

bool is_known_field(std::string_view name) {
  for (const auto& f : kFields)
    if (f.name == name) return true;
  return false;
}

// Stores `value` into the member when its type fits. A negative or fractional count does not fit.
bool assign_field(AiConfig& config, const AiField& spec, const Json& value) {
  // A null counts as absent: the member keeps its initial value and the field is not refused.
  if (value.is_null()) return true;
  return std::visit(
      [&](auto member) -> bool {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, TextField>) {
          if (!value.is_string()) return false;
          config.*member = value.get<std::string>();
        } else if constexpr (std::is_same_v<M, SecretField>) {
          if (!value.is_string()) return false;
          // Reads the text by reference, so no further plain string copy of the key is made here.
          config.*member = SecureBytes(value.get_ref<const std::string&>());
        } else if constexpr (std::is_same_v<M, BoolField>) {
          if (!value.is_boolean()) return false;
          config.*member = value.get<bool>();
        } else {
          // Non-negative numbers from parsed text are held as unsigned; the signed branch takes
          // values built in code. So 8000 is stored, while -1 and 1.5 are refused.
          if (value.is_number_unsigned()) {
            config.*member = value.get<uint64_t>();
          } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
            config.*member = static_cast<uint64_t>(value.get<int64_t>());
          } else {
            return false;
          }
        }
        return true;
      },
      spec.member);
}

// Decodes one code point at `pos`, or nothing for malformed bytes.
std::optional<char32_t> decode_at(std::string_view s, size_t pos, size_t& len) {
  // The caller must pass a position inside the text, as this byte is read without a check.
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // The lead byte gives the length. A continuation byte (0x80 to 0xBF) cannot start a code point
  // and gives 0, and a sequence running past the end is refused before its bytes are read.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || pos + n > s.size()) return std::nullopt;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
  // C2 A0 the lead gives 2, and shifting by six and adding 0x20 gives 0xA0, the no-break space.
  char32_t cp = c & (0x3F >> (n - 1));
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  len = n;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends, as a user's stray blank or pasted no-break space may be.
std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    auto cp = decode_at(s, begin, len);
    if (!cp || !is_white_space(*cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    auto cp = decode_at(s, start, len);
    // The code point must end exactly at the current end. In the bytes 61 20 80 the step back
    // lands on the blank, which is one byte long and ends before the stray 80, so trimming stops
    // there.
    if (!cp || start + len != end || !is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// A field that holds more than white space is left as it is, including blanks around it; trimming
// is used for the test alone.
void default_when_blank(std::string& field, std::string_view fallback) {
  if (trim_white_space(field).empty()) field = fallback;
}

bool file_has_size(const Path& path, off_t size) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size == size;
}

std::shared_mutex& engine_state_lock() {
  static std::shared_mutex m;
  return m;
}

// The reference gives direct access to the shared pointer, so a caller must hold engine_state_lock
// for as long as it uses it.
std::shared_ptr<const AiEngineState>& engine_state_slot() {
  static std::shared_ptr<const AiEngineState> slot;
  return slot;
}

}  // namespace

// One bad field refuses the whole object: a text in "sendText" discards a valid "model" beside it
// too. The duplicate flag has to come from the caller, since the parsed value no longer shows
// repeats.
std::optional<AiConfig> parse_ai_config(const Json& ai, bool duplicate_field) {
  if (!ai.is_object() || duplicate_field) return std::nullopt;
  AiConfig config;
  for (const auto& spec : kFields) {
    auto it = ai.find(std::string(spec.name));
    if (it != ai.end() && !assign_field(config, spec, *it)) return std::nullopt;
  }
  return config;
}

// Listens to the parser's events instead of its result. In {"ai":{"model":"a","model":"b"}} the
// second "model" finds its name already in the set and raises the flag.
bool ai_text_has_duplicate_field(std::string_view config_text) {
  // Depths as the parser reports them: the top-level object opens at 0 and its keys are at 1; the
  // `ai` object opens and closes at 1 and its keys are at 2.
  std::string top_key;
  bool inside_ai = false;
  bool duplicate = false;
  std::set<std::string> seen;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::key:
        if (depth == 1) {
          top_key = parsed.get<std::string>();
        } else if (depth == 2 && inside_ai) {
          auto name = parsed.get<std::string>();
          if (is_known_field(name) && !seen.insert(name).second) duplicate = true;
        }
        break;
      case Json::parse_event_t::object_start:
        // A later `ai` key replaces an earlier one, so only the last object's fields count.
        if (depth == 1 && top_key == "ai") {
          inside_ai = true;
          duplicate = false;
          seen.clear();
        }
        break;
      case Json::parse_event_t::object_end:
        // Without this reset, keys at depth 2 in a later top-level object would be counted as
        // fields of `ai`.
        if (depth == 1) inside_ai = false;
        break;
      default:
        break;
    }
    // True keeps the value, so the callback observes the parse without filtering it.
    return true;
  };
  // A text the reader refuses has no fields to count; it is read as no configuration anyway.
  if (!parse_json_text(config_text, watch)) return false;
  return duplicate;
}

void apply_ai_defaults(AiConfig& config) {
  default_when_blank(config.provider, "groq");
  default_when_blank(config.model, "openai/gpt-oss-20b");
  default_when_blank(config.anthropic_model, "claude-sonnet-5");
  default_when_blank(config.local_model, "qwen2.5:14b");
  if (config.sample_chars == 0) config.sample_chars = 8000;
  // Runs after the blank check, so an empty model already has its default here. An explicit pick
  // keeps the larger model.
  if (!config.model_picked && trim_white_space(config.model) == "openai/gpt-oss-120b")
    config.model = "openai/gpt-oss-20b";
}

SecretItem ai_key_item(std::string_view field) {
  return SecretItem{.service = "biz.orvik.archive.ai", .account = std::string(field), .synchronised = false};
}

AiConfig read_ai_config(const Path& data_dir, const SecretStore& secrets) {
  AiConfig config;
  if (auto text = read_file_bytes(config_file_path(data_dir))) {
    auto value = parse_json_text(*text);
    if (value && value->is_object()) {
      if (auto ai = value->find("ai"); ai != value->end()) {
        if (auto parsed = parse_ai_config(*ai, ai_text_has_duplicate_field(*text))) config = std::move(*parsed);
      }
    }
  }
  // Runs even when the file was missing or refused, so stored keys reach the configuration in
  // those cases as well. An item that is found replaces the file's key.
  for (const auto& spec : kFields) {
    auto* member = std::get_if<SecretField>(&spec.member);
    if (!member) continue;
    auto stored = secrets.get(ai_key_item(spec.name));
    if (stored && *stored) config.**member = std::move(**stored);
  }
  apply_ai_defaults(config);
  return config;
}

Path builtin_model_folder(const Path& data_dir) { return data_dir / "models" / "multilingual-e5-small"; }

bool builtin_model_present(const Path& model_folder) {
  // A file cut short has another size and counts as missing. The contents are not compared.
  return file_has_size(model_folder / "config.json", 655) &&
         file_has_size(model_folder / "tokenizer.json", 17082730) &&
         file_has_size(model_folder / "model.safetensors", 470641600);
}

AiEngineState decide_ai_engine(AiConfig config, const Path& data_dir) {
  using Kind = AiEngineState::Kind;
  Path folder = builtin_model_folder(data_dir);
  // Engine names are compared without trimming, so " api" falls through to the automatic choice.
  // The configuration is moved into the state after its engine has been read.
  if (config.engine == "api")
    return {.kind = Kind::Api, .config = std::make_shared<const AiConfig>(std::move(config)), .model_folder = folder};
  if (config.engine == "off") return {.kind = Kind::Off};
  if (config.engine == "ollama") return {.kind = Kind::Ollama};
  // Naming the built-in engine short-circuits the test, so the disk is looked at for the automatic
  // choice alone.
  if (config.engine == "builtin" || builtin_model_present(folder)) return {.kind = Kind::Builtin, .model_folder = folder};
  return {.kind = Kind::Off};
}

void check_ai_engine(const Path& data_dir, const SecretStore& secrets) {
  set_ai_engine_state(decide_ai_engine(read_ai_config(data_dir, secrets), data_dir));
}

void set_ai_engine_state(AiEngineState state) {
  // Built before the lock is taken, so readers wait for a pointer swap and not for an allocation.
  auto next = std::make_shared<const AiEngineState>(std::move(state));
  std::unique_lock lock(engine_state_lock());
  engine_state_slot() = std::move(next);
}

std::shared_ptr<const AiEngineState> ai_engine_state() {
  std::shared_lock lock(engine_state_lock());
  // Returns a copy of the pointer, so a reader keeps a consistent state even if another one is set
  // meanwhile.
  return engine_state_slot();
}

}  // namespace orvik
