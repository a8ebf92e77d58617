// The generated demo vault of the browser preview: the same notebooks, tags, notes, dates and ids
// on every load (a fixed demo clock and a seeded Park–Miller generator), with optional bulk copies
// of the notes for list tests. Demo texts are ours.
//
// Exports:
//   DEMO_NOW                          the demo clock (17 September 2026, 12:00 UTC)
//   ID_TAIL                           the fixed tail of the generated vault's ids
//   demoId(prefix, n)                 an id: four-character prefix, four hex digits, the tail
//   parkMiller(seed)                  a generator of values in (0, 1)
//   pictureName(n), pictureUrl(n)     a generated picture's attachment name and data URL
//   buildGeneratedVault({bulk})       {notebooks, tags, searches, favorites, notes: Map, blobs: Map}

export const DEMO_NOW = Date.UTC(2026, 8, 17, 12, 0, 0);
export const ID_TAIL = '-8c65-f25f-bb02-33cf8081fa95';

const DAY = 86400000;
const HOUR = 3600000;
const MINUTE = 60000;

const hex = (n, width) => n.toString(16).padStart(width, '0');

export function demoId(prefix, n) {
  return `${prefix}${hex(n, 4)}${ID_TAIL}`;
}

export function parkMiller(seed) {
  let state = seed;
  return () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
}

// ---- Attachments ----

// Padded on the left: padded on the right, picture 1 ("1aaa…") and picture 26 ("1a" + "aaa…")
// would share one name.
export function pictureName(n) {
  return hex(n, 1).padStart(64, 'a');
}

export function pictureUrl(n) {
  const hue = (n * 47) % 360;
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="576" height="384" viewBox="0 0 576 384">' +
    `<rect width="576" height="384" fill="hsl(${hue},70%,45%)"/>` +
    '<text x="288" y="192" fill="#fff" font-family="sans-serif" font-size="48" text-anchor="middle" ' +
    `dominant-baseline="middle">image ${n}</text></svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

function pictureResource(n) {
  return { sha256: pictureName(n), md5: null, mime: 'image/png', name: `image-${n}.png`, size: 2928 + n, width: 576, height: 384 };
}

const PDF_NAME = `${'f'.repeat(60)}0001`;
const MARKDOWN_NAME = `${'e'.repeat(60)}0002`;

const PDF_TEXT =
  '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n' +
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>endobj\n' +
  '4 0 obj<</Length 52>>stream\nBT /F1 18 Tf 30 120 Td (Invoice 2026-08: 42.00) Tj ET\nendstream endobj\n' +
  '5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

// The Markdown view must show the table, tasks and code, and must neither run the script nor follow
// the addresses marked as unsafe.
const MARKDOWN_TEXT = [
  '# Paper trading notes',
  '',
  '| Day | Trades | Result |',
  '|-----|--------|--------|',
  '| Mon | 3 | +1.2% |',
  '| Tue | 1 | -0.4% |',
  '',
  '- [x] Log every fill',
  '- [ ] Review the weekly spread',
  '',
  '```js',
  'const edge = wins / trades;',
  '```',
  '',
  'Docs: [exchange reference](https://example.org/reference)',
  '',
  '<script>window.__markdownScriptRan = true</script>',
  '',
  '[do not follow](javascript:alert(1)) and ![tracking pixel](http://127.0.0.1:9/pixel.png)',
  '',
].join('\n');

function textDataUrl(mime, text) {
  return `data:${mime};charset=utf-8,${encodeURIComponent(text)}`;
}

const utf8Length = (text) => new TextEncoder().encode(text).length;

function fileBlobs() {
  return [
    [PDF_NAME, { url: textDataUrl('application/pdf', PDF_TEXT), mime: 'application/pdf', size: utf8Length(PDF_TEXT) }],
    [MARKDOWN_NAME, { url: textDataUrl('text/markdown', MARKDOWN_TEXT), mime: 'text/markdown', size: utf8Length(MARKDOWN_TEXT) }],
  ];
}

// ---- Notebooks, tags, searches ----

const NOTEBOOKS = [
  ['Inbox', null],
  ['Crypto research', 'Work'],
  ['Options journal', 'Work'],
  ['Home', 'Personal'],
  ['Travel', 'Personal'],
  ['Web clips', null],
];

// The small tree: [name, parent name, synonyms]. Seventeen tags, so a note's tag c mod 17 is one
// of them.
const TAG_TREE = [
  ['crypto', null, ['cr\u0443\u0440to']],
  ['bitcoin', 'crypto', ['btc']],
  ['ethereum', 'crypto', ['eth']],
  ['etf', 'bitcoin', []],
  ['defi', 'ethereum', []],
  ['options', null, []],
  ['iv', 'options', []],
  ['expiry', 'options', []],
  ['home', null, []],
  ['repair', 'home', []],
  ['vacuum', 'home', []],
  ['travel', null, []],
  ['visa', 'travel', []],
  ['tickets', 'travel', []],
  ['todo', null, []],
  ['reading', null, []],
  ['recipes', null, []],
];

