// The sample notes of a new vault: one notebook and three short notes (first steps, a guide note and
// an illustrated example), built in the interface language as the seed object that the back end
// writes into a new vault, or rewrites untouched sample notes with when the language changed.
//
// The notes are written here in a small block form per language and turned into note documents:
//   a paragraph       {p: [piece, …]}, a piece being a text or {text, bold, italic, mark, link}
//                     (`mark` "yellow" or "pink"; `link` a note key or an "https://" address)
//   a heading         {h3: text} (level 3)
//   an ordered list   {ol: [[piece, …], …]} (one paragraph per item)
//   a task list       {tasks: [text, …]} (unchecked)
//   a picture         {picture: alternative text} (the seed's first picture)
// Buttons and menus quoted in the texts are taken through `tr`, so they read as the screen does.
//
// Exports:
//   buildSampleContent()  {text: {lang, notebook, notes}, phone: false}, the picture fetched from the
//                         page's own asset; without it the example note has neither picture nor
//                         caption, and no `images`
//   blocksToDoc(blocks)   the note document of a block list
//   SAMPLE_NOTE_IDS       the fixed note id of each note key
//   SAMPLE_PICTURE_URL    where the page keeps the picture
import { toBase64 } from '../core/api.js';
import { currentLang, tr } from '../core/i18n.js';
import { PRODUCT_SITE_URL } from '../core/productSite.js';
import { noteLinkAddress } from '../links/linkNotes.js';

export const SAMPLE_NOTE_IDS = Object.freeze({ first: 'orvik-start-note', guide: 'orvik-start-guide', sea: 'orvik-start-sea' });
export const SAMPLE_PICTURE_URL = 'assets/sea-illustration.png';

const HIGHLIGHTS = { yellow: '#ffef9e', pink: '#ffd1e8' };
const NOAA_URL = 'https://oceanservice.noaa.gov/facts/oceanblue.html';
const NASA_URL = 'https://earthobservatory.nasa.gov/features/Phytoplankton';
const PICTURE_PLACEHOLDER = 'seed-image:0';

// ---- The texts, by language ----

// The labels of the screen that the texts quote.
function screenLabels() {
  return {
    newNote: tr('New note'),
    plusNew: tr('+ New'),
    notebooks: tr('Notebooks'),
    settings: tr('Settings'),
    manual: tr('Manual'),
    openManual: tr('Open the manual'),
  };
}

const siteLink = () => ({ text: `${PRODUCT_SITE_URL} ↗`, link: PRODUCT_SITE_URL });
const manualPath = (l) => ({ text: `${l.settings} → ${l.manual} → ${l.openManual}`, mark: 'pink' });

