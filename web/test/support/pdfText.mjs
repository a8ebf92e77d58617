// Runs in a page with an open PDF viewer (Playwright's page.evaluate or WebDriver's execute): the
// first text-layer span whose text matches `source` (a regular expression's text), and the boxes
// of its characters at `offsets` counted from the start of the match.
//
//   spanCharBoxes({source, offsets}) -> {text, at, boxes: [{x, y, w, h}]}   (viewport pixels)
export function spanCharBoxes({ source, offsets }) {
  const pattern = new RegExp(source);
  const span = [...document.querySelectorAll('.pdfi .page .textLayer span')]
    .find((s) => s.firstChild && s.firstChild.nodeType === 3 && pattern.test(s.firstChild.data));
  const text = span.firstChild;
  const at = text.data.search(pattern);
  const box = (k) => {
    const range = document.createRange();
    range.setStart(text, at + k);
    range.setEnd(text, at + k + 1);
    const r = range.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  };
  return { text: text.data, at, boxes: offsets.map(box) };
}
