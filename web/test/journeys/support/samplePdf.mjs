// Small PDFs written for journeys: each page carries one line of Helvetica, the cross-reference
// offsets are counted as the file is written.
//
//   samplePdf(lines) -> Buffer   one page per line of text
export function samplePdf(lines) {
  const pages = lines.map((_, i) => 4 + i * 2);
  const objects = new Map([
    [1, '<< /Type /Catalog /Pages 2 0 R >>'],
    [2, `<< /Type /Pages /Kids [${pages.map((n) => `${n} 0 R`).join(' ')}] /Count ${lines.length} >>`],
    [3, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'],
  ]);
  lines.forEach((line, i) => {
    const content = `BT /F1 24 Tf 40 700 Td (${line.replace(/[()\\]/g, '\\$&')}) Tj ET`;
    objects.set(pages[i], `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${pages[i] + 1} 0 R /Resources << /Font << /F1 3 0 R >> >> >>`);
    objects.set(pages[i] + 1, `<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  });
  let text = '%PDF-1.4\n';
  const at = [];
  for (let n = 1; n <= objects.size; n += 1) {
    at.push(text.length);
    text += `${n} 0 obj\n${objects.get(n)}\nendobj\n`;
  }
  const start = text.length;
  text += `xref\n0 ${objects.size + 1}\n0000000000 65535 f \n${at.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  text += `trailer\n<< /Size ${objects.size + 1} /Root 1 0 R >>\nstartxref\n${start}\n%%EOF\n`;
  return Buffer.from(text, 'latin1');
}
