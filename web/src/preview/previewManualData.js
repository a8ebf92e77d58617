// The manual vault of the browser preview (page address demo=manual): the small, tidy vault the
// manual's pictures are taken from, in the reader's language (English, Romanian or Russian, from
// the stored interface choice). Five notebooks, eight tags, twelve notes with headings, lists,
// tables, task lists and quotes, three pictures, an estimate PDF shipped with the pages, a Markdown
// plan, one web clip, and a list of similar notes for the first note. All texts are ours.
//
// Exports:
//   MANUAL_ID_TAIL                     the fixed tail of the manual vault's ids
//   manualLang()                       "en" | "ro" | "ru": the stored interface choice, English when absent
//   buildManualVault({now, setup})     {vault, notebooks, tags, searches, favorites, notes: Map, blobs: Map, similar: Map}
//   manualSimilar(s, id)               the similar-notes list of a note of the manual vault, or null
//   manualCapture()                    the page-capture draft (a capture record) the capture window shows
//   MANUAL_ESTIMATES                   the shipped estimate PDFs by language (paths relative to the page)
import { DEMO_VAULT_PATH } from '../core/api.js';

export const MANUAL_ID_TAIL = '-8c65-4f25-bb02-33cf8081fa95';

const DAY = 86400000;
const HOUR = 3600000;

const hex = (n, width) => n.toString(16).padStart(width, '0');
const manualId = (prefix, n) => `${prefix}${hex(n, 4)}${MANUAL_ID_TAIL}`;

// Copied into the built pages by web/build.mjs (STATIC_COPIES); sizes as shipped.
export const MANUAL_ESTIMATES = Object.freeze({
  en: { url: 'preview/estimate-en.pdf', size: 29965 },
  ro: { url: 'preview/estimate-ro.pdf', size: 29366 },
  ru: { url: 'preview/estimate-ru.pdf', size: 29616 },
});

export function manualLang() {
  try {
    const stored = globalThis.localStorage.getItem('orvik.lang');
    return ['en', 'ro', 'ru'].includes(stored) ? stored : 'en';
  } catch {
    return 'en';
  }
}

// ---- Texts ----

