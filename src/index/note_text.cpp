#include "index/note_text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vault/paths.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// One character of `s` at `pos` (advancing it); ill-formed bytes read as U+FFFD.
UChar32 next_char(std::string_view s, int64_t& pos) {
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int64_t len = static_cast<int64_t>(s.size());
  U8_NEXT_OR_FFFD(p, pos, len, c);
  return c;
}

UChar32 last_char(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(s.size());
  UChar32 c;
  U8_PREV_OR_FFFD(p, 0, i, c);
  return c;
}

// Drops trailing white space.
std::string_view trim_white_end(std::string_view s) {
  while (!s.empty()) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = static_cast<int32_t>(s.size());
    UChar32 c;
    U8_PREV_OR_FFFD(p, 0, i, c);
    if (!is_unicode_white_space(c)) break;
    s.remove_suffix(s.size() - static_cast<size_t>(i));
  }
  return s;
}

std::string_view trim_white(std::string_view s) {
  int64_t pos = 0;
  size_t begin = 0;
  while (pos < static_cast<int64_t>(s.size()) && is_unicode_white_space(next_char(s, pos))) begin = static_cast<size_t>(pos);
  s.remove_prefix(begin);
  return trim_white_end(s);
}

std::optional<std::string> opt_string(const Json& obj, const char* key) {
  const std::string* s = json_string_member(obj, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Any JSON number, as json_saturating_int64 reads it.
std::optional<int64_t> time_member(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  if (!v) return std::nullopt;
  return json_saturating_int64(*v);
}

void push_distinct(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The id of a link to another note: "t4vlen://note/<id>", the id being the run of ASCII letters,
// digits and "-" after the prefix, accepted only in record-id form.
std::optional<std::string> parse_note_link(std::string_view href) {
  href = trim_white(href);
  if (href.size() <= kNoteLinkPrefix.size() || href.substr(0, kNoteLinkPrefix.size()) != kNoteLinkPrefix) return std::nullopt;
  std::string_view rest = href.substr(kNoteLinkPrefix.size());
  size_t n = 0;
  while (n < rest.size()) {
    char c = rest[n];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) break;
    ++n;
  }
  std::string_view run = rest.substr(0, n);
  if (run.size() < 3 || run.size() > 64) return std::nullopt;
  if (std::any_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
  return std::string(run);
}

struct DocWalk {
  std::string raw;
  std::optional<std::string> thumb;
  std::vector<std::string>& links;
  int64_t todo_done = 0;
  int64_t todo_open = 0;
  bool has_encrypted = false;

  void end_block() {
    if (!raw.empty() && raw.back() != '\n') raw.push_back('\n');
  }

  // What a node adds before its children. Answers whether the node closes like a block.
  bool enter(const Json& node) {
    const std::string* type = json_string_member(node, "type");
    if (!type) return true;  // not a node we know (or not an object): closes like a block
    const Json* attrs = json_member(node, "attrs");
    if (attrs && !attrs->is_object()) attrs = nullptr;
    const std::string& t = *type;
    if (t == "text") {
      if (const std::string* text = json_string_member(node, "text")) raw += *text;
      if (const Json* marks = json_member(node, "marks"); marks && marks->is_array()) {
        for (const Json& mark : *marks) {
          const std::string* mark_type = json_string_member(mark, "type");
          if (!mark_type || *mark_type != "link") continue;
          const Json* mark_attrs = json_member(mark, "attrs");
          const std::string* href = mark_attrs ? json_string_member(*mark_attrs, "href") : nullptr;
          if (!href) continue;
          if (auto id = parse_note_link(*href)) push_distinct(links, *id);
        }
      }
    } else if (t == "image") {
      if (!thumb && attrs)
        if (const std::string* blob = json_string_member(*attrs, "blob"); blob && is_blob_name(*blob)) thumb = *blob;
    } else if (t == "taskItem") {
      const Json* checked = attrs ? json_member(*attrs, "checked") : nullptr;
      if (checked && checked->is_boolean() && checked->get<bool>())
        ++todo_done;
      else
        ++todo_open;
    } else if (t == "hardBreak") {
      raw.push_back('\n');
    } else if (t == "encrypted") {
      has_encrypted = true;
    } else if (t == "attachment") {
      if (const std::string* name = attrs ? json_string_member(*attrs, "name") : nullptr) {
        if (!raw.empty() && !is_unicode_white_space(last_char(raw))) raw.push_back(' ');
        raw += *name;
        raw.push_back(' ');
      }
    }
    static constexpr std::string_view kInline[] = {"doc",       "text",      "image",     "emoji",
                                                   "mention",   "hardBreak", "encrypted", "attachment"};
    return std::find(std::begin(kInline), std::end(kInline), t) == std::end(kInline);
  }

  // Depth first, with an explicit stack: a note from outside may nest without limit, and the
  // walk must not run out of the thread's stack.
  void walk(const Json& root) {
    struct Frame {
      const Json* content;  // the node's children, or null
      size_t next;
      bool block;
    };
    auto push = [&](std::vector<Frame>& stack, const Json& node) {
      bool block = enter(node);
      const Json* content = json_member(node, "content");
      stack.push_back(Frame{content && content->is_array() ? content : nullptr, 0, block});
    };
    std::vector<Frame> stack;
    push(stack, root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.content && top.next < top.content->size()) {
        const Json& child = (*top.content)[top.next++];
        push(stack, child);  // may reallocate: `top` is not used after this
        continue;
      }
      if (top.block) end_block();
      stack.pop_back();
    }
  }
};

// Trailing white space off every line; blank lines at either end dropped; a run of blank lines
// between text lines becomes one empty line.
std::string clean_lines(std::string_view raw) {
  std::string out;
  bool pending_blank = false;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nl = raw.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? raw.substr(start) : raw.substr(start, nl - start);
    start = nl == std::string_view::npos ? raw.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing white space only; leading white space of a line stays.
    line = trim_white_end(line);
    if (line.empty()) {
      if (!out.empty()) pending_blank = true;
      continue;
    }
    if (!out.empty()) out += pending_blank ? "\n\n" : "\n";
    pending_blank = false;
    out += line;
  }
  return out;
}

void collect_resources(const Json& note, NoteIndexFields& f, std::optional<std::string>& attachment_thumb) {
  const Json* resources = json_member(note, "resources");
  if (!resources || !resources->is_array()) return;
  std::vector<std::string> mimes;
  for (const Json& r : *resources) {
    if (!r.is_object()) continue;
    std::optional<std::string> mime;
    if (const std::string* m = json_string_member(r, "mime")) {
      std::string t(trim_white(*m));
      for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!t.empty()) mime = std::move(t);
    }
    const std::string* sha = json_string_member(r, "sha256");
    bool valid_sha = sha && is_blob_name(*sha);
    const Json* missing = json_member(r, "missing");
    bool is_missing = missing && missing->is_boolean() && missing->get<bool>();
    if (mime) {
      if (mime->find(' ') == std::string::npos) push_distinct(mimes, *mime);
      bool image = mime->starts_with("image/");
      if (image && !is_missing && valid_sha) {
        if (!attachment_thumb) attachment_thumb = *sha;
        push_distinct(f.image_shas, *sha);
      }
      if (*mime == "application/pdf" && valid_sha) push_distinct(f.pdf_shas, *sha);
    }
    if (const std::string* ocr = json_string_member(r, "ocr")) {
      std::string_view t = trim_white(*ocr);
      if (!t.empty()) {
        if (!f.ocr_text.empty() && f.ocr_text.back() != '\n') f.ocr_text.push_back('\n');
        f.ocr_text += t;
      }
    }
  }
  if (!mimes.empty()) {
    f.mimes.assign(1, ' ');
    for (const auto& m : mimes) {
      f.mimes += m;
      f.mimes.push_back(' ');
    }
  }
}

}  // namespace

