/*
 * Writes an ENEX export piece by piece, in a chosen encoding and with optional irregularities such
 * as missing data or dropped base64 padding. The EnexWriter constructor opens the file and writes
 * the prologue, note or raw may then be called repeatedly, and finish closes the root element and
 * the file. Everything after the byte order mark goes through put, which converts from UTF-8 when
 * a converter is open. Filler attachments are generated in blocks, so neither hashing nor encoding
 * holds them whole in memory.
 */
#include "support/enex_writer.hpp"

#include <stdexcept>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "util/base64.hpp"
#include "util/charset.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik::testing {
namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The filler's bytes from `offset` on, `n` of them: a pattern that no run of zeros makes trivial.
void filler_piece(uint64_t offset, size_t n, std::string& out) {
  out.resize(n);
  // Each byte depends only on its absolute offset, so the 1 MiB pieces that are hashed and the
  // smaller blocks that are encoded describe the same data. Offset 1, for example, gives
  // 2654435761 >> 13 = 324027, kept as its low byte 187.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((offset + i) * 2654435761u) >> 13);
}

}  // namespace

std::string enml_document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
         "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">\n<en-note>" +
         body + "</en-note>";
}

std::string enex_filler_bytes(uint64_t size) {
  std::string out;
  filler_piece(0, static_cast<size_t>(size), out);
  return out;
}

// The digest covers the decoded bytes, either held in the spec or generated; a filler_size wins
// over bytes, as in put_base64.
std::string enex_resource_md5(const EnexResourceSpec& resource) {
  if (!resource.filler_size) return md5_hex(resource.bytes);
  Md5Stream md5;
  std::string piece;
  for (uint64_t at = 0; at < *resource.filler_size; at += 1 << 20) {
    filler_piece(at, static_cast<size_t>(std::min<uint64_t>(1 << 20, *resource.filler_size - at)), piece);
    md5.update(piece);
  }
  return to_hex(md5.finish());
}

// The hash ties the element to its resource, so the same spec must also be among the note's
// resources.
std::string enml_media(const EnexResourceSpec& resource) {
  return "<en-media type=\"" + resource.mime + "\" hash=\"" + enex_resource_md5(resource) + "\"/>";
}

EnexWriter::EnexWriter(const std::filesystem::path& path, EnexWriterOptions options) : options_(std::move(options)) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw std::runtime_error("cannot write " + path.string());
  std::string encoding = "UTF-8";
  if (options_.encoding) {
    // An unknown label leaves UTF-8 in force, while the declaration below still prints the label
    // as given.
    if (auto named = whatwg_encoding_for_label(*options_.encoding)) encoding = std::string(*named);
  }
  if (encoding != "UTF-8") {
    UErrorCode status = U_ZERO_ERROR;
    // The WHATWG Shift_JIS is the Windows variant, which ICU knows as windows-31j.
    std::string icu_name = encoding == "Shift_JIS" ? "windows-31j" : encoding;
    converter_ = ucnv_open(icu_name.c_str(), &status);
    if (U_FAILURE(status)) throw std::runtime_error("no converter for " + encoding);
  }
  if (options_.byte_order_mark) {
    if (encoding == "UTF-16LE") {
      std::fwrite("\xFF\xFE", 1, 2, file_);
    } else if (encoding == "UTF-16BE") {
      std::fwrite("\xFE\xFF", 1, 2, file_);
    } else {
      std::fwrite("\xEF\xBB\xBF", 1, 3, file_);
    }
  }
  if (options_.declaration) {
    put("<?xml version=\"1.0\" encoding=\"" + options_.encoding.value_or("UTF-8") + "\"?>\n");
  }
  if (!options_.doctype.empty()) put(options_.doctype + "\n");
  put("<en-export export-date=\"20240201T120000Z\" application=\"Evernote\" version=\"10.0\">\n");
}

EnexWriter::~EnexWriter() {
  if (file_) std::fclose(file_);
  if (converter_) ucnv_close(static_cast<UConverter*>(converter_));
}