// Notebooks: [name, stack]. Tags in the order recipes, travel, ideas, books, home, work, todo, garden.
// Notes: [notebook index, tag indexes, title, blocks]; blocks: ['h', text], ['p', text],
// ['ul', items], ['tasks', [[checked, text]]], ['table', rows (the first is the header)],
// ['quote', text], ['pic', n], ['files'].
const TEXT = {
  en: {
    notebooks: [['Personal', 'Life'], ['Work', 'Office'], ['Travel', null], ['Recipes', null], ['Web clips', null]],
    tags: ['recipes', 'travel', 'ideas', 'books', 'home', 'work', 'todo', 'garden'],
    search: 'To do this week',
    pdfName: 'kitchen-estimate.pdf',
    mdName: 'renovation-plan.md',
    plan: ['# Kitchen renovation plan', '', '1. Measure the room and order the cabinets', '2. Replace the tap and the sink', '3. Paint the walls', '', '- [x] Get two estimates', '- [ ] Choose the worktop', ''],
    notes: [
      [4, [4, 6], 'Kitchen renovation', [['h', 'Kitchen renovation'], ['p', 'The estimate came in; the plan is attached. Start after the holidays.'], ['tasks', [[true, 'Get two estimates'], [false, 'Choose the worktop'], [false, 'Book the electrician']]], ['files']]],
      [0, [2], 'Ideas for the weekend', [['h', 'Ideas for the weekend'], ['ul', ['Walk along the river', 'Visit the flea market', 'Try the new bakery']], ['pic', 1]]],
      [1, [5, 6], 'Quarterly report outline', [['h', 'Quarterly report'], ['p', 'Sections and owners for the report due at the end of the month.'], ['table', [['Section', 'Owner', 'Due'], ['Sales', 'Ana', 'Friday'], ['Costs', 'Ilya', 'Monday'], ['Outlook', 'Me', 'Tuesday']]]]],
      [2, [1], 'Trip to the mountains', [['h', 'Trip to the mountains'], ['p', 'Three days, two nights in the hut.'], ['tasks', [[true, 'Book the hut'], [false, 'Check the weather'], [false, 'Pack the first-aid kit']]], ['pic', 2]]],
      [3, [0], 'Lentil soup', [['h', 'Lentil soup'], ['ul', ['1 cup red lentils', '1 onion, 1 carrot', '1 litre of stock', 'Cumin and lemon']], ['p', 'Cook for twenty minutes, blend half, add lemon at the end.']]],
      [0, [3], 'Books to read this year', [['h', 'Books to read'], ['ul', ['A history of the sea', 'The quiet garden', 'Letters from the north']], ['quote', 'A reader lives a thousand lives before he dies.']]],
      [0, [7, 6], 'Garden: spring tasks', [['h', 'Spring in the garden'], ['tasks', [[true, 'Prune the roses'], [false, 'Sow the tomatoes'], [false, 'Fix the fence']]], ['pic', 3]]],
      [1, [5], 'Meeting notes: new office', [['h', 'New office'], ['p', 'We move on the first of the month. Everyone packs their own desk.'], ['quote', 'Label every box with your name and room.']]],
      [2, [1, 6], 'Packing list', [['h', 'Packing list'], ['tasks', [[false, 'Passport'], [false, 'Chargers'], [true, 'Rain jacket']]]]],
      [3, [0, 4], 'Sunday pancakes', [['h', 'Sunday pancakes'], ['table', [['Ingredient', 'Amount'], ['Flour', '200 g'], ['Milk', '300 ml'], ['Eggs', '2']]]]],
      [0, [4], 'Home maintenance', [['h', 'Home maintenance'], ['ul', ['Boiler service in October', 'Clean the gutters', 'Check the smoke alarms']]]],
      [1, [2, 5], 'Project ideas', [['h', 'Project ideas'], ['p', 'A shared calendar for the team, and a better way to file receipts.']]],
    ],
    capture: { title: 'How to keep a small kitchen tidy', site: 'kitchen.example.org', text: 'Small kitchens stay tidy when every object has one place. Keep the worktop clear, hang what you use daily, and store the rest by how often you need it.' },
  },
  ro: {
    notebooks: [['Personal', 'Viață'], ['Serviciu', 'Birou'], ['Călătorii', null], ['Rețete', null], ['Decupaje web', null]],
    tags: ['rețete', 'călătorii', 'idei', 'cărți', 'casă', 'serviciu', 'de făcut', 'grădină'],
    search: 'De făcut săptămâna aceasta',
    pdfName: 'deviz-bucatarie.pdf',
    mdName: 'plan-renovare.md',
    plan: ['# Planul renovării bucătăriei', '', '1. Măsurăm încăperea și comandăm dulapurile', '2. Schimbăm robinetul și chiuveta', '3. Zugrăvim pereții', '', '- [x] Cerem două oferte', '- [ ] Alegem blatul', ''],
    notes: [
      [4, [4, 6], 'Renovarea bucătăriei', [['h', 'Renovarea bucătăriei'], ['p', 'A sosit devizul; planul este atașat. Începem după sărbători.'], ['tasks', [[true, 'Cerem două oferte'], [false, 'Alegem blatul'], [false, 'Chemăm electricianul']]], ['files']]],
      [0, [2], 'Idei pentru weekend', [['h', 'Idei pentru weekend'], ['ul', ['Plimbare pe malul râului', 'Târgul de vechituri', 'Brutăria cea nouă']], ['pic', 1]]],
      [1, [5, 6], 'Schița raportului trimestrial', [['h', 'Raportul trimestrial'], ['p', 'Secțiunile și responsabilii pentru raportul de la sfârșitul lunii.'], ['table', [['Secțiune', 'Responsabil', 'Termen'], ['Vânzări', 'Ana', 'vineri'], ['Costuri', 'Ilie', 'luni'], ['Perspective', 'Eu', 'marți']]]]],
      [2, [1], 'Excursie la munte', [['h', 'Excursie la munte'], ['p', 'Trei zile, două nopți la cabană.'], ['tasks', [[true, 'Rezervăm cabana'], [false, 'Verificăm vremea'], [false, 'Trusa de prim ajutor']]], ['pic', 2]]],
      [3, [0], 'Supă de linte', [['h', 'Supă de linte'], ['ul', ['o cană de linte roșie', 'o ceapă, un morcov', 'un litru de supă', 'chimion și lămâie']], ['p', 'Fierbe douăzeci de minute, pasează jumătate, adaugă lămâia la final.']]],
      [0, [3], 'Cărți de citit anul acesta', [['h', 'Cărți de citit'], ['ul', ['O istorie a mării', 'Grădina liniștită', 'Scrisori din nord']], ['quote', 'Cine citește trăiește o mie de vieți.']]],
      [0, [7, 6], 'Grădina: treburi de primăvară', [['h', 'Primăvara în grădină'], ['tasks', [[true, 'Tăiem trandafirii'], [false, 'Semănăm roșiile'], [false, 'Reparăm gardul']]], ['pic', 3]]],
      [1, [5], 'Ședință: biroul nou', [['h', 'Biroul nou'], ['p', 'Ne mutăm pe întâi ale lunii. Fiecare își împachetează biroul.'], ['quote', 'Scrieți pe fiecare cutie numele și camera.']]],
      [2, [1, 6], 'Lista de bagaje', [['h', 'Lista de bagaje'], ['tasks', [[false, 'Pașaportul'], [false, 'Încărcătoarele'], [true, 'Geaca de ploaie']]]]],
      [3, [0, 4], 'Clătite de duminică', [['h', 'Clătite de duminică'], ['table', [['Ingredient', 'Cantitate'], ['Făină', '200 g'], ['Lapte', '300 ml'], ['Ouă', '2']]]]],
      [0, [4], 'Întreținerea casei', [['h', 'Întreținerea casei'], ['ul', ['Revizia centralei în octombrie', 'Curățăm jgheaburile', 'Verificăm detectoarele de fum']]]],
      [1, [2, 5], 'Idei de proiecte', [['h', 'Idei de proiecte'], ['p', 'Un calendar comun pentru echipă și o cale mai bună de a păstra bonurile.']]],
    ],
    capture: { title: 'Cum păstrezi ordinea într-o bucătărie mică', site: 'kitchen.example.org', text: 'O bucătărie mică rămâne ordonată când fiecare obiect are locul lui. Ține blatul liber, agață ce folosești zilnic și pune restul după cât de des îți trebuie.' },
  },
  ru: {
    notebooks: [['Личное', 'Жизнь'], ['Работа', 'Офис'], ['Путешествия', null], ['Рецепты', null], ['Веб-вырезки', null]],
    tags: ['рецепты', 'путешествия', 'идеи', 'книги', 'дом', 'работа', 'сделать', 'сад'],
    search: 'Сделать на этой неделе',
    pdfName: 'smeta-kuhnya.pdf',
    mdName: 'plan-remonta.md',
    plan: ['# План ремонта кухни', '', '1. Обмерить кухню и заказать шкафы', '2. Заменить кран и мойку', '3. Покрасить стены', '', '- [x] Получить две сметы', '- [ ] Выбрать столешницу', ''],
    notes: [
      [4, [4, 6], 'Ремонт кухни', [['h', 'Ремонт кухни'], ['p', 'Смета пришла, план во вложении. Начинаем после праздников.'], ['tasks', [[true, 'Получить две сметы'], [false, 'Выбрать столешницу'], [false, 'Вызвать электрика']]], ['files']]],
      [0, [2], 'Идеи на выходные', [['h', 'Идеи на выходные'], ['ul', ['Прогулка вдоль реки', 'Блошиный рынок', 'Новая пекарня']], ['pic', 1]]],
      [1, [5, 6], 'План квартального отчёта', [['h', 'Квартальный отчёт'], ['p', 'Разделы и ответственные для отчёта к концу месяца.'], ['table', [['Раздел', 'Кто', 'Срок'], ['Продажи', 'Анна', 'пятница'], ['Расходы', 'Илья', 'понедельник'], ['Прогноз', 'Я', 'вторник']]]]],
      [2, [1], 'Поездка в горы', [['h', 'Поездка в горы'], ['p', 'Три дня, две ночи в приюте.'], ['tasks', [[true, 'Забронировать приют'], [false, 'Посмотреть погоду'], [false, 'Собрать аптечку']]], ['pic', 2]]],
      [3, [0], 'Чечевичный суп', [['h', 'Чечевичный суп'], ['ul', ['стакан красной чечевицы', 'луковица, морковь', 'литр бульона', 'зира и лимон']], ['p', 'Варить двадцать минут, половину пюрировать, лимон в конце.']]],
      [0, [3], 'Книги на этот год', [['h', 'Что почитать'], ['ul', ['История моря', 'Тихий сад', 'Письма с севера']], ['quote', 'Читатель проживает тысячу жизней.']]],
      [0, [7, 6], 'Сад: весенние дела', [['h', 'Весна в саду'], ['tasks', [[true, 'Обрезать розы'], [false, 'Посеять томаты'], [false, 'Починить забор']]], ['pic', 3]]],
      [1, [5], 'Совещание: новый офис', [['h', 'Новый офис'], ['p', 'Переезжаем первого числа. Каждый собирает свой стол сам.'], ['quote', 'Подпишите каждую коробку: имя и комната.']]],
      [2, [1, 6], 'Что взять с собой', [['h', 'Что взять с собой'], ['tasks', [[false, 'Паспорт'], [false, 'Зарядки'], [true, 'Дождевик']]]]],
      [3, [0, 4], 'Воскресные блины', [['h', 'Воскресные блины'], ['table', [['Продукт', 'Сколько'], ['Мука', '200 г'], ['Молоко', '300 мл'], ['Яйца', '2']]]]],
      [0, [4], 'Уход за домом', [['h', 'Уход за домом'], ['ul', ['Обслуживание котла в октябре', 'Почистить водостоки', 'Проверить датчики дыма']]]],
      [1, [2, 5], 'Идеи проектов', [['h', 'Идеи проектов'], ['p', 'Общий календарь для команды и удобный способ хранить чеки.']]],
    ],
    capture: { title: 'Как поддерживать порядок на маленькой кухне', site: 'kitchen.example.org', text: 'Маленькая кухня остаётся аккуратной, когда у каждой вещи есть своё место. Держите столешницу свободной, вешайте то, чем пользуетесь каждый день, остальное храните по частоте использования.' },
  },
};

