// Decoding text of unknown encoding (text files, downloaded pages): the labels of the WHATWG
// Encoding Standard, ICU's converters, and uchardet's guess when nothing else decides.
// Every function here is pure and thread-safe; none fails: malformed input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// The encoding a WHATWG label names, by its standard name ("Latin1 " → "windows-1252",
// "utf8" → "UTF-8", "iso-2022-kr" → "replacement"). The label is matched after trimming ASCII white
// space and lower-casing ASCII letters. Nothing when the label names no encoding.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label);

// Decodes `bytes` with the encoding of that standard name (as whatwg_encoding_for_label answers
// it); malformed or unmapped sequences become U+FFFD. An unknown name decodes as windows-1252.
// The answer is UTF-8.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

// The detector's guess for the whole of `bytes`, as a standard encoding name. Its answer is read
// as a WHATWG label; no answer, a name that is no label, or the replacement encoding give
// "windows-1252".
std::string_view detect_encoding(std::string_view bytes);

// Bytes of a page or text file as UTF-8 text, decided in this order:
//  1. a byte-order mark (EF BB BF, FF FE, FE FF) names UTF-8, UTF-16LE or UTF-16BE; the mark is dropped;
//  2. a label (trimmed) that names an encoding other than UTF-8 decodes with it;
//  3. otherwise bytes that are valid UTF-8 are taken unchanged;
//  4. otherwise the detector's guess for all the bytes decodes them.
std::string decode_page_bytes(std::string_view bytes, std::optional<std::string_view> label = std::nullopt);

// Decodes a byte stream that arrives in pieces, with the same converters as decode_with_encoding:
// joining the outputs of all pieces gives what decode_with_encoding gives for the whole, wherever
// the pieces are cut. A sequence cut at the end of a piece is kept (inside ICU's converter, which
// lives as long as the decoder) until the next piece or finish(). A byte-order mark at the very
// start of the stream (EF BB BF, FF FE, FE FF) decides instead of `encoding` (UTF-8, UTF-16LE,
// UTF-16BE) and is dropped. Not thread-safe; one stream per decoder.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string_view encoding);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Appends the UTF-8 text of `bytes` to `out`.
  void decode(std::string_view bytes, std::string& out);
  // The end of the stream: a sequence still unfinished becomes U+FFFD. Call once, last.
  void finish(std::string& out);
  // The encoding in use: the mark's when one decided, else the one given.
  std::string_view encoding() const;

  struct State;

 private:
  void decode_settled(std::string_view bytes, std::string& out, bool last);

  std::unique_ptr<State> state_;
};

// Reads a byte stream through a StreamDecoder: pulls 65,536-byte chunks from `source` and hands out
// their UTF-8. `source` fills up to n bytes and answers how many (0 at the end) or an error text.
class DecodingReader {
 public:
  static constexpr size_t kChunk = 65536;
  using Source = std::function<std::expected<size_t, std::string>(char* buffer, size_t n)>;

  DecodingReader(Source source, std::string_view encoding);

  // Up to `n` bytes of decoded text; 0 only at the end of the stream. A failed read of the source
  // is answered once as its error.
  std::expected<size_t, std::string> read(char* buffer, size_t n);
  // Bytes taken from the source so far.
  uint64_t bytes_taken() const { return taken_; }

 private:
  Source source_;
  StreamDecoder decoder_;
  std::string chunk_;
  std::string decoded_;
  size_t decoded_pos_ = 0;
  uint64_t taken_ = 0;
  bool ended_ = false;
};

}  // namespace orvik
