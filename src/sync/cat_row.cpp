/*
 * Turns catalog rows from JSON into CatRow values and back into file text and database rows. A
 * feed page is first read from parser events; if that reader stops or ends incomplete, its partial
 * page is dropped and the whole body is read again as a tree, which supplies the error text. The
 * tree reading of a page and the reading of a single row both end in read_cat_row, and both scan
 * the text separately for repeated members, because a parsed tree no longer shows them. The field
 * positions in one name table tie the two readers together.
 */
#include "sync/cat_row.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/strict_json.hpp"
#include "util/json_types.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

// The order is a contract: a position here is the case number in read_field and field_value, the
// bit in fields_seen_ and the place in a row written as an array. Moving a name means changing all
// of them; `tags` is 4 and `blobs` is 11.
constexpr const char* kCatRowFields[] = {"id",      "notebook", "title", "snippet",    "tags",    "created",
                                   "updated", "deleted_at", "thumb", "size_bytes", "removed", "blobs"};
constexpr size_t kFieldCount = 12;
// The three fields after `thumb` may be left off an array and then keep CatRow's defaults: ten
// values set `size_bytes` but leave `removed` false and `blobs` empty.
constexpr size_t kRequiredInArray = 9;  // through `thumb`

// On an error `into` is left untouched and only the reader's message is passed on.
template <typename T>
std::expected<void, std::string> assign(std::expected<T, std::string> read, T& into) {
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
}

