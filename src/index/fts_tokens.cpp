#include "index/fts_tokens.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <new>

namespace orvik {
namespace {

// The arguments the full-text table gives its tokenizer ('unicode61 remove_diacritics 2'). A table
// created with others tokenizes every text itself.
constexpr const char* kTableTokenizerArgs[] = {"remove_diacritics", "2"};
constexpr int kTableTokenizerArgCount = 2;

bool table_args(const char** args, int count) {
  if (count != kTableTokenizerArgCount) return false;
  for (int i = 0; i < count; ++i)
    if (!args[i] || std::strcmp(args[i], kTableTokenizerArgs[i]) != 0) return false;
  return true;
}

// A tokenizer as SQLite's full-text module hands it out: its functions and their first argument.
struct TokenizerModule {
  fts5_tokenizer_v2 api{};
  void* user = nullptr;
};

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (api && api->iVersion < 3) return nullptr;
  return api;
}

std::optional<TokenizerModule> find_unicode61(fts5_api* api) {
  if (!api) return std::nullopt;
  TokenizerModule found;
  fts5_tokenizer_v2* tokenizer = nullptr;
  if (api->xFindTokenizer_v2(api, "unicode61", &found.user, &tokenizer) != SQLITE_OK || !tokenizer)
    return std::nullopt;
  found.api = *tokenizer;
  return found;
}

// The tokenizer of the parse threads, from a connection of their own that lives as long as the
// process (its tokenizer module with it): threads may still parse while the program ends.
const TokenizerModule* parse_tokenizer() {
  static const TokenizerModule* module = []() -> const TokenizerModule* {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    auto found = find_unicode61(fts5_api_of(db));
    if (!found) {
      sqlite3_close(db);
      return nullptr;
    }
    return new TokenizerModule(*found);
  }();
  return module;
}

struct ThreadTokenizer {
  Fts5Tokenizer* tokenizer = nullptr;
  bool failed = false;
  ~ThreadTokenizer() {
    if (tokenizer) parse_tokenizer()->api.xDelete(tokenizer);
  }
};

int collect_token(void* context, int flags, const char* token, int size, int start, int end) {
  auto* out = static_cast<FtsTokens*>(context);
  if (size < 0 || out->chars.size() > UINT32_MAX - static_cast<size_t>(size)) return SQLITE_TOOBIG;
  try {
    out->tokens.push_back({static_cast<uint32_t>(out->chars.size()), static_cast<uint32_t>(size), start, end, flags});
    out->chars.append(token, static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// What this thread hands to the wrapped tokenizer of its connection.
thread_local const HandedTokens* handed = nullptr;

// The wrapper the writer's connection gets in place of "unicode61": an instance of SQLite's built-in
// tokenizer of that name, which it delegates to, and whether it was made with the arguments the
// parse threads tokenize with.
struct Wrapped {
  Fts5Tokenizer* inner = nullptr;
  const TokenizerModule* builtin = nullptr;
  bool takes_handed = false;
};

int wrapped_create(void* user, const char** args, int count, Fts5Tokenizer** out) {
  const auto* builtin = static_cast<const TokenizerModule*>(user);
  Fts5Tokenizer* inner = nullptr;
  const int rc = builtin->api.xCreate(builtin->user, args, count, &inner);
  if (rc != SQLITE_OK) return rc;
  auto* wrapped = new (std::nothrow) Wrapped{inner, builtin, table_args(args, count)};
  if (!wrapped) {
    builtin->api.xDelete(inner);
    return SQLITE_NOMEM;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(wrapped);
  return SQLITE_OK;
}

void wrapped_delete(Fts5Tokenizer* tokenizer) {
  auto* wrapped = reinterpret_cast<Wrapped*>(tokenizer);
  if (!wrapped) return;
  wrapped->builtin->api.xDelete(wrapped->inner);
  delete wrapped;
}

int wrapped_tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
                     const char* locale, int locale_size,
                     int (*token)(void*, int, const char*, int, int, int)) {
  auto* wrapped = reinterpret_cast<Wrapped*>(tokenizer);
  const HandedTokens* given = handed;
  if (wrapped->takes_handed && given && given->tokens() && (flags & FTS5_TOKENIZE_DOCUMENT) && size >= 0 &&
      given->text().size() == static_cast<size_t>(size) &&
      (size == 0 || std::memcmp(given->text().data(), text, static_cast<size_t>(size)) == 0)) {
    int rc = SQLITE_OK;
    const char* chars = given->tokens()->chars.data();
    for (const FtsTokens::Token& t : given->tokens()->tokens) {
      rc = token(context, t.flags, chars + t.offset, static_cast<int>(t.size), t.start, t.end);
      if (rc != SQLITE_OK) break;
    }
    // As the tokenizer itself: a callback's "done" ends the text without an error.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  return wrapped->builtin->api.xTokenize(wrapped->inner, context, flags, text, size, locale, locale_size, token);
}

void destroy_builtin(void* user) { delete static_cast<TokenizerModule*>(user); }

}  // namespace

std::optional<FtsTokens> tokenize_for_index(std::string_view text) {
  const TokenizerModule* module = parse_tokenizer();
  if (!module || text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  thread_local ThreadTokenizer mine;
  if (!mine.tokenizer && !mine.failed) {
    if (module->api.xCreate(module->user, const_cast<const char**>(kTableTokenizerArgs), kTableTokenizerArgCount,
                            &mine.tokenizer) != SQLITE_OK) {
      mine.tokenizer = nullptr;
      mine.failed = true;
    }
  }
  if (!mine.tokenizer) return std::nullopt;
  FtsTokens out;
  try {
    out.chars.reserve(text.size());
    out.tokens.reserve(text.size() / 6 + 1);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const int rc = module->api.xTokenize(mine.tokenizer, &out, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0, collect_token);
  if (rc != SQLITE_OK) return std::nullopt;
  return out;
}

bool hand_tokens_to_index(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  auto found = find_unicode61(api);
  if (!found) return false;
  auto* builtin = new (std::nothrow) TokenizerModule(*found);
  if (!builtin) return false;
  fts5_tokenizer_v2 wrapper{};
  wrapper.iVersion = 2;
  wrapper.xCreate = wrapped_create;
  wrapper.xDelete = wrapped_delete;
  wrapper.xTokenize = wrapped_tokenize;
  // Once registered, the module keeps `builtin` and frees it with the connection.
  if (api->xCreateTokenizer_v2(api, "unicode61", builtin, &wrapper, destroy_builtin) != SQLITE_OK) {
    delete builtin;
    return false;
  }
  return true;
}

HandedTokens::HandedTokens(std::string_view text, const FtsTokens* tokens)
    : text_(text), tokens_(tokens), before_(handed) {
  handed = this;
}

HandedTokens::~HandedTokens() { handed = before_; }

}  // namespace orvik