// Each note is updated these many days ago (and one more hour per position).
const AGES = [1, 2, 3, 5, 6, 8, 10, 13, 16, 20, 25, 30];
const SCENES = [
  null,
  { sky: '#8ecae6', ground: '#90be6d', sun: '#ffb703' },
  { sky: '#a2d2ff', ground: '#6c757d', sun: '#ffffff' },
  { sky: '#cdeac0', ground: '#606c38', sun: '#f4a261' },
];

// ---- Pieces of documents ----

const text = (value) => ({ type: 'text', text: value });
const paragraph = (value) => (value ? { type: 'paragraph', content: [text(value)] } : { type: 'paragraph' });

function block([kind, value], pictureNode, filesNode) {
  switch (kind) {
    case 'h': return { type: 'heading', attrs: { level: 2, textAlign: null }, content: [text(value)] };
    case 'p': return paragraph(value);
    case 'ul': return { type: 'bulletList', content: value.map((item) => ({ type: 'listItem', content: [paragraph(item)] })) };
    case 'tasks': return { type: 'taskList', content: value.map(([checked, item]) => ({ type: 'taskItem', attrs: { checked }, content: [paragraph(item)] })) };
    case 'quote': return { type: 'blockquote', content: [paragraph(value)] };
    case 'pic': return pictureNode(value);
    case 'files': return filesNode();
    case 'table': {
      const cell = (type, v) => ({ type, attrs: { colspan: 1, rowspan: 1, colwidth: null, align: null }, content: [paragraph(v)] });
      return { type: 'table', content: value.map((row, i) => ({ type: 'tableRow', content: row.map((v) => cell(i === 0 ? 'tableHeader' : 'tableCell', v)) })) };
    }
    default: return paragraph('');
  }
}