NoteIndexFields doc_to_text(const Json& note) {
  NoteIndexFields f;
  if (!note.is_object()) return f;

  DocWalk walk{.links = f.links};
  if (const Json* doc = json_member(note, "doc")) walk.walk(*doc);
  f.text = clean_lines(walk.raw);
  f.todo_done = walk.todo_done;
  f.todo_open = walk.todo_open;
  f.has_todo = f.todo_done + f.todo_open > 0;
  f.has_encrypted = walk.has_encrypted;

  std::optional<std::string> attachment_thumb;
  collect_resources(note, f, attachment_thumb);
  f.thumb = walk.thumb ? walk.thumb : attachment_thumb;

  if (const std::string* id = json_string_member(note, "id")) f.id = *id;
  if (const std::string* title = json_string_member(note, "title")) f.title = *title;
  f.notebook = opt_string(note, "notebook");
  if (const Json* source = json_member(note, "source"); source && source->is_object()) {
    f.source_url = opt_string(*source, "url");
    f.source_kind = opt_string(*source, "kind");
  }
  f.created = time_member(note, "created");
  f.updated = time_member(note, "updated");
  f.deleted_at = time_member(note, "deletedAt");
  if (const Json* pinned = json_member(note, "pinned"); pinned && pinned->is_boolean()) f.pinned = pinned->get<bool>();
  if (const Json* locked = json_member(note, "locked"); locked && locked->is_object()) f.locked = true;
  if (const Json* tags = json_member(note, "tags"); tags && tags->is_array())
    for (const Json& t : *tags)
      if (t.is_string()) f.tags.push_back(t.get<std::string>());

  f.snippet = make_snippet(f.text);
  return f;
}

std::string make_snippet(std::string_view text) {
  constexpr size_t kMaxChars = 200;
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  int64_t pos = 0;
  int64_t len = static_cast<int64_t>(text.size());
  while (pos < len) {
    int64_t at = pos;
    UChar32 c = next_char(text, pos);
    if (is_unicode_white_space(c)) {
      if (!out.empty()) pending_space = true;
      continue;
    }
    // The space is written only together with the character after it, so the snippet never
    // ends with a space, even where the limit falls between the two.
    size_t need = pending_space ? 2 : 1;
    if (chars + need > kMaxChars) break;
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(pos - at)));
    chars += need;
  }
  return out;
}

bool needs_search_normalization(std::string_view text) {
  // ё is D1 91, Ё is D0 81.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    auto a = static_cast<uint8_t>(text[i]), b = static_cast<uint8_t>(text[i + 1]);
    if ((a == 0xD1 && b == 0x91) || (a == 0xD0 && b == 0x81)) return true;
  }
  return false;
}

std::string normalize_search_text(std::string text) {
  // Both pairs keep their length (е is D0 B5, Е is D0 95), so the text changes in place. A 0xD0 or
  // 0xD1 byte is always a lead byte in UTF-8, so a match never straddles two characters.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    auto a = static_cast<uint8_t>(text[i]), b = static_cast<uint8_t>(text[i + 1]);
    if (a == 0xD1 && b == 0x91) {
      text[i] = static_cast<char>(0xD0);
      text[i + 1] = static_cast<char>(0xB5);
      ++i;
    } else if (a == 0xD0 && b == 0x81) {
      text[i + 1] = static_cast<char>(0x95);
      ++i;
    }
  }
  return text;
}

}  // namespace orvik