const TICKER_PARENTS = ['crypto', 'options', 'home', 'travel', null];

function buildTags(noteCount) {
  const tags = [];
  const idOf = new Map();
  const add = (name, parentName, synonyms = []) => {
    const id = demoId('7a90', tags.length + 1);
    tags.push({ id, name, parent: parentName == null ? null : idOf.get(parentName), synonyms: [...synonyms] });
    idOf.set(name, id);
    return id;
  };
  for (const [name, parent, synonyms] of TAG_TREE) add(name, parent, synonyms);
  for (let i = 0; i < 3000; i++) add(`ticker-${String(i).padStart(4, '0')}`, TICKER_PARENTS[i % TICKER_PARENTS.length]);
  for (let i = 0; i < 20; i++) {
    const id = demoId('7a90', tags.length + 1);
    tags.push({ id, name: `sub-${i}`, parent: tags[20 + i].id, synonyms: [] });
  }
  const singles = [];
  for (let c = 0; c < noteCount; c++) singles.push(add(`single-${String(c).padStart(2, '0')}`, c % 2 === 1 ? 'crypto' : null));
  return { tags, singles };
}

// ---- Notes ----

const TITLES = [
  'Weekly review: inbox zero',
  'Bitcoin halving notes',
  'Iron condor on the index',
  'Boiler service checklist',
  'Lisbon trip plan',
  'Reading list for the autumn',
  'Ethereum staking yields',
  'Expiry calendar for Q4',
  'Robot vacuum comparison',
  'Visa documents for Japan',
  'Sourdough starter log',
  'DeFi lending risks',
  'Implied volatility cheat sheet',
  'Kitchen tap repair',
  'Train tickets across the Alps',
  'Ideas for the garden',
  'Spot ETF approval timeline',
  'Covered calls: lessons learned',
  'Moving boxes inventory',
  'Packing list for the mountains',
  'Meeting notes with the accountant',
  'Stablecoin depeg post-mortem',
  'Evernote widget sample',
  'Winter tyres and service',
  'Museum passes in Vienna',
  'Long read: market structure',
  'Encrypted passwords from the old archive',
  'Weekend recipes',
  'Broker statement checklist',
  'Old draft to throw away',
];

const text = (value, marks) => (marks ? { type: 'text', text: value, marks } : { type: 'text', text: value });
const paragraph = (...content) => ({ type: 'paragraph', content });
const heading = (level, value) => ({ type: 'heading', attrs: { level, textAlign: null }, content: [text(value)] });
const image = (n) => ({ type: 'image', attrs: { src: null, alt: `image ${n}`, title: null, width: 576, height: 384, blob: pictureName(n) } });

function clippedParagraphs(title) {
  const styled = (value, style) => text(value, [{ type: 'textStyle', attrs: style }]);
  return [
    paragraph(styled(`${title}, as clipped from the web. `, { fontFamily: 'Georgia, serif', fontSize: '17px', color: null, backgroundColor: null, lineHeight: null })),
    paragraph(styled('The page used its own fonts and sizes; the clip keeps them inline.', { fontFamily: 'Helvetica, Arial, sans-serif', fontSize: '13px', color: '#444444', backgroundColor: null, lineHeight: '1.6' })),
  ];
}

const LONG_SENTENCE =
  'Long paragraphs test how the editor and the list behave with real reading material: quotes, figures, ' +
  'asides and a few words in colour, repeated so that the note is long enough to scroll for a while. ';

function longBody(nextPicture) {
  const blocks = [];
  for (let i = 0; i < 40; i++) {
    const colour = ['#c0392b', '#2471a3', '#1e8449', '#7d3c98'][i % 4];
    blocks.push(paragraph(text(`${i + 1}. `), text(LONG_SENTENCE.repeat(3), [{ type: 'textStyle', attrs: { color: colour } }])));
    if (i % 4 === 3) blocks.push(paragraph(image(nextPicture())));
  }
  return blocks;
}

function table() {
  const cell = (kind, value) => ({ type: kind, attrs: { colspan: 1, rowspan: 1, colwidth: null, align: null }, content: [paragraph(text(value))] });
  const row = (kind, values) => ({ type: 'tableRow', content: values.map((v) => cell(kind, v)) });
  return {
    type: 'table',
    content: [row('tableHeader', ['Item', 'Amount', 'Note']), row('tableCell', ['Fees', '12.40', 'monthly']), row('tableCell', ['Tax', '3.10', 'estimated'])],
  };
}

function taskList(c) {
  const item = (checked, value) => ({ type: 'taskItem', attrs: { checked }, content: [paragraph(text(value))] });
  return { type: 'taskList', content: [item(c % 2 === 0, 'Check the figures'), item(false, 'Send the summary')] };
}

function bulletList() {
  const item = (value) => ({ type: 'listItem', content: [paragraph(text(value))] });
  return { type: 'bulletList', content: [item('First point'), item('Second point'), item('Third point')] };
}

const fmtDay = (time) => new Date(time).toISOString().slice(0, 10);

