// The sample notes of a new vault in jsdom, fetch stubbed: the seed object in each interface
// language, its documents against the note schema, the same shape in every language, the labels it
// quotes as the screen shows them, and the example note without its picture.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

const TABLES = {
  en: {},
  ro: JSON.parse(fs.readFileSync(new URL('../../src/i18n/ro.json', import.meta.url), 'utf8')),
  ru: JSON.parse(fs.readFileSync(new URL('../../src/i18n/ru.json', import.meta.url), 'utf8')),
};
const PICTURE = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 250]);
const IDS = { first: 'orvik-start-note', guide: 'orvik-start-guide', sea: 'orvik-start-sea' };
const SITE = 'https://orvik.invalid/guide/';
const NOAA = 'https://oceanservice.noaa.gov/facts/oceanblue.html';
const NASA = 'https://earthobservatory.nasa.gov/features/Phytoplankton';

// The seed built in a window whose interface language is `lang` (a stored choice) or the system's
// `languages`; `picture` is what the page's asset answers: bytes, a status, or a network failure.
async function seed(t, { lang, languages, picture = PICTURE } = {}) {
  const env = await openWindow(t, { localStorage: lang ? { 'orvik.lang': lang } : {} });
  if (languages) Object.defineProperty(env.window.navigator, 'languages', { get: () => languages, configurable: true });
  const asked = [];
  const fetch = globalThis.fetch;
  globalThis.fetch = async (url) => {
    asked.push(String(url));
    if (picture === 'offline') throw new TypeError('Failed to fetch');
    if (typeof picture === 'number') return new Response('missing', { status: picture });
    return new Response(picture, { status: 200, headers: { 'content-type': 'image/png' } });
  };
  t.after(() => { globalThis.fetch = fetch; });
  const { buildSampleContent, blocksToDoc } = await env.importModule('settings/sampleContent.js');
  const { docFitsSchema } = await env.importModule('document/schema.js');
  const built = await buildSampleContent();
  return { built, asked, docFitsSchema, blocksToDoc };
}

// Every text node of a document with its marks, in order.
function textsOf(node, out = []) {
  if (node.type === 'text') out.push(node);
  for (const child of node.content || []) textsOf(child, out);
  return out;
}
const plain = (node) => textsOf(node).map((n) => n.text).join('');
const linkTargets = (doc) => textsOf(doc).flatMap((n) => (n.marks || []).filter((m) => m.type === 'link').map((m) => m.attrs.href));

// A document without its words: node kinds, attributes other than the picture's text, marks.
function shape(node) {
  const out = { type: node.type };
  if (node.attrs) out.attrs = node.type === 'image' ? { ...node.attrs, alt: typeof node.attrs.alt } : node.attrs;
  if (node.marks) out.marks = node.marks;
  if (node.content) out.content = node.content.map(shape);
  if (node.type === 'text') out.empty = !node.text;
  return out;
}

const FIXED = {
  en: {
    notebook: 'My notebook',
    notes: [['First steps', ['quick guide', 'ORVIK']], ['ORVIK Archive: guide', ['guide', 'ORVIK']], ['Why does the sea change colour?', ['sea', 'image']]],
    caption: 'Illustration drawn by a computer program.',
    sources: ['NOAA — why the ocean is blue', 'NASA — what phytoplankton are'],
  },
  ro: {
    notebook: 'Carnetul meu',
    notes: [['Primii pași', ['ghid rapid', 'ORVIK']], ['ORVIK Archive: ghid', ['ghid', 'ORVIK']], ['De ce își schimbă marea culoarea?', ['mare', 'imagine']]],
    caption: 'Ilustrație desenată de un program de calculator.',
    sources: ['NOAA — de ce oceanul este albastru', 'NASA — ce este fitoplanctonul'],
  },
  ru: {
    notebook: 'Мой блокнот',
    notes: [['Первые шаги', ['краткое руководство', 'ORVIK']], ['ORVIK Archive: руководство', ['руководство', 'ORVIK']], ['Почему море меняет цвет?', ['море', 'изображение']]],
    caption: 'Иллюстрация нарисована компьютерной программой.',
    sources: ['NOAA — почему океан синий', 'NASA — что такое фитопланктон'],
  },
};

const LANGUAGE_CASES = [
  { name: 'English', options: { lang: 'en' }, lang: 'en' },
  { name: 'Romanian', options: { lang: 'ro' }, lang: 'ro' },
  { name: 'Russian', options: { lang: 'ru' }, lang: 'ru' },
  { name: 'a system language without texts', options: { languages: ['de-DE'] }, lang: 'en' },
];

