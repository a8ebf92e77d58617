// orvik-enex-export: writes a generated Evernote export for journeys and measurements, through
// the same writer the C++ tests use (support/enex_writer.hpp).
//
//   orvik-enex-export recipes <path>   "Recipes": 30 dated notes with tags, newest first; the first holds a
//                                      picture (a real 64×48 PNG) and a table, the second a PDF
//                                      whose text reads "Shortcrust pastry rests overnight", the
//                                      seventh the word "cardamom" in its body
//
// Exits 0 once the file is written, 2 on a usage error.
#include <zlib.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "support/enex_writer.hpp"
#include "support/pdf_writer.hpp"

namespace {

using orvik::testing::EnexNoteSpec;
using orvik::testing::EnexResourceSpec;
using orvik::testing::EnexWriter;

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A complete RGB PNG of a warm gradient, so the page can draw it.
std::string gradient_png(uint32_t width, uint32_t height) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (uint32_t x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(200 + x * 55 / width));
      raw.push_back(static_cast<char>(80 + y * 120 / height));
      raw.push_back(static_cast<char>(40));
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header += std::string("\x08\x02\0\0\0", 5);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

void write_recipes(const std::string& path) {
  static const std::vector<std::string> dishes = {
      "Tomato soup", "Apple pie", "Borscht", "Pancakes", "Risotto", "Goulash", "Chai", "Lentil stew",
      "Focaccia", "Ratatouille"};
  EnexWriter writer(path);
  for (int i = 0; i < 30; ++i) {
    const std::string title = dishes[i % dishes.size()] + (i >= 10 ? " " + std::to_string(i / 10 + 1) : "");
    EnexNoteSpec note;
    note.title = title;
    std::string body = "<div>Step " + std::to_string(i + 1) + ": cook slowly and taste often.</div>";
    if (i == 0) {
      EnexResourceSpec picture{.bytes = gradient_png(64, 48), .mime = "image/png", .file_name = "soup.png"};
      body += "<div>" + orvik::testing::enml_media(picture) + "</div>";
      body += "<table><tr><td>Tomatoes</td><td>6</td></tr><tr><td>Basil</td><td>1 bunch</td></tr></table>";
      note.resources.push_back(std::move(picture));
    } else if (i == 1) {
      EnexResourceSpec pdf{.bytes = orvik::testing::make_text_pdf({{"Shortcrust pastry rests overnight"}}),
                           .mime = "application/pdf",
                           .file_name = "pastry.pdf"};
      body += "<div>" + orvik::testing::enml_media(pdf) + "</div>";
      note.resources.push_back(std::move(pdf));
    } else if (i == 6) {
      body += "<div>A pinch of cardamom in the milk.</div>";
    }
    note.content = orvik::testing::enml_document(body);
    // The first notes are the newest, so the list shows them at its top.
    const int day_of_month = 30 - i;
    const std::string day = (day_of_month < 10 ? "0" : "") + std::to_string(day_of_month);
    note.created = "201903" + day + "T081500Z";
    note.updated = "202001" + day + "T093000Z";
    note.tags = {i % 2 ? "dessert" : "soup", "family"};
    note.attributes = {{"source-application", "evernote.win32"}};
    writer.note(note);
  }
  writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "recipes") {
    std::cerr << "usage: orvik-enex-export recipes <path>\n";
    return 2;
  }
  write_recipes(argv[2]);
  return 0;
}