function buildNotes({ notebooks, tags, singles, random }) {
  const notes = [];
  const blobs = new Map(fileBlobs());
  let picture = 0;
  const nextPicture = () => {
    picture += 1;
    blobs.set(pictureName(picture), { url: pictureUrl(picture), mime: 'image/png', size: 2928 + picture });
    return picture;
  };
  const ids = TITLES.map((_, c) => demoId('4896', c + 1));
  TITLES.forEach((title, c) => {
    const created = DEMO_NOW - Math.floor(random() * 900) * DAY - c * HOUR;
    const updated = Math.min(DEMO_NOW, created + Math.floor(random() * 60) * DAY);
    const noteTags = [tags[c % 17].id];
    if (c % 3 === 0) noteTags.push(tags[(c + 5) % 17].id);
    noteTags.push(singles[c]);
    const resources = [];
    const content = [
      heading(2, title),
      paragraph(text(`Written on ${fmtDay(created)}. `), text('Important', [{ type: 'bold' }]), text(' and '), text('worth a look', [{ type: 'italic' }]), text('.')),
      paragraph(text(`Filed under ${notebooks[c % 6].name}.`)),
    ];
    const addPicture = (n) => resources.push(pictureResource(n));
    if (c % 4 === 0) {
      const n = nextPicture();
      addPicture(n);
      content.push(paragraph(image(n)));
    }
    if (c === 0 || c === 25) {
      content.push(...clippedParagraphs(title));
      const before = picture;
      content.push(...longBody(nextPicture));
      for (let n = before + 1; n <= picture; n++) addPicture(n);
    }
    if (c % 5 === 1) content.push(table());
    if (c % 3 === 2) content.push(taskList(c));
    if (c % 6 === 3) {
      content.push(bulletList());
      content.push(paragraph(
        { type: 'attachment', attrs: { blob: PDF_NAME, name: 'invoice-2026-08.pdf', mime: 'application/pdf', size: blobs.get(PDF_NAME).size } },
        text(' '),
        { type: 'attachment', attrs: { blob: MARKDOWN_NAME, name: 'papertrade-docs.md', mime: 'text/markdown', size: blobs.get(MARKDOWN_NAME).size } },
      ));
      resources.push({ sha256: PDF_NAME, md5: null, mime: 'application/pdf', name: 'invoice-2026-08.pdf', size: blobs.get(PDF_NAME).size, width: null, height: null });
      resources.push({ sha256: MARKDOWN_NAME, md5: null, mime: 'text/markdown', name: 'papertrade-docs.md', size: blobs.get(MARKDOWN_NAME).size, width: null, height: null });
    }
    if (c === 26) {
      content.push(paragraph(text('Kept encrypted: '), { type: 'encrypted', attrs: { cipher: 'RC2', hint: 'the usual one', text: 'U2FsdGVkX1+demo+cipher+text' } }));
    }
    if (c === 22) {
      content.push(paragraph({ type: 'attachment', attrs: { blob: null, name: 'Evernote widget', mime: 'application/vnd.evernote.widget-unknown', size: null } }));
    }
    if (c === 7) {
      content.push(paragraph(text('See also '), text(TITLES[5], [{ type: 'link', attrs: { href: `t4vlen://note/${ids[5]}`, target: null, rel: null, class: null } }]), text('.')));
    }
    const clip = c % 4 === 0;
    notes.push({
      format: 't4vlen-note',
      v: 1,
      id: ids[c],
      title,
      notebook: notebooks[c % 6].id,
      tags: noteTags,
      created,
      updated,
      deletedAt: c === 29 ? DEMO_NOW - 2 * DAY : null,
      source: clip
        ? { url: `https://example.com/articles/${c}`, application: null, kind: 'web' }
        : { url: null, application: 'evernote', kind: 'enex' },
      doc: { type: 'doc', content },
      resources,
      evernote: { contentClass: null, subjectDate: null, importWarnings: [] },
      pinned: false,
    });
  });
  return { notes, blobs };
}

function bulkCopies(notes, count) {
  const copies = [];
  for (let t = 0; t < count; t++) {
    const original = notes[t % notes.length];
    const copy = structuredClone(original);
    copy.id = `c${hex(t, 7)}${ID_TAIL}`;
    copy.title = `${original.title} #${t}`;
    copy.created = original.created - t * MINUTE;
    copy.updated = original.updated - t * MINUTE;
    copy.deletedAt = null;
    copies.push(copy);
  }
  return copies;
}

export function buildGeneratedVault({ bulk = 0 } = {}) {
  const random = parkMiller(7);
  const notebooks = NOTEBOOKS.map(([name, stack], i) => ({ id: demoId('b001', i + 1), name, stack }));
  const { tags, singles } = buildTags(TITLES.length);
  const { notes, blobs } = buildNotes({ notebooks, tags, singles, random });
  const all = [...notes, ...bulkCopies(notes, Math.max(0, Math.floor(bulk) || 0))];
  return {
    notebooks,
    tags,
    searches: [{ id: demoId('5ea0', 1), name: 'Crypto this year', query: 'tag:crypto created:year' }],
    favorites: [],
    notes: new Map(all.map((n) => [n.id, n])),
    blobs,
  };
}
