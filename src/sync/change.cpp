#include "sync/change.hpp"

#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "util/json_types.hpp"

namespace orvik {
namespace {

// Finds, while parsing, the first key given twice in each object of the top-level "changes"
// array; a parsed value keeps only one of them.
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
 public:
  std::map<size_t, std::string> duplicates;  // entry index -> first repeated key

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  bool start_object(std::size_t) override {
    Frame frame{true};
    if (stack_.size() == 2 && stack_.back().changes_array) frame.entry = static_cast<long>(stack_.back().count);
    value();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool key(string_t& key) override {
    auto& top = stack_.back();
    if (!top.keys.insert(key).second && top.duplicate.empty()) top.duplicate = key;
    top.last_key = key;
    return true;
  }
  bool end_object() override {
    auto frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.entry >= 0 && !frame.duplicate.empty()) duplicates.emplace(frame.entry, frame.duplicate);
    return true;
  }
  bool start_array(std::size_t) override {
    Frame frame{false};
    frame.changes_array = stack_.size() == 1 && stack_.back().object && stack_.back().last_key == "changes";
    value();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string last_key;
    std::string duplicate;
    long entry = -1;
    bool changes_array = false;
    size_t count = 0;  // elements seen so far (arrays)
  };

  bool value() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().count;
    return true;
  }

  std::vector<Frame> stack_;
};

std::expected<int64_t, std::string> read_i64(const Json& v) {
  if (auto n = json_int64(v)) return *n;
  if (v.is_number_unsigned())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v.get<uint64_t>()));
  return std::unexpected(invalid_type_text(v, "i64"));
}

std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(invalid_type_text(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

// Reads field `index` (0 seq, 1 path, 2 sha256, 3 size, 4 deleted) into `out`.
std::expected<void, std::string> read_field(int index, const Json& v, Change& out) {
  switch (index) {
    case 0: {
      auto r = read_i64(v);
      if (!r) return std::unexpected(r.error());
      out.seq = *r;
      return {};
    }
    case 1: {
      auto r = read_text(v);
      if (!r) return std::unexpected(r.error());
      out.path = std::move(*r);
      return {};
    }
    case 2: {
      auto r = read_opt_text(v);
      if (!r) return std::unexpected(r.error());
      out.sha256 = std::move(*r);
      return {};
    }
    case 3: {
      auto r = read_i64(v);
      if (!r) return std::unexpected(r.error());
      out.size = *r;
      return {};
    }
    default: {
      auto r = read_bool(v);
      if (!r) return std::unexpected(r.error());
      out.deleted = *r;
      return {};
    }
  }
}

constexpr const char* kFields[] = {"seq", "path", "sha256", "size", "deleted"};

std::optional<int64_t> i64_member(const Json& page, const char* key) {
  auto it = page.find(key);
  if (it == page.end()) return std::nullopt;
  auto r = read_i64(*it);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

std::expected<Change, std::string> read_change(const Json& entry, const std::optional<std::string>& duplicate_key) {
  Change out;
  if (entry.is_object()) {
    if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate_key));
    bool seen[5] = {};
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      for (int i = 0; i < 5; ++i) {
        if (it.key() != kFields[i]) continue;
        seen[i] = true;
        if (auto r = read_field(i, it.value(), out); !r) return std::unexpected(r.error());
      }
    }
    if (!seen[0]) return std::unexpected("missing field `seq`");
    if (!seen[1]) return std::unexpected("missing field `path`");
    return out;
  }
  if (entry.is_array()) {
    if (entry.size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct Change with 5 elements", entry.size()));
    if (entry.size() > 5)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", entry.size()));
    for (size_t i = 0; i < entry.size(); ++i)
      if (auto r = read_field(static_cast<int>(i), entry[i], out); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(invalid_type_text(entry, "struct Change"));
}

std::expected<ChangesPage, SyncError> read_changes_page(std::string_view body) {
  DuplicateKeyFinder finder;
  if (!Json::sax_parse(body, &finder)) {
    // Let the ordinary parser name the fault.
    auto parsed = parse_json_text(body);
    return std::unexpected(SyncError::offline("answer cut short: " + (parsed ? std::string("invalid JSON") : parsed.error())));
  }
  auto parsed = parse_json_text(body);
  if (!parsed) return std::unexpected(SyncError::offline("answer cut short: " + parsed.error()));
  const Json& page = *parsed;
  auto fail = [](const std::string& reason) { return std::unexpected(SyncError::offline("changes: " + reason)); };
  if (!page.is_object()) return fail(invalid_type_text(page, "struct ChangesPage"));
  auto changes = page.find("changes");
  if (changes == page.end()) return fail("missing field `changes`");
  if (!changes->is_array()) return fail(invalid_type_text(*changes, "a sequence"));
  ChangesPage out;
  out.changes.reserve(changes->size());
  for (size_t i = 0; i < changes->size(); ++i) {
    auto dup = finder.duplicates.find(i);
    auto change = read_change((*changes)[i], dup == finder.duplicates.end() ? std::nullopt
                                                                             : std::optional<std::string>(dup->second));
    if (!change) return fail(change.error());
    out.changes.push_back(std::move(*change));
  }
  out.next = i64_member(page, "next");
  out.seq = i64_member(page, "seq").value_or(0);
  auto more = page.find("more");
  out.more = more != page.end() && more->is_boolean() && more->get<bool>();
  if (const auto* epoch = json_string_member(page, "epoch")) out.epoch = *epoch;
  return out;
}

}  // namespace orvik