void EnexWriter::put(const std::string& utf8) {
  if (!converter_) {
    std::fwrite(utf8.data(), 1, utf8.size(), file_);
    return;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  auto* converter = static_cast<UConverter*>(converter_);
  // The first call only measures: with no room it returns the byte count and sets an overflow
  // error. That status must be cleared, as ICU functions do nothing when handed a failure.
  int32_t need = text.extract(nullptr, 0, converter, status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(need), '\0');
  text.extract(out.data(), need, converter, status);
  std::fwrite(out.data(), 1, out.size(), file_);
}

void EnexWriter::raw(const std::string& xml) { put(xml); }

void EnexWriter::put_base64(const EnexResourceSpec& resource) {
  // 57 bytes make one line of 76 characters.
  const uint64_t size = resource.filler_size ? *resource.filler_size : resource.bytes.size();
  std::string piece;
  std::string lines;
  // A multiple of 3 bytes encodes without padding, so = can occur only in the last block, and full
  // lines run on unbroken from block to block: 233472 bytes give 4096 lines.
  const uint64_t block = 57 * 4096;
  for (uint64_t at = 0; at < size; at += block) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - at));
    if (resource.filler_size) {
      filler_piece(at, n, piece);
    } else {
      piece = resource.bytes.substr(static_cast<size_t>(at), n);
    }
    std::string encoded = base64_encode(piece);
    // A final block of 5 bytes, for instance, encodes to 8 characters ending in one =, and 7
    // remain.
    if (resource.drop_padding) {
      while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    }
    lines.clear();
    for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\n";
    put(lines);
  }
}

void EnexWriter::note(const EnexNoteSpec& note) {
  std::string head = "<note><title>" + (note.title_xml ? *note.title_xml : escaped(note.title)) + "</title>\n";
  // The content goes in unescaped, so it must not contain ]]>, which would end the CDATA section
  // early.
  head += "<content><![CDATA[" + note.content + "]]></content>\n";
  if (note.created) head += "<created>" + *note.created + "</created>\n";
  if (note.updated) head += "<updated>" + *note.updated + "</updated>\n";
  for (const auto& tag : note.tags) head += "<tag>" + escaped(tag) + "</tag>\n";
  if (!note.attributes.empty()) {
    head += "<note-attributes>";
    for (const auto& [name, value] : note.attributes) head += "<" + name + ">" + escaped(value) + "</" + name + ">";
    head += "</note-attributes>\n";
  }
  put(head);
  for (const auto& r : note.resources) {
    put("<resource>");
    if (!r.no_data) {
      put("<data encoding=\"base64\">\n");
      put_base64(r);
      put("</data>\n");
    }
    std::string tail;
    if (!r.mime.empty()) tail += "<mime>" + escaped(r.mime) + "</mime>";
    if (r.width) tail += "<width>" + *r.width + "</width>";
    if (r.height) tail += "<height>" + *r.height + "</height>";
    if (r.recognition) {
      tail += "<recognition><![CDATA[<?xml version=\"1.0\"?><recoIndex><item x=\"1\"><t w=\"9\">word</t></item>"
              "</recoIndex>]]></recognition>";
    }
    if (r.file_name || r.source_url) {
      tail += "<resource-attributes>";
      if (r.source_url) tail += "<source-url>" + escaped(*r.source_url) + "</source-url>";
      if (r.file_name) tail += "<file-name>" + escaped(*r.file_name) + "</file-name>";
      tail += "</resource-attributes>";
    }
    put(tail + "</resource>\n");
  }
  put("</note>\n");
}

void EnexWriter::finish(bool close_export) {
  if (!file_) return;
  // Without the closing tag the file ends like a truncated export.
  if (close_export) put("</en-export>\n");
  std::fclose(file_);
  // Clearing file_ makes a second finish do nothing and keeps the destructor from closing the file
  // twice. put does not check it, so nothing may be written afterwards.
  file_ = nullptr;
}

}  // namespace orvik::testing