const TEXTS = {
  en: (l) => ({
    notebook: 'My notebook',
    first: {
      title: 'First steps',
      tags: ['quick guide', 'ORVIK'],
      blocks: [
        { p: [{ text: 'Your own note.', bold: true }, ` Click “${l.newNote}” on the left and write down something you want to understand. For example: `, { text: '“Why does the sea change colour?”', link: 'sea' }] },
        { p: [{ text: 'Organize by topic.', bold: true }, ` Click “${l.plusNew}” next to “${l.notebooks}” on the left — for notes about a trip, for example.`] },
        { p: ['More about what the app can do: ', { text: 'ORVIK Archive: guide', link: 'guide' }] },
        { p: [{ text: 'You can edit or delete this note.', italic: true }] },
      ],
    },
    guide: {
      title: 'ORVIK Archive: guide',
      tags: ['guide', 'ORVIK'],
      blocks: [
        { p: ['Guide on the website'] },
        { p: [siteLink()] },
        { p: ['Click the address above to read about ORVIK Archive and how to use it.'] },
        { p: [{ text: 'You’ll find the most detailed instructions in the app:', bold: true }] },
        { p: [manualPath(l)] },
        { p: ['The manual covers notes and attachments, search, syncing, and backups.'] },
        { p: ['Back to your first steps in the app: ', { text: 'First steps', link: 'first' }] },
        { p: [{ text: 'You can edit or delete this note.', italic: true }] },
      ],
    },
    sea: {
      title: 'Why does the sea change colour?',
      tags: ['sea', 'image'],
      blocks: [
        { picture: 'Turquoise sea near the shore, turning deep blue farther out' },
        { p: [{ text: 'Illustration drawn by a computer program.', italic: true }] },
        { p: ['Near the shore, the water is turquoise; farther out, it is deep blue. Why are the colours so different?'] },
        {
          p: [
            { text: 'Water absorbs the red part of sunlight more strongly.', mark: 'yellow' },
            ' That is why we see blue shades. Suspended particles and ',
            { text: 'phytoplankton also change the colour of the water', mark: 'pink' },
            ': chlorophyll, for example, can give it a greenish tint.',
          ],
        },
        { h3: 'What I want to find out' },
        { tasks: ['Read NOAA’s explanation of water colour.', 'Compare the sea’s colours in different photographs.', 'Write down my observations.'] },
        { p: ['Sources: ', { text: 'NOAA — why the ocean is blue', link: NOAA_URL }, '; ', { text: 'NASA — what phytoplankton are', link: NASA_URL }, '.'] },
        { p: [{ text: '← First steps', link: 'first' }] },
        { p: [{ text: 'You can edit or delete this note.', italic: true }] },
      ],
    },
  }),

  ro: (l) => ({
    notebook: 'Carnetul meu',
    first: {
      title: 'Primii pași',
      tags: ['ghid rapid', 'ORVIK'],
      blocks: [
        { p: [{ text: 'Nota dumneavoastră.', bold: true }, ` Apăsați „${l.newNote}” în stânga și notați ceva ce vreți să înțelegeți. De exemplu: `, { text: '„De ce își schimbă marea culoarea?”', link: 'sea' }] },
        { p: [{ text: 'Organizați pe teme.', bold: true }, ` Apăsați „${l.plusNew}” lângă „${l.notebooks}” în stânga — pentru notele despre o călătorie, de exemplu.`] },
        { p: ['Mai multe despre ce poate face aplicația: ', { text: 'ORVIK Archive: ghid', link: 'guide' }] },
        { p: [{ text: 'Puteți modifica sau șterge această notă.', italic: true }] },
      ],
    },
    guide: {
      title: 'ORVIK Archive: ghid',
      tags: ['ghid', 'ORVIK'],
      blocks: [
        { p: ['Ghidul de pe site'] },
        { p: [siteLink()] },
        { p: ['Apăsați adresa de mai sus pentru a citi despre ORVIK Archive și despre cum se folosește.'] },
        { p: [{ text: 'Cele mai detaliate instrucțiuni le găsiți în aplicație:', bold: true }] },
        { p: [manualPath(l)] },
        { p: ['Manualul descrie notele și atașamentele, căutarea, sincronizarea și copiile de rezervă.'] },
        { p: ['Înapoi la primii pași în aplicație: ', { text: 'Primii pași', link: 'first' }] },
        { p: [{ text: 'Puteți modifica sau șterge această notă.', italic: true }] },
      ],
    },
    sea: {
      title: 'De ce își schimbă marea culoarea?',
      tags: ['mare', 'imagine'],
      blocks: [
        { picture: 'Mare turcoaz lângă țărm, care devine albastru închis mai departe în larg' },
        { p: [{ text: 'Ilustrație desenată de un program de calculator.', italic: true }] },
        { p: ['Lângă țărm apa este turcoaz; mai departe, în larg, este albastru închis. De ce sunt culorile atât de diferite?'] },
        {
          p: [
            { text: 'Apa absoarbe mai puternic partea roșie a luminii soarelui.', mark: 'yellow' },
            ' De aceea vedem nuanțe de albastru. Particulele în suspensie și ',
            { text: 'fitoplanctonul schimbă și ele culoarea apei', mark: 'pink' },
            ': clorofila, de exemplu, îi poate da o nuanță verzuie.',
          ],
        },
        { h3: 'Ce vreau să aflu' },
        { tasks: ['Să citesc explicația NOAA despre culoarea apei.', 'Să compar culorile mării în fotografii diferite.', 'Să-mi notez observațiile.'] },
        { p: ['Surse: ', { text: 'NOAA — de ce oceanul este albastru', link: NOAA_URL }, '; ', { text: 'NASA — ce este fitoplanctonul', link: NASA_URL }, '.'] },
        { p: [{ text: '← Primii pași', link: 'first' }] },
        { p: [{ text: 'Puteți modifica sau șterge această notă.', italic: true }] },
      ],
    },
  }),

  ru: (l) => ({
    notebook: 'Мой блокнот',
    first: {
      title: 'Первые шаги',
      tags: ['краткое руководство', 'ORVIK'],
      blocks: [
        { p: [{ text: 'Ваша собственная заметка.', bold: true }, ` Нажмите «${l.newNote}» слева и запишите то, в чём хотите разобраться. Например: `, { text: '«Почему море меняет цвет?»', link: 'sea' }] },
        { p: [{ text: 'Порядок по темам.', bold: true }, ` Нажмите «${l.plusNew}» рядом с «${l.notebooks}» слева — например, для заметок о поездке.`] },
        { p: ['Подробнее о том, что умеет приложение: ', { text: 'ORVIK Archive: руководство', link: 'guide' }] },
        { p: [{ text: 'Эту заметку можно изменить или удалить.', italic: true }] },
      ],
    },
    guide: {
      title: 'ORVIK Archive: руководство',
      tags: ['руководство', 'ORVIK'],
      blocks: [
        { p: ['Руководство на сайте'] },
        { p: [siteLink()] },
        { p: ['Нажмите на адрес выше, чтобы прочитать об ORVIK Archive и о том, как им пользоваться.'] },
        { p: [{ text: 'Самые подробные инструкции вы найдёте в приложении:', bold: true }] },
        { p: [manualPath(l)] },
        { p: ['В справке описаны заметки и вложения, поиск, синхронизация и резервные копии.'] },
        { p: ['Вернуться к первым шагам в приложении: ', { text: 'Первые шаги', link: 'first' }] },
        { p: [{ text: 'Эту заметку можно изменить или удалить.', italic: true }] },
      ],
    },
    sea: {
      title: 'Почему море меняет цвет?',
      tags: ['море', 'изображение'],
      blocks: [
        { picture: 'Бирюзовое море у берега, вдали переходящее в тёмно-синее' },
        { p: [{ text: 'Иллюстрация нарисована компьютерной программой.', italic: true }] },
        { p: ['У берега вода бирюзовая, а вдали — тёмно-синяя. Почему цвета так различаются?'] },
        {
          p: [
            { text: 'Вода сильнее поглощает красную часть солнечного света.', mark: 'yellow' },
            ' Поэтому мы видим синие оттенки. Взвешенные частицы и ',
            { text: 'фитопланктон тоже меняют цвет воды', mark: 'pink' },
            ': хлорофилл, например, может придать ей зеленоватый оттенок.',
          ],
        },
        { h3: 'Что я хочу выяснить' },
        { tasks: ['Прочитать объяснение NOAA о цвете воды.', 'Сравнить цвета моря на разных фотографиях.', 'Записать свои наблюдения.'] },
        { p: ['Источники: ', { text: 'NOAA — почему океан синий', link: NOAA_URL }, '; ', { text: 'NASA — что такое фитопланктон', link: NASA_URL }, '.'] },
        { p: [{ text: '← Первые шаги', link: 'first' }] },
        { p: [{ text: 'Эту заметку можно изменить или удалить.', italic: true }] },
      ],
    },
  }),
};