std::expected<std::vector<std::string>, std::string> cat_row_read_tags(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type_text(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& tag : v) {
    auto text = read_strict_text(tag);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Each key comes once from the tree, so emplace never meets an existing name here; one value that
// is not text refuses the whole map.
std::expected<std::map<std::string, std::string>, std::string> read_blobs(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type_text(v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto text = read_strict_text(it.value());
    if (!text) return std::unexpected(text.error());
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

// The default case stands for index 11, so callers must keep `index` below kFieldCount.
std::expected<void, std::string> read_field(size_t index, const Json& v, CatRow& out) {
  switch (index) {
    case 0: return assign(read_strict_text(v), out.id);
    case 1: return assign(read_strict_opt_text(v), out.notebook);
    case 2: return assign(read_strict_text(v), out.title);
    case 3: return assign(read_strict_text(v), out.snippet);
    case 4: return assign(cat_row_read_tags(v), out.tags);
    case 5: return assign(read_strict_opt_i64(v), out.created);
    case 6: return assign(read_strict_opt_i64(v), out.updated);
    case 7: return assign(read_strict_opt_i64(v), out.deleted_at);
    case 8: return assign(read_strict_opt_text(v), out.thumb);
    case 9: return assign(read_strict_i64(v), out.size_bytes);
    case 10: return assign(read_strict_bool(v), out.removed);
    default: return assign(read_blobs(v), out.blobs);
  }
}

// A page read straight from the parser's events into its rows, without the tree of every row:
// rows that are objects whose known members have their own types (other members passed over),
// no member twice in any object. Anything else stops it, and the page is read as a tree, which
// answers for every text, its errors included; what this reader takes, the tree reads the same.
class CatalogPageReader : public nlohmann::json_sax<Json> {
 public:
  // Holds whatever was read before a stop, so it may be used only when the parse succeeded and
  // complete() is true.
  CatalogPage page;

  // The whole text was read and held `rows`.
  bool complete() const { return at_ == At::Done && saw_rows_; }

  bool null() override { return scalar(Scalar::Null); }
  bool boolean(bool v) override {
    flag_ = v;
    return scalar(Scalar::Bool);
  }
  bool number_integer(number_integer_t v) override {
    int_ = v;
    return scalar(Scalar::Int);
  }
  // The parser reports non-negative integers here and negative ones through number_integer. A
  // value above the signed range, such as 9223372036854775808, becomes Other: in `updated` it
  // stops the reader, in `next` it is ignored.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Scalar::Other);
    int_ = static_cast<int64_t>(v);
    return scalar(Scalar::Int);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other); }
  // The string belongs to the parser and is lent for this call only, so scalar() must move the
  // text out before it returns.
  bool string(string_t& v) override {
    text_ = &v;
    return scalar(Scalar::Text);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Where the next event falls.
  enum class At { Top, TopKey, TopValue, Row, RowKey, RowValue, Tag, BlobKey, Blob, Done };
  // Other covers floats and integers too large for int64_t; no known row field accepts it, but a
  // passed-over member does.
  enum class Scalar { Null, Bool, Int, Text, Other };
  enum class Member { Rows, Next, More, Other };
  static constexpr int kUnknownField = -1;

  bool scalar(Scalar kind);
  bool open(bool object);
  bool close(bool object);
  bool field_value(Scalar kind);

  // The state names what is expected next, and an event that does not fit it returns false, which
  // ends the parse.
  At at_ = At::Top;
  Member member_ = Member::Other;
  int field_ = kUnknownField;  // index into kCatRowFields
  // While this is above zero `at_` stays at TopValue or RowValue, which is how close() knows where
  // to resume.
  int skip_depth_ = 0;         // inside a value passed over
  bool saw_rows_ = false;
  bool has_id_ = false;
  // Bit i is set once the field at position i of kCatRowFields has been met in the current row.
  unsigned fields_seen_ = 0;
  std::vector<std::string> other_keys_;  // of the row, for repeats
  std::vector<std::string> top_keys_;
  // Cleared when a `blobs` object opens, so the same attachment name may appear in different rows.
  std::set<std::string> blob_keys_;
  std::string blob_key_;
  CatRow row_;
  bool flag_ = false;
  int64_t int_ = 0;
  // Valid only during a string() call; it dangles between events.
  std::string* text_ = nullptr;
};

// Checks a member name for repeats and remembers which value comes next. A repeat returns false,
// so the tree reading gets to name the duplicate in its error.
bool CatalogPageReader::key(string_t& k) {
  if (skip_depth_ > 0) return true;
  switch (at_) {
    case At::TopKey:
      if (std::find(top_keys_.begin(), top_keys_.end(), k) != top_keys_.end()) return false;
      top_keys_.push_back(k);
      member_ = k == "rows" ? Member::Rows : k == "next" ? Member::Next : k == "more" ? Member::More : Member::Other;
      at_ = At::TopValue;
      return true;
    case At::RowKey: {
      field_ = kUnknownField;
      for (size_t i = 0; i < kFieldCount; ++i)
        if (k == kCatRowFields[i]) field_ = static_cast<int>(i);
      // Unknown names are passed over but still remembered, since a repeated one must stop the
      // reader just as a repeated known one does.
      if (field_ == kUnknownField) {
        if (std::find(other_keys_.begin(), other_keys_.end(), k) != other_keys_.end()) return false;
        other_keys_.push_back(k);
      } else {
        // For `title`, position 2, the bit is 4; finding it already set means the row gave `title`
        // twice.
        const unsigned bit = 1u << field_;
        if (fields_seen_ & bit) return false;
        fields_seen_ |= bit;
        has_id_ = has_id_ || field_ == 0;
      }
      at_ = At::RowValue;
      return true;
    }
    case At::BlobKey:
      if (!blob_keys_.insert(k).second) return false;
      blob_key_ = k;
      at_ = At::Blob;
      return true;
    default: return false;
  }
}

// Takes one plain value at the current place and moves on to the next key. Tags are the exception:
// the state stays at Tag until the array closes.
bool CatalogPageReader::scalar(Scalar kind) {
  if (skip_depth_ > 0) return true;
  switch (at_) {
    case At::TopValue:
      // `rows` must be an array, so a plain value, null included, is left for the tree to refuse.
      if (member_ == Member::Rows) return false;
      // The cursor and the flag are read only as an integer and a boolean, as before.
      if (member_ == Member::Next && kind == Scalar::Int) page.next = int_;
      // A value of another type is no error: with `"more": 1` the flag stays false and reading
      // goes on.
      if (member_ == Member::More && kind == Scalar::Bool) page.more = flag_;
      at_ = At::TopKey;
      return true;
    case At::RowValue:
      if (!field_value(kind)) return false;
      at_ = At::RowKey;
      return true;
    case At::Tag:
      if (kind != Scalar::Text) return false;
      row_.tags.push_back(std::move(*text_));
      return true;
    case At::Blob:
      if (kind != Scalar::Text) return false;
      // The name cannot collide, as key() already stopped on a repeat within this object.
      row_.blobs.emplace(std::move(blob_key_), std::move(*text_));
      at_ = At::BlobKey;
      return true;
    default: return false;
  }
}

// Stores a plain value in the row's current field and answers whether its type fits. Null is
// accepted only for the optional fields, which are already empty because open() reset the row.
bool CatalogPageReader::field_value(Scalar kind) {
  auto opt_text = [&](std::optional<std::string>& into) {
    if (kind == Scalar::Text) into = std::move(*text_);
    return kind == Scalar::Text || kind == Scalar::Null;
  };
  auto opt_int = [&](std::optional<int64_t>& into) {
    if (kind == Scalar::Int) into = int_;
    return kind == Scalar::Int || kind == Scalar::Null;
  };
  auto text = [&](std::string& into) {
    if (kind == Scalar::Text) into = std::move(*text_);
    return kind == Scalar::Text;
  };
  switch (field_) {
    case kUnknownField: return true;
    case 0: return text(row_.id);
    case 1: return opt_text(row_.notebook);
    case 2: return text(row_.title);
    case 3: return text(row_.snippet);
    case 5: return opt_int(row_.created);
    case 6: return opt_int(row_.updated);
    case 7: return opt_int(row_.deleted_at);
    case 8: return opt_text(row_.thumb);
    case 9:
      if (kind == Scalar::Int) row_.size_bytes = int_;
      return kind == Scalar::Int;
    case 10:
      if (kind == Scalar::Bool) row_.removed = flag_;
      return kind == Scalar::Bool;
    default: return false;  // the tags and the blobs are containers
  }
}

// Enters an object or array. Some branches change the state before answering that the kind is
// wrong; that does no harm, because a false answer ends the parse and the page is discarded.
bool CatalogPageReader::open(bool object) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  switch (at_) {
    case At::Top:
      at_ = At::TopKey;
      return object;
    case At::TopValue:
      // A container given for `next`, `more` or an unknown member is skipped whole, leaving the
      // page's defaults in place.
      if (member_ != Member::Rows) {
        skip_depth_ = 1;
        return true;
      }
      saw_rows_ = true;
      at_ = At::Row;
      return !object;
    case At::Row:
      // A row written as an array is left to the tree.
      row_ = CatRow{};
      fields_seen_ = 0;
      has_id_ = false;
      other_keys_.clear();
      at_ = At::RowKey;
      return object;
    case At::RowValue:
      if (field_ == kUnknownField) {
        skip_depth_ = 1;
        return true;
      }
      // `tags` opens only as an array and `blobs` only as an object; any other container in a
      // known field, such as an object for `title`, falls through to the refusal.
      if (field_ == 4 && !object) {
        at_ = At::Tag;
        return true;
      }
      if (field_ == 11 && object) {
        blob_keys_.clear();
        at_ = At::BlobKey;
        return true;
      }
      return false;
    default: return false;
  }
}

// Leaves a container and returns to the state around it, checking that the closing kind matches
// the state.
bool CatalogPageReader::close(bool object) {
  if (skip_depth_ > 0) {
    // For an unknown row member `[{"a":1}]` the depth goes 1, 2, 1, 0; only at 0 does the state
    // move from RowValue to RowKey.
    if (--skip_depth_ == 0) at_ = at_ == At::TopValue ? At::TopKey : At::RowKey;
    return true;
  }
  switch (at_) {
    case At::TopKey:
      at_ = At::Done;
      return object;
    case At::Row:
      at_ = At::TopKey;
      return !object;
    case At::RowKey:
      // A row without `id` stops the reader here, before it can enter the page.
      if (!object || !has_id_) return false;
      page.rows.push_back(std::move(row_));
      at_ = At::Row;
      return true;
    case At::Tag:
      at_ = At::RowKey;
      return !object;
    case At::BlobKey:
      at_ = At::RowKey;
      return object;
    default: return false;
  }
}

// An absent value is written as an explicit null, so its key still appears in the file text.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Reads a row from a tree in either form. `duplicate_key` matters only for an object and is
// answered before any field is read, so it wins over a wrong type or an absent `id`.
std::expected<CatRow, std::string> read_cat_row(const Json& value, const std::optional<std::string>& duplicate_key) {
  CatRow out;
  if (value.is_object()) {
    if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate_key));
    bool has_id = false;
    // The tree hands out its keys in sorted order, which decides the error reported: with both
    // `title` and `created` of a wrong type, the one for `created` is returned. An absent `id` is
    // noticed only after the loop.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (size_t i = 0; i < kFieldCount; ++i) {
        if (it.key() != kCatRowFields[i]) continue;
        has_id = has_id || i == 0;
        if (auto r = read_field(i, it.value(), out); !r) return std::unexpected(r.error());
      }
    }
    if (!has_id) return std::unexpected("missing field `id`");
    return out;
  }
  if (value.is_array()) {
    // Nine to twelve values are accepted: 8 gives the first length error, 13 the second.
    if (value.size() < kRequiredInArray)
      return std::unexpected(fmt::format("invalid length {}, expected struct CatRow with 12 elements", value.size()));
    if (value.size() > kFieldCount)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto r = read_field(i, value[i], out); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(invalid_type_text(value, "struct CatRow"));
}

