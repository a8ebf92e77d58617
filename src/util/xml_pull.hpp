// A streaming, lenient XML reader for large exported documents: it hands out one event at a time
// from a byte stream of UTF-8 and never holds more than its read buffer and one event.
//
// How lenient, and how strict:
//   - a closing tag always closes the innermost open element, whatever its name; white space at the
//     end of its name is ignored;
//   - an empty-element tag is one event of its own (Empty), not a start and an end;
//   - text is handed out as written, white space included, in pieces of at most kMaxPiece bytes
//     (never splitting a character), as is the text of a CDATA section;
//   - attributes are not read; a ">" inside a quoted attribute value does not end the tag;
//   - a document type, internal subset included, is skipped whole: nothing is fetched and no entity
//     is defined; references are handed out as written (the text between "&" and ";"), for the
//     caller to decode the ones it knows;
//   - comments are not checked for "--"; a UTF-8 byte-order mark at the very start is skipped.
// Errors come in two kinds. Errors of document form (a closing tag with no open element, an "&"
// that begins no reference) are reported and reading goes on after the faulty part. Syntax errors,
// text that is not valid UTF-8 and failed reads are fatal: reported once, then only the end. The
// end of the stream inside a tag, CDATA section, comment, processing instruction, document type or
// reference is the end of the input, not an error.
//
// Not thread-safe: one reader per stream, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace orvik {

enum class XmlEventKind {
  Start,      // text: the tag's name
  End,        // text: the closing tag's name, trailing white space removed
  Empty,      // text: the tag's name
  Text,       // text: a piece of character data
  CData,      // text: a piece of a CDATA section's content
  Reference,  // text: what stands between "&" and ";" ("amp", "#x41")
  Decl,       // the XML declaration; text empty
  PI,         // a processing instruction; text empty
  Comment,    // text empty
  DocType,    // text empty
  End_of_input,
  Error,      // text: the description; `fatal` says whether reading goes on
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::End_of_input;
  std::string_view text;  // valid until the next call of next()
  bool fatal = false;
  uint64_t position = 0;  // where the event (for Error: the faulty part) begins, in stream bytes
  // Text, CData: the piece goes on from the previous one (the run was cut in pieces).
  bool continued = false;
};

// The local part of a name: what follows its first ":", else the whole name.
std::string_view xml_local_name(std::string_view name);

class XmlPullReader {
 public:
  // Fills up to n bytes and answers how many (0 at the end of the stream) or an error text.
  using Source = std::function<std::expected<size_t, std::string>(char* buffer, size_t n)>;

  static constexpr size_t kReadBuffer = 1048576;
  static constexpr size_t kMaxPiece = 65536;  // also the event buffer's capacity
  static constexpr size_t kMaxName = 4096;    // a longer tag name is a syntax error
  static constexpr size_t kMaxReference = 256;

  explicit XmlPullReader(Source source, size_t read_buffer = kReadBuffer);
  XmlPullReader(const XmlPullReader&) = delete;
  XmlPullReader& operator=(const XmlPullReader&) = delete;

  XmlEvent next();

  // Bytes of the stream read past so far (the events handed out and the mark).
  uint64_t position() const { return position_; }
  // Elements open now.
  uint64_t depth() const { return depth_; }

 private:
  int peek();
  int get();
  bool ensure(size_t n);
  void read_more();
  XmlEvent end_of_input();
  XmlEvent error(std::string text, bool fatal, uint64_t at);
  XmlEvent fatal_utf8(uint64_t at);
  XmlEvent text_piece(bool cdata);
  XmlEvent reference();
  XmlEvent markup();
  XmlEvent end_tag(uint64_t start);
  XmlEvent start_tag(uint64_t start);
  bool skip_until(std::string_view terminator);
  bool skip_doctype();

  Source source_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;
  uint64_t depth_ = 0;
  std::string event_;
  std::string read_error_;
  bool at_stream_end_ = false;
  bool finished_ = false;
  bool started_ = false;
  bool in_cdata_ = false;
  bool piece_open_ = false;  // the last text piece was cut before its run ended
};

}  // namespace orvik
