/*
 * Assembles a PDF as one string in two passes: make_text_pdf first builds the object bodies, whose
 * numbers are fixed in advance so that they can refer to each other, then writes them out while
 * noting byte offsets for the cross-reference table. No wrapping or page breaking is done, so a
 * line too long or too far down runs off the page.
 */
#include "support/pdf_writer.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace orvik::testing {
namespace {

// UTF-8 of Latin-1 characters to the bytes of a PDF string literal, escaped.
std::string pdf_string_literal(const std::string& utf8) {
  std::string out = "(";
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    unsigned code = c;
    if (c >= 0x80) {
      if ((c & 0xE0) != 0xC0 || i + 1 >= utf8.size()) throw std::invalid_argument("not a Latin-1 character");
      // The two UTF-8 bytes carry 5 and 6 bits of the code: é is C3 A9, giving (3 << 6) | 0x29 =
      // 0xE9.
      code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
      // Codes 80 to 9F are control characters in Latin-1 but mostly printable ones in
      // WinAnsiEncoding, so they are refused.
      if (code > 0xFF || code < 0xA0) throw std::invalid_argument("not a Latin-1 character");
    }
    if (code == '(' || code == ')' || code == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(code));
  }
  out.push_back(')');
  return out;
}

}  // namespace

std::string make_text_pdf(const std::vector<std::vector<std::string>>& pages, double font_size) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content stream per page.
  std::vector<std::string> objects(3);
  std::string kids;
  for (size_t p = 0; p < pages.size(); ++p) {
    // Pages take the even numbers from 4 and their streams the odd ones after, matching the order
    // of the push_back calls: the second page is 6, its stream 7.
    size_t page_id = 4 + 2 * p;
    size_t content_id = page_id + 1;
    kids += fmt::format("{} 0 R ", page_id);
    std::string content = fmt::format("BT /F1 {} Tf {} TL 36 756 Td\n", font_size, font_size * 1.4);
    for (const auto& line : pages[p]) content += pdf_string_literal(line) + " Tj T*\n";
    content += "ET\n";
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        content_id));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Readers find entries by position, so each must be exactly 20 bytes; the space before the
  // newline makes up the count.
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace orvik::testing
