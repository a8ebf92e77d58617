// What a merge of notes makes, shared by the preview's regular and encrypted notebooks.
//
// Exports:
//   mergedDocument(notes, untitled)   per note a horizontal rule before all but the first, a level-2
//                                     heading with its title (untitled when blank) and its content
//   uniqueResources(notes)            the attachments of all notes, once each (by sha256, else md5)

export function mergedDocument(notes, untitled) {
  const content = [];
  notes.forEach((note, i) => {
    if (i > 0) content.push({ type: 'horizontalRule' });
    const title = String(note.title ?? '').trim() ? note.title : untitled;
    content.push({ type: 'heading', attrs: { level: 2, textAlign: null }, content: title ? [{ type: 'text', text: title }] : undefined });
    content.push(...structuredClone((note.doc && note.doc.content) || []));
  });
  return { type: 'doc', content };
}

export function uniqueResources(notes) {
  const seen = new Set();
  const out = [];
  for (const r of notes.flatMap((n) => n.resources || [])) {
    const key = r.sha256 ? r.sha256 : r.md5 ? `md5:${r.md5}` : null;
    if (key && seen.has(key)) continue;
    if (key) seen.add(key);
    out.push(structuredClone(r));
  }
  return out;
}