export function photoName(n) {
  return `${hex(n, 1)}c0ffee`.padEnd(64, 'd');
}

function photoUrl(n) {
  const { sky, ground, sun } = SCENES[n];
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">' +
    `<rect width="640" height="360" fill="${sky}"/><circle cx="500" cy="90" r="46" fill="${sun}"/>` +
    `<path d="M0 250 L160 130 L300 240 L420 160 L640 260 L640 360 L0 360 Z" fill="${ground}"/>` +
    '<path d="M0 300 Q320 250 640 310 L640 360 L0 360 Z" fill="#2a9d8f" opacity="0.7"/></svg>';
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

const utf8Length = (value) => new TextEncoder().encode(value).length;

// ---- The vault ----

export function buildManualVault({ now = Date.now(), setup = false } = {}) {
  const lang = manualLang();
  const t = TEXT[lang];
  const notebooks = t.notebooks.map(([name, stack], i) => ({ id: manualId('b001', i + 1), name, stack }));
  const tags = t.tags.map((name, i) => ({ id: manualId('7a90', i + 1), name, parent: null, synonyms: [] }));
  const blobs = new Map();
  const pdfName = `${'f'.repeat(60)}0e57`;
  const mdName = `${'e'.repeat(60)}0e58`;
  const planText = t.plan.join('\n');
  const estimate = MANUAL_ESTIMATES[lang];
  blobs.set(pdfName, { url: estimate.url, mime: 'application/pdf', size: estimate.size });
  blobs.set(mdName, { url: `data:text/markdown;charset=utf-8,${encodeURIComponent(planText)}`, mime: 'text/markdown', size: utf8Length(planText) });
  const notes = t.notes.map(([nb, tagIndexes, title, blocks], i) => {
    const id = manualId('4896', i + 1);
    const updated = now - AGES[i] * DAY - i * HOUR;
    const resources = [];
    const pictureNode = (n) => {
      blobs.set(photoName(n), { url: photoUrl(n), mime: 'image/jpeg', size: 48000 + n });
      resources.push({ sha256: photoName(n), md5: null, mime: 'image/jpeg', name: `photo-${n}.jpg`, size: 48000 + n, width: 640, height: 360 });
      return { type: 'paragraph', content: [{ type: 'image', attrs: { src: null, alt: `photo ${n}`, title: null, width: 640, height: 360, blob: photoName(n) } }] };
    };
    const filesNode = () => {
      const pdf = { sha256: pdfName, md5: null, mime: 'application/pdf', name: t.pdfName, size: estimate.size, width: null, height: null };
      const md = { sha256: mdName, md5: null, mime: 'text/markdown', name: t.mdName, size: utf8Length(planText), width: null, height: null };
      resources.push(pdf, md);
      return {
        type: 'paragraph',
        content: [
          { type: 'attachment', attrs: { blob: pdf.sha256, name: pdf.name, mime: pdf.mime, size: pdf.size } },
          text(' '),
          { type: 'attachment', attrs: { blob: md.sha256, name: md.name, mime: md.mime, size: md.size } },
        ],
      };
    };
    // The renovation note, filed in "Web clips", is the vault's one web clip.
    const clip = i === 0;
    return {
      format: 't4vlen-note', v: 1, id, title, notebook: notebooks[nb].id, tags: tagIndexes.map((k) => tags[k].id),
      created: updated - 2 * DAY, updated, deletedAt: null,
      source: clip ? { url: 'https://kitchen.example.org/renovation', application: null, kind: 'web' } : { url: null, application: null, kind: 'manual' },
      doc: { type: 'doc', content: blocks.map((b) => block(b, pictureNode, filesNode)) },
      resources, evernote: { contentClass: null, subjectDate: null, importWarnings: [] }, pinned: false,
    };
  });
  const similar = new Map([[notes[0].id, [[9, 0.86], [10, 0.74], [4, 0.61]].map(([k, score]) => ({ id: notes[k].id, score }))]]);
  return {
    vault: setup ? null : DEMO_VAULT_PATH,
    notebooks,
    tags,
    searches: [{ id: manualId('5ea0', 1), name: t.search, query: 'todo:false updated:week' }],
    favorites: [],
    notes: new Map(notes.map((n) => [n.id, n])),
    blobs,
    similar,
  };
}

export function manualSimilar(s, id) {
  if (!s.similar || !s.similar.has(id)) return null;
  return s.similar.get(id).filter(({ id: other }) => s.notes.has(other)).map(({ id: other, score }) => {
    const note = s.notes.get(other);
    const nb = s.notebooks.find((n) => n.id === note.notebook);
    return { id: other, title: note.title, notebook: nb ? nb.name : null, score };
  });
}

// A window capture of a browser page, as the capture window receives it.
export function manualCapture() {
  const { capture } = TEXT[manualLang()];
  const url = `https://${capture.site}/tidy-kitchen`;
  const picture = `${url.replace(/tidy-kitchen$/, '')}images/kitchen-shelf.jpg`;
  return {
    kind: 'window', application: 'Safari', bundleId: 'com.apple.Safari', pid: 4242,
    windowTitle: capture.title, url, tabTitle: capture.title, filePath: null, isPdf: false,
    html: `<article><h1>${capture.title}</h1><p>${capture.text}</p><img src="${picture}" alt=""></article>`,
    text: `${capture.title}\n\n${capture.text}`, jsBlocked: false, imageUrls: [picture], tableCount: 0, selection: null,
    source: 'page', words: 142, imagePath: null, preview: capture.text.slice(0, 160), missing: [], warnings: [],
    title: capture.title, notebook: null, tags: [], attach: false, mode: 'full', id: '0c4f7a2e-5b1d-4e8a-9c3f-7d6b2a1e0f42',
  };
}
