/*
 * Extracts from JSON what a parsed tree loses, namely repeated keys and the order of keys, and
 * reads single values without converting between types. Two SAX handlers keep a stack with one
 * frame per open object or array, which tells them where in the document each event belongs. The
 * functions that take text run a handler over it and return nullopt when the parse fails. The
 * read_strict functions take an already parsed value and return either the result or an error
 * text.
 */
#include "util/strict_json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_types.hpp"

namespace orvik {
namespace {

// Reports repeated keys only for chosen objects, the entries: the root object if no member is
// named, the objects directly inside the root's named array, or those directly inside a root
// array. Objects nested deeper get a frame too, but their repeats are not reported.
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateKeyFinder(std::string_view array_member, bool top_array = false)
      : array_member_(array_member), top_array_(top_array) {}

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
    if (array_member_.empty() && stack_.empty()) frame.entry = 0;
    // Depth 2 means the root object and its named array are open. With "items" as the member,
    // {"items":[1,{"a":1,"a":2}]} gives the object entry 1, as the number before it was counted,
    // and the result is 1 -> "a".
    if (stack_.size() == 2 && stack_.back().entries) frame.entry = static_cast<long>(stack_.back().count);
    if (top_array_ && stack_.size() == 1 && !stack_.back().object) frame.entry = static_cast<long>(stack_.back().count);
    // Counts this object in the enclosing array. It has to follow the index taken above and
    // precede the push, after which the top frame is the object itself.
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
    // emplace keeps the first report for an index, which matters when the named array itself
    // appears twice and its indexes start again at 0.
    if (frame.entry >= 0 && !frame.duplicate.empty()) duplicates.emplace(frame.entry, frame.duplicate);
    return true;
  }
  bool start_array(std::size_t) override {
    Frame frame{false};
    // Only an array that is a direct member of the root object qualifies; one of the same name
    // further down is passed over.
    frame.entries = !array_member_.empty() && stack_.size() == 1 && stack_.back().object &&
                    stack_.back().last_key == array_member_;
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
    // Index among the entries; -1 marks a frame whose repeats are not reported.
    long entry = -1;
    bool entries = false;  // the array whose elements are the entries
    size_t count = 0;      // elements seen so far (arrays)
  };

  bool value() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().count;
    return true;
  }

  std::string array_member_;
  bool top_array_ = false;
  std::vector<Frame> stack_;
};

// Maps the path of each object to its keys in text order, repeats included. The root's path is
// empty, so {"a":[{"b":1}]} gives "" -> ["a"] and "/a/0" -> ["b"]. Arrays add a path step but get
// no list of their own.
class KeyOrderRecorder : public nlohmann::json_sax<Json> {
 public:
  std::map<std::string, std::vector<std::string>> keys;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    std::string path = child_path();
    value();
    // Creates the list even if no key follows, so an empty object still appears in the result.
    keys[path];
    stack_.push_back(Frame{true, std::move(path)});
    return true;
  }
  bool key(string_t& key) override {
    // Objects under a repeated key share one path, so their keys end up in the same list:
    // {"a":{"x":1},"a":{"y":2}} gives "/a" -> ["x","y"].
    keys[stack_.back().path].push_back(key);
    stack_.back().last_key = key;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    std::string path = child_path();
    value();
    stack_.push_back(Frame{false, std::move(path)});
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
    std::string path;
    std::string last_key;
    size_t count = 0;
  };

  // The path of the value about to start (before value() counts it).
  std::string child_path() const {
    if (stack_.empty()) return "";
    const Frame& top = stack_.back();
    if (top.object) return top.path + "/" + json_path_segment(top.last_key);
    return top.path + "/" + std::to_string(top.count);
  }
  bool value() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().count;
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

// Escapes a key the way JSON Pointer does, so that a '/' inside it is not taken for a path step:
// "a/b~c" becomes "a~1b~0c". Working character by character keeps the added '~' from being escaped
// again.
std::string json_path_segment(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::optional<std::map<std::string, std::vector<std::string>>> object_keys_by_path(std::string_view text) {
  KeyOrderRecorder recorder;
  if (!sax_parse_json_text(text, &recorder)) return std::nullopt;
  return std::move(recorder.keys);
}

std::optional<std::map<size_t, std::string>> find_duplicate_keys(std::string_view text,
                                                                 std::string_view array_member) {
  DuplicateKeyFinder finder(array_member);
  if (!sax_parse_json_text(text, &finder)) return std::nullopt;
  return std::move(finder.duplicates);
}

// A root that is an object instead of an array is checked as well, as entry 0, because no member
// name is given.
std::optional<std::map<size_t, std::string>> find_duplicate_keys_in_elements(std::string_view text) {
  DuplicateKeyFinder finder("", true);
  if (!sax_parse_json_text(text, &finder)) return std::nullopt;
  return std::move(finder.duplicates);
}

std::expected<int64_t, std::string> read_strict_i64(const Json& v) {
  if (auto n = json_int64(v)) return *n;
  // Reached only when json_int64 yields nothing; for an unsigned integer the error then names the
  // number itself and not just its type.
  if (v.is_number_unsigned())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v.get<uint64_t>()));
  return std::unexpected(invalid_type_text(v, "i64"));
}

std::expected<std::optional<int64_t>, std::string> read_strict_opt_i64(const Json& v) {
  // Null is a success holding an empty optional, which callers must tell apart from the error
  // case.
  if (v.is_null()) return std::optional<int64_t>();
  auto n = read_strict_i64(v);
  if (!n) return std::unexpected(n.error());
  return std::optional<int64_t>(*n);
}

std::expected<std::string, std::string> read_strict_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_strict_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(invalid_type_text(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

// Nothing is converted: 0, 1 and the string "true" are all errors.
std::expected<bool, std::string> read_strict_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

}  // namespace orvik