// The repeat scan works on the text itself, since the tree keeps one value per name. A parse error
// is answered ahead of anything the scan found.
std::expected<CatRow, std::string> parse_cat_row(std::string_view text) {
  auto duplicates = find_duplicate_keys(text, "");
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!duplicates) return std::unexpected("invalid JSON");
  // The text is a single row, so its finding is looked up at index 0.
  auto dup = duplicates->find(0);
  return read_cat_row(*parsed, dup == duplicates->end() ? std::nullopt : std::optional<std::string>(dup->second));
}

std::expected<std::string, std::string> catalog_file_text(const CatRow& row) {
  Json blobs = Json::object();
  for (const auto& [plain, server] : row.blobs) blobs[plain] = server;
  // Json keeps its keys sorted, so the text has them in byte order.
  const Json value{{"blobs", std::move(blobs)},
                   {"created", optional_json(row.created)},
                   {"deleted_at", optional_json(row.deleted_at)},
                   {"id", row.id},
                   {"notebook", optional_json(row.notebook)},
                   {"size_bytes", row.size_bytes},
                   {"snippet", row.snippet},
                   {"tags", row.tags},
                   {"thumb", optional_json(row.thumb)},
                   {"title", row.title},
                   {"updated", optional_json(row.updated)}};
  // dump() throws on text that is not valid UTF-8; the exception is turned into the error result
  // here.
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string catalog_tags_text(const std::vector<std::string>& tags) {
  // Invalid UTF-8 is replaced rather than refused: the text only has to read back as a list.
  return Json(tags).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> catalog_path_id(std::string_view path) {
  constexpr std::string_view kPrefix = "catalog/";
  constexpr std::string_view kSuffix = ".json";
  // The length test keeps the subtraction below from wrapping round. "catalog/ab.json" has 15
  // characters, less 8 and 5 leaves the id "ab"; "catalog/.json" passes this test with an empty
  // id, which is then put to is_record_id.
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() < kPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  if (!is_record_id(id)) return std::nullopt;
  return std::string(id);
}

std::string catalog_path(std::string_view id) { return fmt::format("catalog/{}.json", id); }

std::expected<void, std::string> write_catalog_row(SqliteConnection& db, const CatRow& row) {
  // Deleting an id the table does not hold succeeds as well, so a withdrawn row can be applied
  // repeatedly.
  if (row.removed) {
    auto stmt = db.cached("DELETE FROM catalog WHERE id=?");
    if (!stmt) return std::unexpected(stmt.error().message);
    (*stmt)->bind_text(1, row.id);
    if (auto done = (*stmt)->run(); !done) return std::unexpected(done.error().message);
    return {};
  }
  // All ten columns are supplied, so a value absent from the new row does not survive from the old
  // one. The bind positions below must follow this column list.
  auto stmt = db.cached(
      "INSERT OR REPLACE INTO catalog(id,notebook,title,snippet,tags,created,updated,deleted_at,thumb,size_bytes) "
      "VALUES(?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return std::unexpected(stmt.error().message);
  SqliteStatement& s = **stmt;
  s.bind_text(1, row.id)
      .bind_opt_text(2, row.notebook)
      .bind_text(3, row.title)
      .bind_text(4, row.snippet)
      .bind_text(5, catalog_tags_text(row.tags))
      .bind_opt_int64(6, row.created)
      .bind_opt_int64(7, row.updated)
      .bind_opt_int64(8, row.deleted_at)
      .bind_opt_text(9, row.thumb)
      .bind_int64(10, row.size_bytes);
  if (auto done = s.run(); !done) return std::unexpected(done.error().message);
  return {};
}

std::expected<CatalogPage, SyncError> read_catalog_page(std::string_view body) {
  CatalogPageReader reader;
  // A successful parse is not enough: `{}` parses but never opens `rows`, so complete() is false
  // and the tree reading reports the absent field.
  if (sax_parse_json_text(body, &reader) && reader.complete()) return std::move(reader.page);
  return read_catalog_page_tree(body);
}

// Reads the page from a full tree and refuses all of it if one row is bad, so the caller never
// gets part of a page.
std::expected<CatalogPage, SyncError> read_catalog_page_tree(std::string_view body) {
  // The two readings of a page of every note take about as long each: side by side.
  auto finding = std::async(std::launch::async, [body] { return find_duplicate_keys(body, "rows"); });
  auto parsed = parse_json_text(body);
  auto duplicates = finding.get();
  // The parser's error is tested first because it carries the detail; the scan can only say that
  // the JSON is invalid.
  if (!parsed) return std::unexpected(SyncError::offline("answer cut short: " + parsed.error()));
  if (!duplicates) return std::unexpected(SyncError::offline("answer cut short: invalid JSON"));
  const Json& page = *parsed;
  auto fail = [](const std::string& reason) { return std::unexpected(SyncError::offline("catalog: " + reason)); };
  if (!page.is_object()) return fail(invalid_type_text(page, "struct CatalogPage"));
  auto rows = page.find("rows");
  if (rows == page.end()) return fail("missing field `rows`");
  if (!rows->is_array()) return fail(invalid_type_text(*rows, "a sequence"));
  CatalogPage out;
  out.rows.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    // The scan's findings are keyed by position in `rows`, so `i` must be the same index in both.
    auto dup = duplicates->find(i);
    auto row = read_cat_row((*rows)[i], dup == duplicates->end() ? std::nullopt : std::optional<std::string>(dup->second));
    if (!row) return fail(row.error());
    out.rows.push_back(std::move(*row));
  }
  if (auto next = page.find("next"); next != page.end()) {
    // A `next` that is null or not a signed 64-bit integer is dropped without an error, matching
    // the event reader.
    if (auto n = read_strict_i64(*next)) out.next = *n;
  }
  auto more = page.find("more");
  out.more = more != page.end() && more->is_boolean() && more->get<bool>();
  return out;
}

}  // namespace orvik
