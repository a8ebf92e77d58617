#include "util/xml_pull.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/utf8.hpp"

namespace orvik {
namespace {

bool is_xml_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where an unfinished UTF-8 sequence at the end of `bytes` begins (bytes.size() when none), so a
// piece cut there splits no character.
size_t char_boundary_before_end(std::string_view bytes) {
  size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

// Where the first "<" or "&" of `text` stands, or npos. Two scans of memchr, the second only up to
// the first's find: a set of two characters would be looked up once per byte of the text, and
// attachments make up most of an export's bytes.
size_t first_markup(std::string_view text) {
  const char* begin = text.data();
  const auto* lt = static_cast<const char*>(std::memchr(begin, '<', text.size()));
  const size_t before_lt = lt ? static_cast<size_t>(lt - begin) : text.size();
  const auto* amp = static_cast<const char*>(std::memchr(begin, '&', before_lt));
  if (amp) return static_cast<size_t>(amp - begin);
  return lt ? before_lt : std::string_view::npos;
}

// Bytes that cannot stand inside a reference's name: a "&" followed by one of them (before its
// ";") begins no reference.
bool ends_reference_name(int c) {
  return is_xml_space(c) || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '=' || c == '/';
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string_view xml_local_name(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

XmlPullReader::XmlPullReader(Source source, size_t read_buffer)
    : source_(std::move(source)), buffer_(std::max<size_t>(read_buffer, 16), '\0') {
  event_.reserve(kMaxPiece);
}

void XmlPullReader::read_more() {
  if (at_stream_end_) return;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return;
  auto got = source_(buffer_.data() + end_, buffer_.size() - end_);
  if (!got) {
    read_error_ = got.error();
    at_stream_end_ = true;
  } else if (*got == 0) {
    at_stream_end_ = true;
  } else {
    end_ += *got;
  }
}

bool XmlPullReader::ensure(size_t n) {
  while (end_ - begin_ < n && !at_stream_end_ && end_ - begin_ < buffer_.size()) read_more();
  return end_ - begin_ >= n;
}

int XmlPullReader::peek() {
  if (!ensure(1)) return -1;
  return static_cast<unsigned char>(buffer_[begin_]);
}

int XmlPullReader::get() {
  int c = peek();
  if (c >= 0) {
    ++begin_;
    ++position_;
  }
  return c;
}

XmlEvent XmlPullReader::end_of_input() {
  if (!read_error_.empty()) {
    std::string failure = std::move(read_error_);
    read_error_.clear();
    return error("read failed: " + failure, true, position_);
  }
  finished_ = true;
  return {XmlEventKind::End_of_input, {}, false, position_};
}

XmlEvent XmlPullReader::error(std::string text, bool fatal, uint64_t at) {
  if (fatal) finished_ = true;
  event_ = std::move(text);
  return {XmlEventKind::Error, event_, fatal, at};
}

XmlEvent XmlPullReader::fatal_utf8(uint64_t at) { return error("text is not valid UTF-8", true, at); }

XmlEvent XmlPullReader::next() {
  event_.clear();
  if (finished_) return {XmlEventKind::End_of_input, {}, false, position_};
  if (!started_) {
    started_ = true;
    if (ensure(3) && std::string_view(buffer_).substr(begin_, 3) == "\xEF\xBB\xBF") {
      begin_ += 3;
      position_ += 3;
    }
  }
  if (in_cdata_) return text_piece(true);
  int c = peek();
  if (c < 0) return end_of_input();
  if (c == '<' || c == '&') {
    piece_open_ = false;  // a piece cut just before markup ended its run there
    return c == '<' ? markup() : reference();
  }
  return text_piece(false);
}

// Character data up to the next "<" or "&" (or, in a CDATA section, up to "]]>"), at most
// kMaxPiece bytes and never ending inside a character.
XmlEvent XmlPullReader::text_piece(bool cdata) {
  const uint64_t start = position_;
  for (;;) {
    ensure(cdata ? 3 : 1);
    if (end_ == begin_) {
      in_cdata_ = false;
      return end_of_input();
    }
    std::string_view avail = std::string_view(buffer_).substr(begin_, std::min(end_ - begin_, kMaxPiece));
    // Nothing more will come after what is in view.
    const bool all_here = at_stream_end_ && avail.size() == end_ - begin_;
    size_t stop = avail.size();
    bool closed = false;
    if (cdata) {
      size_t at = avail.find("]]>");
      if (at != std::string_view::npos) {
        stop = at;
        closed = true;
      } else if (!all_here) {
        stop = avail.size() - 2;  // what may begin "]]>" waits for the bytes after it
      }
    } else {
      size_t at = first_markup(avail);
      if (at != std::string_view::npos) {
        stop = at;
        closed = true;
      }
    }
    std::string_view piece = avail.substr(0, stop);
    if (!closed && !all_here) piece = piece.substr(0, char_boundary_before_end(piece));
    if (piece.empty() && !closed) {
      // Only the start of a character (or of "]]>") is in view: read on.
      if (all_here) return fatal_utf8(start);
      ensure(end_ - begin_ + 1);
      continue;
    }
    if (!utf8_valid(piece)) return fatal_utf8(start);
    event_.assign(piece);
    begin_ += piece.size();
    position_ += piece.size();
    const bool continued = std::exchange(piece_open_, !closed && !all_here);
    if (cdata && closed) {
      begin_ += 3;
      position_ += 3;
      in_cdata_ = false;
    } else if (cdata && all_here) {
      in_cdata_ = false;  // the section never closes: the end of the stream ends it
    }
    return {cdata ? XmlEventKind::CData : XmlEventKind::Text, event_, false, start, continued};
  }
}

XmlEvent XmlPullReader::reference() {
  const uint64_t start = position_;
  ensure(kMaxReference + 2);
  std::string_view avail = std::string_view(buffer_).substr(begin_, std::min(end_ - begin_, kMaxReference + 2));
  size_t i = 1;
  while (i < avail.size() && avail[i] != ';' && !ends_reference_name(static_cast<unsigned char>(avail[i]))) ++i;
  if (i == avail.size() && at_stream_end_ && avail.size() == end_ - begin_) {
    // The stream ends inside the reference.
    begin_ = end_;
    position_ += avail.size();
    return end_of_input();
  }
  if (i == avail.size() || avail[i] != ';' || i == 1) {
    ++begin_;
    ++position_;
    return error("\"&\" begins no reference", false, start);
  }
  std::string_view name = avail.substr(1, i - 1);
  if (!utf8_valid(name)) return fatal_utf8(start);
  event_.assign(name);
  begin_ += i + 1;
  position_ += i + 1;
  return {XmlEventKind::Reference, event_, false, start};
}

XmlEvent XmlPullReader::markup() {
  const uint64_t start = position_;
  get();  // "<"
  int c = peek();
  if (c < 0) return end_of_input();
  if (c == '/') {
    get();
    return end_tag(start);
  }
  if (c == '?') {
    get();
    ensure(4);
    std::string_view head = std::string_view(buffer_).substr(begin_, std::min<size_t>(end_ - begin_, 4));
    bool decl = head.size() == 4 && head.starts_with("xml") && is_xml_space(static_cast<unsigned char>(head[3]));
    if (!skip_until("?>")) return end_of_input();
    return {decl ? XmlEventKind::Decl : XmlEventKind::PI, {}, false, start};
  }
  if (c == '!') {
    get();
    ensure(7);
    std::string_view head = std::string_view(buffer_).substr(begin_, std::min<size_t>(end_ - begin_, 7));
    if (head.starts_with("--")) {
      begin_ += 2;
      position_ += 2;
      if (!skip_until("-->")) return end_of_input();
      return {XmlEventKind::Comment, {}, false, start};
    }
    if (head == "[CDATA[") {
      begin_ += 7;
      position_ += 7;
      in_cdata_ = true;
      return text_piece(true);
    }
    if (iequals_ascii(head, "DOCTYPE")) {
      begin_ += 7;
      position_ += 7;
      if (!skip_doctype()) return end_of_input();
      return {XmlEventKind::DocType, {}, false, start};
    }
    // The stream ends inside the opening of a comment, CDATA section or document type.
    if (head.size() < 7 && (std::string_view("--").starts_with(head.substr(0, std::min<size_t>(head.size(), 2))) ||
                            std::string_view("[CDATA[").starts_with(head) ||
                            iequals_ascii(head, std::string_view("DOCTYPE").substr(0, head.size())))) {
      position_ += end_ - begin_;
      begin_ = end_;
      return end_of_input();
    }
    return error("unknown markup after \"<!\"", true, start);
  }
  return start_tag(start);
}

// Skips up to and past `terminator`; false when the stream ends first.
bool XmlPullReader::skip_until(std::string_view terminator) {
  for (;;) {
    if (!ensure(terminator.size())) {
      position_ += end_ - begin_;
      begin_ = end_;
      return false;
    }
    std::string_view avail = std::string_view(buffer_).substr(begin_, end_ - begin_);
    size_t at = avail.find(terminator);
    if (at != std::string_view::npos) {
      begin_ += at + terminator.size();
      position_ += at + terminator.size();
      return true;
    }
    size_t skip = avail.size() - (terminator.size() - 1);
    begin_ += skip;
    position_ += skip;
  }
}

// A document type with its internal subset: quoted literals, comments and processing
// instructions inside it may hold ">" and "]".
bool XmlPullReader::skip_doctype() {
  int brackets = 0;
  int quote = 0;
  for (;;) {
    int c = get();
    if (c < 0) return false;
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '<' && brackets > 0) {
      ensure(3);
      std::string_view head = std::string_view(buffer_).substr(begin_, std::min<size_t>(end_ - begin_, 3));
      if (head.starts_with("!--")) {
        if (!skip_until("-->")) return false;
      } else if (head.starts_with("?")) {
        if (!skip_until("?>")) return false;
      }
    } else if (c == '>' && brackets == 0) {
      return true;
    }
  }
}

XmlEvent XmlPullReader::end_tag(uint64_t start) {
  std::string name;
  for (;;) {
    int c = get();
    if (c < 0) return end_of_input();
    if (c == '>') break;
    if (name.size() >= kMaxName) return error("a closing tag's name is too long", true, start);
    name += static_cast<char>(c);
  }
  while (!name.empty() && is_xml_space(static_cast<unsigned char>(name.back()))) name.pop_back();
  if (name.empty() || is_xml_space(static_cast<unsigned char>(name.front()))) {
    return error("a closing tag without a name", true, start);
  }
  if (!utf8_valid(name)) return fatal_utf8(start);
  if (depth_ == 0) return error("closing tag </" + name + "> with no open element", false, start);
  --depth_;
  event_.assign(name);
  return {XmlEventKind::End, event_, false, start};
}

XmlEvent XmlPullReader::start_tag(uint64_t start) {
  std::string name;
  int c;
  for (;;) {
    c = peek();
    if (c < 0) return end_of_input();
    if (is_xml_space(c) || c == '/' || c == '>') break;
    if (name.size() >= kMaxName) return error("a tag's name is too long", true, start);
    if (name.empty() && (c == '<' || c == '=' || c == '"' || c == '\'')) break;
    name += static_cast<char>(get());
  }
  if (name.empty()) return error("\"<\" begins no tag", true, start);
  if (!utf8_valid(name)) return fatal_utf8(start);
  // The attributes are passed over; only the last byte before ">" outside quotes matters.
  int quote = 0;
  int last = 0;
  for (;;) {
    c = get();
    if (c < 0) return end_of_input();
    if (quote) {
      if (c == quote) quote = 0;
      last = c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
    last = c;
  }
  event_.assign(name);
  if (last == '/') return {XmlEventKind::Empty, event_, false, start};
  ++depth_;
  return {XmlEventKind::Start, event_, false, start};
}

}  // namespace orvik