// ---- Blocks to documents ----

function linkTarget(target) {
  if (target.startsWith('https://')) return target;
  const id = SAMPLE_NOTE_IDS[target];
  if (!id) throw new Error(`sample link to an unknown note: ${target}`);
  return noteLinkAddress(id);
}

function textNode(piece) {
  if (typeof piece === 'string') return { type: 'text', text: piece };
  const marks = [];
  if (piece.bold) marks.push({ type: 'bold' });
  if (piece.italic) marks.push({ type: 'italic' });
  if (piece.mark) marks.push({ type: 'highlight', attrs: { color: HIGHLIGHTS[piece.mark] } });
  if (piece.link) marks.push({ type: 'link', attrs: { href: linkTarget(piece.link) } });
  return marks.length ? { type: 'text', text: piece.text, marks } : { type: 'text', text: piece.text };
}

const paragraph = (pieces) => ({ type: 'paragraph', content: pieces.map(textNode) });

function blockNode(block) {
  if (block.p) return paragraph(block.p);
  if (block.h3) return { type: 'heading', attrs: { level: 3 }, content: [textNode(block.h3)] };
  if (block.ol) return { type: 'orderedList', content: block.ol.map((pieces) => ({ type: 'listItem', content: [paragraph(pieces)] })) };
  if (block.tasks) {
    return { type: 'taskList', content: block.tasks.map((text) => ({ type: 'taskItem', attrs: { checked: false }, content: [paragraph([text])] })) };
  }
  if (block.picture) return { type: 'paragraph', content: [{ type: 'image', attrs: { blob: PICTURE_PLACEHOLDER, alt: block.picture } }] };
  throw new Error(`unknown sample block: ${Object.keys(block).join(', ')}`);
}

export function blocksToDoc(blocks) {
  return { type: 'doc', content: blocks.map(blockNode) };
}

// ---- The seed object ----

// The picture's bytes in base64, or null when the page cannot load it.
async function pictureData() {
  try {
    const response = await fetch(SAMPLE_PICTURE_URL);
    if (!response.ok) return null;
    const bytes = new Uint8Array(await response.arrayBuffer());
    return bytes.length ? toBase64(bytes) : null;
  } catch {
    return null;
  }
}

export async function buildSampleContent() {
  const lang = Object.hasOwn(TEXTS, currentLang) ? currentLang : 'en';
  const texts = TEXTS[lang](screenLabels());
  const picture = await pictureData();
  const notes = ['first', 'guide', 'sea'].map((key) => {
    const { title, tags, blocks } = texts[key];
    // Without its picture the example note starts after the picture and its caption.
    const kept = key === 'sea' && !picture ? blocks.slice(2) : blocks;
    const note = { key, title, tags: [...tags], doc: blocksToDoc(kept) };
    if (key === 'guide') note.sourceUrl = PRODUCT_SITE_URL;
    if (key === 'sea' && picture) note.images = [{ name: 'sea.png', mime: 'image/png', data: picture }];
    return note;
  });
  return { text: { lang, notebook: texts.notebook, notes }, phone: false };
}
