// The full-text table's tokenizer run where notes are parsed, beside the writer. A reindex of many
// notes works out the tokens of each note's text on the parse threads; the writer's connection
// wraps the table's tokenizer so that, given a text equal to the one those tokens came from, it
// hands them on instead of tokenizing the text again on the writer's thread. The tokens are the
// ones the table's own tokenizer, with the table's own arguments, gives that text: the index holds
// the same entries either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace orvik {

struct FtsTokens {
  struct Token {
    uint32_t offset = 0;  // into `chars`
    uint32_t size = 0;
    int32_t start = 0;  // byte offsets of the token in the text
    int32_t end = 0;
    int32_t flags = 0;
  };
  std::string chars;  // the tokens' bytes, one after the other
  std::vector<Token> tokens;
};

// The tokens the full-text table's tokenizer gives `text` as a document; nothing when the
// tokenizer cannot be run here (it is then run by the table, as always).
std::optional<FtsTokens> tokenize_for_index(std::string_view text);

// Wraps the connection's "unicode61" tokenizer so that it hands on tokens given to this thread
// (HandedTokens); answers whether it did. Called before the connection first uses the full-text
// table.
bool hand_tokens_to_index(sqlite3* db);

// While alive, the wrapped tokenizer of a connection used on this thread takes `tokens` for a
// document text equal to `text`; any other text is tokenized as usual. `tokens` may be null.
class HandedTokens {
 public:
  HandedTokens(std::string_view text, const FtsTokens* tokens);
  ~HandedTokens();
  HandedTokens(const HandedTokens&) = delete;
  HandedTokens& operator=(const HandedTokens&) = delete;

  std::string_view text() const { return text_; }
  const FtsTokens* tokens() const { return tokens_; }

 private:
  std::string_view text_;
  const FtsTokens* tokens_;
  const HandedTokens* before_;
};

}  // namespace orvik