test('the seed object in each interface language', async (t) => {
  for (const c of LANGUAGE_CASES) {
    await t.test(c.name, async (t) => {
      const { built, asked, docFitsSchema } = await seed(t, c.options);
      const fixed = FIXED[c.lang];
      assert.equal(built.phone, false);
      assert.deepEqual(Object.keys(built.text), ['lang', 'notebook', 'notes']);
      assert.equal(built.text.lang, c.lang);
      assert.equal(built.text.notebook, fixed.notebook);
      const { notes } = built.text;
      assert.deepEqual(notes.map((n) => n.key), ['first', 'guide', 'sea']);
      assert.deepEqual(notes.map((n) => [n.title, n.tags]), fixed.notes);
      assert.deepEqual(asked, ['assets/sea-illustration.png']);

      for (const note of notes) assert.ok(docFitsSchema(note.doc), `${note.key} fits the note schema`);
      assert.deepEqual(notes.map((n) => n.sourceUrl), [undefined, SITE, undefined]);
      assert.deepEqual(notes.map((n) => n.images), [undefined, undefined, [{ name: 'sea.png', mime: 'image/png', data: Buffer.from(PICTURE).toString('base64') }]]);

      // Links between notes go by fixed id, never by title.
      const [first, guide, sea] = notes.map((n) => n.doc);
      const note = (key) => `t4vlen://note/${IDS[key]}`;
      assert.deepEqual(linkTargets(first), [note('sea'), note('guide')]);
      assert.deepEqual(linkTargets(guide), [SITE, note('first')]);
      assert.deepEqual(linkTargets(sea), [NOAA, NASA, note('first')]);
      assert.equal(plain(guide.content[1]), `${SITE} ↗`);

      // The picture leads the example note, its caption under it.
      assert.deepEqual(sea.content[0].content.map((n) => [n.type, n.attrs.blob]), [['image', 'seed-image:0']]);
      assert.ok(sea.content[0].content[0].attrs.alt.length > 10);
      assert.deepEqual(textsOf(sea.content[1]).map((n) => [n.text, n.marks]), [[fixed.caption, [{ type: 'italic' }]]]);
      const sources = textsOf(sea).filter((n) => (n.marks || []).some((m) => m.type === 'link' && m.attrs.href.startsWith('https://')));
      assert.deepEqual(sources.map((n) => n.text), fixed.sources);
      assert.doesNotMatch(JSON.stringify(built), /AI-generated|\bAI\b/);
    });
  }
});

test('every language has the English shape: kinds, marks, colours, link targets', async (t) => {
  const shapes = {};
  for (const lang of ['en', 'ro', 'ru']) {
    await t.test(lang, async (t) => {
      const { built } = await seed(t, { lang });
      shapes[lang] = built.text.notes.map((n) => shape(n.doc));
    });
  }
  assert.deepEqual(shapes.ro, shapes.en);
  assert.deepEqual(shapes.ru, shapes.en);
  // The English shape itself: the highlights and the task list are where the example needs them.
  const marks = JSON.stringify(shapes.en);
  assert.match(marks, /"highlight","attrs":\{"color":"#ffef9e"\}/);
  assert.equal(marks.match(/"color":"#ffd1e8"/g).length, 2);
  assert.deepEqual(shapes.en[2].content.map((n) => n.type), ['paragraph', 'paragraph', 'paragraph', 'paragraph', 'heading', 'taskList', 'paragraph', 'paragraph', 'paragraph']);
});

test('the labels the texts quote read as the screen shows them', async (t) => {
  const quotes = { en: ['“', '”'], ro: ['„', '”'], ru: ['«', '»'] };
  for (const lang of ['en', 'ro', 'ru']) {
    await t.test(lang, async (t) => {
      const { built } = await seed(t, { lang });
      const label = (key) => TABLES[lang][key] || key;
      const quoted = (key) => `${quotes[lang][0]}${label(key)}${quotes[lang][1]}`;
      const [first, guide] = built.text.notes.map((n) => n.doc);
      assert.ok(plain(first.content[0]).includes(quoted('New note')), plain(first.content[0]));
      assert.ok(plain(first.content[1]).includes(quoted('+ New')), plain(first.content[1]));
      assert.ok(plain(first.content[1]).includes(quoted('Notebooks')), plain(first.content[1]));
      const pink = textsOf(guide).filter((n) => (n.marks || []).some((m) => m.type === 'highlight'));
      assert.deepEqual(pink.map((n) => n.text), [`${label('Settings')} → ${label('Manual')} → ${label('Open the manual')}`]);
    });
  }
});

