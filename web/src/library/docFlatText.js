// The plain text of a note document: the list's snippets and the test for empty notes.
//
// Exports:
//   docFlatText(doc) -> text   every text node in document order, one space after each paragraph,
//                              heading and list item, white-space runs made one space, trimmed

const BLOCKS = new Set(['paragraph', 'heading', 'listItem']);

export function docFlatText(doc) {
  const parts = [];
  const walk = (node) => {
    if (!node || typeof node !== 'object') return;
    if (typeof node.text === 'string') parts.push(node.text);
    if (Array.isArray(node.content)) for (const child of node.content) walk(child);
    if (BLOCKS.has(node.type)) parts.push(' ');
  };
  walk(doc);
  return parts.join('').replace(/\s+/gu, ' ').trim();
}