test('the English texts, word for word', async (t) => {
  const { built } = await seed(t, { lang: 'en' });
  const [first, guide, sea] = built.text.notes.map((n) => n.doc.content.map(plain));
  assert.deepEqual(first, [
    'Your own note. Click “New note” on the left and write down something you want to understand. For example: “Why does the sea change colour?”',
    'Organize by topic. Click “+ New” next to “Notebooks” on the left — for notes about a trip, for example.',
    'More about what the app can do: ORVIK Archive: guide',
    'You can edit or delete this note.',
  ]);
  assert.deepEqual(guide, [
    'Guide on the website',
    `${SITE} ↗`,
    'Click the address above to read about ORVIK Archive and how to use it.',
    'You’ll find the most detailed instructions in the app:',
    'Settings → Manual → Open the manual',
    'The manual covers notes and attachments, search, syncing, and backups.',
    'Back to your first steps in the app: First steps',
    'You can edit or delete this note.',
  ]);
  assert.deepEqual(sea, [
    '',
    'Illustration drawn by a computer program.',
    'Near the shore, the water is turquoise; farther out, it is deep blue. Why are the colours so different?',
    'Water absorbs the red part of sunlight more strongly. That is why we see blue shades. Suspended particles and phytoplankton also change the colour of the water: chlorophyll, for example, can give it a greenish tint.',
    'What I want to find out',
    'Read NOAA’s explanation of water colour.Compare the sea’s colours in different photographs.Write down my observations.',
    'Sources: NOAA — why the ocean is blue; NASA — what phytoplankton are.',
    '← First steps',
    'You can edit or delete this note.',
  ]);
  assert.equal(built.text.notes[2].doc.content[0].content[0].attrs.alt, 'Turquoise sea near the shore, turning deep blue farther out');
});

test('without its picture the example note has neither picture nor caption, and no images', async (t) => {
  for (const [name, picture] of [['a network failure', 'offline'], ['a missing asset', 404], ['an empty answer', new Uint8Array(0)]]) {
    await t.test(name, async (t) => {
      const { built, docFitsSchema } = await seed(t, { lang: 'ro', picture });
      const sea = built.text.notes[2];
      assert.equal('images' in sea, false);
      assert.ok(docFitsSchema(sea.doc));
      const text = JSON.stringify(sea.doc);
      assert.doesNotMatch(text, /"image"|seed-image|Ilustrație/);
      assert.equal(plain(sea.doc.content[0]), 'Lângă țărm apa este turcoaz; mai departe, în larg, este albastru închis. De ce sunt culorile atât de diferite?');
      assert.equal(sea.doc.content.length, 7);
      // The other notes are whole.
      assert.equal(built.text.notes[1].sourceUrl, SITE);
    });
  }
});

test('blocks to document: each block kind, and marks in the order bold, italic, highlight, link', async (t) => {
  const { blocksToDoc, docFitsSchema } = await seed(t, { lang: 'en' });
  const cases = [
    [{ p: ['plain', { text: 'all', link: 'guide', mark: 'yellow', italic: true, bold: true }] }, {
      type: 'paragraph',
      content: [
        { type: 'text', text: 'plain' },
        { type: 'text', text: 'all', marks: [{ type: 'bold' }, { type: 'italic' }, { type: 'highlight', attrs: { color: '#ffef9e' } }, { type: 'link', attrs: { href: 't4vlen://note/orvik-start-guide' } }] },
      ],
    }],
    [{ p: [{ text: 'out', link: 'https://example.org/a', mark: 'pink' }] }, {
      type: 'paragraph',
      content: [{ type: 'text', text: 'out', marks: [{ type: 'highlight', attrs: { color: '#ffd1e8' } }, { type: 'link', attrs: { href: 'https://example.org/a' } }] }],
    }],
    [{ h3: 'Head' }, { type: 'heading', attrs: { level: 3 }, content: [{ type: 'text', text: 'Head' }] }],
    [{ ol: [['one'], ['two']] }, {
      type: 'orderedList',
      content: [
        { type: 'listItem', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'one' }] }] },
        { type: 'listItem', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'two' }] }] },
      ],
    }],
    [{ tasks: ['do'] }, { type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: false }, content: [{ type: 'paragraph', content: [{ type: 'text', text: 'do' }] }] }] }],
    [{ picture: 'A view' }, { type: 'paragraph', content: [{ type: 'image', attrs: { blob: 'seed-image:0', alt: 'A view' } }] }],
  ];
  for (const [block, node] of cases) {
    const doc = blocksToDoc([block]);
    assert.deepEqual(doc, { type: 'doc', content: [node] });
    assert.ok(docFitsSchema(doc), JSON.stringify(block));
  }
  assert.throws(() => blocksToDoc([{ p: [{ text: 'x', link: 'First steps' }] }]), /unknown note/);
});
