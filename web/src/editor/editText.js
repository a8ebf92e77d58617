// The "Edit text" dialog: nineteen operations that change the open note's text in one editor
// transaction (one undo brings everything back). The preview shows how many places change, up to
// five examples and a warning before large deletions. Nothing here calls the back end: the
// changed note reaches the vault through the pane's autosave.
//
// Exports:
//   EDIT_OPERATIONS                  [{key, label, fields, first, second, unit: [one, many]}]
//   noteLines(doc) -> [{pos, node, text}]   every textblock; hard breaks read "↵", other leaves "￼"
//   expandReplacement(text, match)   the replace text with its "$" references filled from a match
//   planEdit(state, key, fields, where) -> plan | null
//     fields: {first, second, filter, pattern}; where: {selected, from, to}
//     plan: {count, unit, deleted, examples: [{before, after}], note, apply(tr) -> changes}
//   openEditText(editor) -> {close}   the dialog on that editor
import { tr, trKey, plural } from '../core/i18n.js';
import { h, openModal, toast } from '../core/uiHelpers.js';

const MAX_EXAMPLES = 5;
const WARN_BLOCKS = 20;
const PREVIEW_MS = 150;
const EXCERPT = 80;
const BREAK = '↵';
const LEAF = '￼';

// Each unit is its own plural call, so the word agrees with the count in every language.
const UNITS = {
  place: (n) => plural(n, 'place', 'places'),
  line: (n) => plural(n, 'line', 'lines'),
  block: (n) => plural(n, 'block', 'blocks'),
  empty: (n) => plural(n, 'empty line', 'empty lines'),
  picture: (n) => plural(n, 'picture', 'pictures'),
};

const op = (key, label, fields, first, second, unit) => ({ key, label, fields, first, second, unit: UNITS[unit] });
export const EDIT_OPERATIONS = [
  op('replace', trKey('Replace a phrase'), ['first', 'second', 'pattern'], trKey('Find'), trKey('Replace with'), 'place'),
  op('delete_phrase', trKey('Delete a phrase'), ['first', 'pattern'], trKey('Phrase'), null, 'place'),
  op('delete_lines_with', trKey('Delete lines that contain'), ['first'], trKey('Phrase'), null, 'line'),
  op('delete_lines_without', trKey('Delete lines that do not contain'), ['first'], trKey('Phrase'), null, 'line'),
  op('cut_before', trKey('Delete everything above the line with'), ['first'], trKey('Phrase in that line'), null, 'block'),
  op('cut_after', trKey('Delete everything below the line with'), ['first'], trKey('Phrase in that line'), null, 'block'),
  op('cut_between', trKey('Delete everything between the lines with'), ['first', 'second'], trKey('First phrase'), trKey('Second phrase'), 'block'),
  op('prefix', trKey('Add at the start of each line'), ['first', 'filter'], trKey('Text'), null, 'line'),
  op('suffix', trKey('Add at the end of each line'), ['first', 'filter'], trKey('Text'), null, 'line'),
  op('number', trKey('Number the lines'), ['first'], trKey('Format, # is the number'), null, 'line'),
  op('first', trKey('Capital first letter in each line'), [], null, null, 'line'),
  op('upper', trKey('ALL CAPS'), [], null, null, 'line'),
  op('lower', trKey('all lower case'), [], null, null, 'line'),
  op('blank_between', trKey('Add an empty line between paragraphs'), [], null, null, 'empty'),
  op('remove_empty', trKey('Remove all empty lines'), [], null, null, 'empty'),
  op('collapse_empty', trKey('Leave one empty line where there are several'), [], null, null, 'empty'),
  op('dedupe', trKey('Delete repeated lines'), [], null, null, 'line'),
  op('remove_images', trKey('Remove all pictures'), [], null, null, 'picture'),
  op('clear_formatting', trKey('Remove all formatting'), [], null, null, 'place'),
];
const OPERATION = Object.fromEntries(EDIT_OPERATIONS.map((o) => [o.key, o]));
const WHOLE_NOTE_ONLY = new Set(['cut_before', 'cut_after', 'cut_between', 'blank_between', 'remove_empty', 'collapse_empty']);

// ---- Lines and texts ----

function inlineText(node) {
  let text = '';
  node.forEach((child) => {
    if (child.isText) text += child.text;
    else if (child.type.name === 'hardBreak') text += BREAK;
    else text += LEAF.repeat(child.nodeSize);
  });
  return text;
}

export function noteLines(doc) {
  const lines = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    lines.push({ pos, node, text: inlineText(node) });
    return false;
  });
  return lines;
}

const normalise = (text) => String(text).toLowerCase().replace(/\s+/g, ' ').trim();
const isBlank = (text) => text.trim() === '';
const excerpt = (text) => (text.length > EXCERPT ? text.slice(0, EXCERPT) : text);

function isEmptyParagraph(node) {
  if (node.type.name !== 'paragraph') return false;
  let empty = true;
  node.forEach((child) => {
    if (child.type.name === 'hardBreak') return;
    if (!child.isText || child.text.trim() !== '') empty = false;
  });
  return empty;
}

// New inline content for a text: "↵" becomes a hard break, "￼" is dropped.
function inlineNodes(schema, text, marks) {
  const nodes = [];
  for (const [i, part] of text.split(BREAK).entries()) {
    if (i > 0) nodes.push(schema.nodes.hardBreak.create());
    const clean = part.replaceAll(LEAF, '');
    if (clean) nodes.push(schema.text(clean, marks));
  }
  return nodes;
}

const marksAt = (doc, pos) => {
  const node = doc.nodeAt(pos);
  return node && node.isText ? node.marks : doc.resolve(pos).marks();
};

function replaceText(tr, from, to, text, marks) {
  const nodes = inlineNodes(tr.doc.type.schema, text, marks);
  if (nodes.length) tr.replaceWith(from, to, nodes);
  else if (to > from) tr.delete(from, to);
}

function keepOneBlock(tr) {
  if (tr.doc.childCount === 0) tr.insert(0, tr.doc.type.schema.nodes.paragraph.create());
}

function deleteBlocks(tr, blocks) {
  for (const block of [...blocks].sort((a, b) => b.pos - a.pos)) {
    const from = tr.mapping.map(block.pos);
    const to = tr.mapping.map(block.pos + block.node.nodeSize);
    if (to > from) tr.deleteRange(from, to);
  }
  keepOneBlock(tr);
}

// ---- Phrase search ----

const SPECIAL = /[.*+?^${}()|[\]\\]/g;

function compile(find, asPattern) {
  const escaped = find.replace(SPECIAL, '\\$&');
  for (const source of asPattern ? [find, escaped] : [escaped]) {
    try {
      return new RegExp(source, 'gmu');
    } catch {
      // The next form, or nothing.
    }
  }
  return null;
}

export function expandReplacement(text, match) {
  const groups = match.length - 1;
  const group = (n) => match[n] ?? '';
  return text.replace(/\$(\$|&|<([^>]*)>|(\d)(\d)?)/g, (whole, what, name, d1, d2) => {
    if (what === '$') return '$';
    if (what === '&') return match[0];
    if (name !== undefined) return match.groups?.[name] ?? '';
    if (d2 !== undefined) {
      const two = Number(d1 + d2);
      if (two >= 1 && two <= groups) return group(two);
    }
    const one = Number(d1);
    if (one >= 1 && one <= groups) return group(one) + (d2 ?? '');
    return whole;
  });
}

function findMatches(lines, find, asPattern, replacement, where) {
  const re = compile(find, asPattern);
  if (!re) return [];
  const found = [];
  for (const line of lines) {
    re.lastIndex = 0;
    let m;
    while ((m = re.exec(line.text)) !== null) {
      const start = m.index;
      const text = m[0];
      if (text === '') {
        // An empty match moves the search on by one character; in an empty line it counts not.
        re.lastIndex = start + (line.text.codePointAt(start) > 0xffff ? 2 : 1);
        if (line.text === '') break;
      }
      const replaced = expandReplacement(replacement, m);
      if (text === '' && replaced === '') continue;
      const from = line.pos + 1 + start;
      if (where.selected && (from < where.from || from > where.to)) continue;
      const wholeLine = text !== '' && replaced.trim() === '' && line.text.trim() !== '' && text.trim() === line.text.trim();
      found.push({ line, from, to: from + text.length, text, replaced, wholeLine });
    }
  }
  return found;
}

function phrasePlan(state, fields, where, deleting) {
  const find = fields.first ?? '';
  if (find === '') return null;
  const replacement = deleting ? '' : fields.second ?? '';
  const lines = noteLines(state.doc);
  let matches = findMatches(lines, find, !!fields.pattern, replacement, where);
  if (!matches.length && !fields.pattern && find.includes('\\')) matches = findMatches(lines, find, true, replacement, where);
  return {
    count: matches.length,
    deleted: matches.filter((m) => m.wholeLine).length,
    examples: matches.slice(0, MAX_EXAMPLES).map((m) => ({ before: m.text, after: m.wholeLine ? '' : m.replaced })),
    apply(t) {
      const done = new Set();
      for (const m of [...matches].reverse()) {
        if (m.wholeLine) {
          if (done.has(m.line.pos)) continue;
          done.add(m.line.pos);
          deleteBlocks(t, [m.line]);
        } else if (m.replaced === '') {
          t.delete(t.mapping.map(m.from), t.mapping.map(m.to));
        } else {
          replaceText(t, t.mapping.map(m.from), t.mapping.map(m.to), m.replaced, marksAt(t.doc, t.mapping.map(m.from)));
        }
      }
      keepOneBlock(t);
      return matches.length;
    },
  };
}

// ---- Line edits ----

function chosenLines(state, where) {
  const lines = noteLines(state.doc).filter((line) => !isBlank(line.text));
  if (!where.selected) return lines;
  return lines.filter((line) => line.pos + 1 <= where.to && line.pos + 1 + line.node.content.size >= where.from);
}

function firstLetterUp(text) {
  return text.replace(/\p{L}/u, (letter) => letter.toUpperCase());
}

function editLine(t, line, next) {
  const old = line.text;
  let a = 0;
  while (a < old.length && a < next.length && old[a] === next[a]) a += 1;
  let b = 0;
  while (b < old.length - a && b < next.length - a && old[old.length - 1 - b] === next[next.length - 1 - b]) b += 1;
  const oldPart = old.slice(a, old.length - b);
  const newPart = next.slice(a, next.length - b);
  const start = line.pos + 1 + a;
  const special = (s) => s.includes(BREAK) || s.includes(LEAF);
  if (oldPart.length === newPart.length && !special(oldPart) && !special(newPart)) {
    // Character by character, each new character keeping the marks of the one it replaces.
    const oldChars = [...oldPart];
    const newChars = [...newPart];
    if (oldChars.length === newChars.length) {
      let at = start;
      for (let i = 0; i < oldChars.length; i += 1) {
        const size = oldChars[i].length;
        if (oldChars[i] !== newChars[i]) {
          const from = t.mapping.map(at);
          replaceText(t, from, t.mapping.map(at + size), newChars[i], marksAt(t.doc, from));
        }
        at += size;
      }
      return;
    }
  }
  const from = t.mapping.map(start);
  const to = t.mapping.map(start + oldPart.length);
  if (newPart === '') t.delete(from, to);
  else replaceText(t, from, to, newPart, marksAt(t.doc, from));
}

function lineEditPlan(state, key, fields, where) {
  const text = fields.first ?? '';
  if ((key === 'prefix' || key === 'suffix') && text === '') return null;
  const filter = String(fields.filter ?? '').trim().toLowerCase();
  const format = key === 'number' ? (text.includes('#') ? text : '#. ') : '';
  let n = 0;
  const edits = [];
  for (const line of chosenLines(state, where)) {
    let next = line.text;
    if (key === 'prefix' || key === 'suffix') {
      if (filter && !line.text.toLowerCase().includes(filter)) continue;
      next = key === 'prefix' ? text + line.text : line.text + text;
    } else if (key === 'number') {
      n += 1;
      next = format.replace('#', () => String(n)) + line.text;
    } else if (key === 'upper') next = line.text.toUpperCase();
    else if (key === 'lower') next = line.text.toLowerCase();
    else if (key === 'first') next = firstLetterUp(line.text);
    if (next !== line.text) edits.push({ line, next });
  }
  return {
    count: edits.length,
    deleted: 0,
    examples: edits.slice(0, MAX_EXAMPLES).map((e) => ({ before: e.line.text, after: e.next })),
    apply(t) {
      for (const e of [...edits].reverse()) editLine(t, e.line, e.next);
      return edits.length;
    },
  };
}

// ---- Line deletion ----

function lineDeletePlan(state, key, fields, where) {
  const phrase = normalise(fields.first ?? '');
  if (key !== 'dedupe' && phrase === '') return null;
  const lines = chosenLines(state, where);
  let taken;
  if (key === 'dedupe') {
    const seen = new Set();
    taken = lines.filter((line) => {
      const norm = normalise(line.text);
      if (seen.has(norm)) return true;
      seen.add(norm);
      return false;
    });
  } else {
    const wanted = key === 'delete_lines_with';
    taken = lines.filter((line) => normalise(line.text).includes(phrase) === wanted);
  }
  return {
    count: taken.length,
    deleted: taken.length,
    examples: taken.slice(0, MAX_EXAMPLES).map((line) => ({ before: line.text, after: '' })),
    apply(t) {
      deleteBlocks(t, taken);
      return taken.length;
    },
  };
}

// ---- Cuts ----

function topBlocks(doc) {
  const blocks = [];
  doc.forEach((node, pos) => blocks.push({ node, pos, norm: normalise(node.textContent) }));
  return blocks;
}

const blockName = (block) => (block.node.textContent ? excerpt(block.node.textContent) : `[${block.node.type.name}]`);

function cutPlan(state, key, fields) {
  const first = normalise(fields.first ?? '');
  const second = normalise(fields.second ?? '');
  if (first === '' || (key === 'cut_between' && second === '')) return null;
  const blocks = topBlocks(state.doc);
  const none = (note) => ({ count: 0, deleted: 0, examples: [], note, apply: () => 0 });
  const marker = blocks.findIndex((b) => b.norm.includes(first));
  if (marker < 0) return none(tr('No line in the note contains this phrase'));
  let start;
  let end; // the taken blocks are [start, end)
  if (key === 'cut_before') [start, end] = [0, marker];
  else if (key === 'cut_after') [start, end] = [marker + 1, blocks.length];
  else {
    const closing = blocks.findIndex((b, i) => i > marker && b.norm.includes(second));
    if (closing < 0) return none(tr('No line in the note contains this phrase'));
    [start, end] = [marker + 1, closing];
  }
  if (end <= start) return none(tr('There is nothing there to delete'));
  const taken = blocks.slice(start, end);
  const after = blocks[end];
  const rest = after ? tr('The note will go on with «{0}».', blockName(after)) : tr('Nothing is left after it.');
  return {
    count: taken.length,
    deleted: taken.length,
    examples: [],
    note: tr('From «{0}» to «{1}». {2}', blockName(taken[0]), blockName(taken[taken.length - 1]), rest),
    apply(t) {
      const last = taken[taken.length - 1];
      t.delete(taken[0].pos, last.pos + last.node.nodeSize);
      keepOneBlock(t);
      return taken.length;
    },
  };
}

// ---- Pictures and formatting ----

function rangeOf(state, where) {
  return where.selected ? { from: where.from, to: where.to } : { from: 0, to: state.doc.content.size };
}

function imagesPlan(state, where) {
  const { from, to } = rangeOf(state, where);
  const images = [];
  state.doc.nodesBetween(from, to, (node, pos) => {
    if (node.type.name === 'image') images.push({ node, pos });
  });
  return {
    count: images.length,
    deleted: 0,
    examples: [],
    apply(t) {
      for (const image of [...images].reverse()) t.delete(image.pos, image.pos + image.node.nodeSize);
      return images.length;
    },
  };
}

const aligned = (node) => node.attrs.textAlign != null && node.attrs.textAlign !== 'left';

function formattingPlan(state, where) {
  const { from, to } = rangeOf(state, where);
  const texts = [];
  let count = 0;
  state.doc.nodesBetween(from, to, (node) => {
    if (node.isText && node.marks.some((m) => m.type.name !== 'link')) {
      count += 1;
      texts.push(node.text);
    } else if (node.type.name === 'heading' || (node.isBlock && aligned(node))) {
      count += 1;
      if (node.textContent && node.type.name === 'heading') texts.push(node.textContent);
    }
  });
  return {
    count,
    deleted: 0,
    examples: texts.slice(0, MAX_EXAMPLES).map((text) => ({ before: text, after: text })),
    note: tr('Bold, italic, colours, highlight, fonts, sizes, headings and alignment go; links, lists and tables stay.'),
    apply(t) {
      const { schema } = state;
      for (const type of Object.values(schema.marks)) {
        if (type.name !== 'link') t.removeMark(from, to, type);
      }
      const blocks = [];
      t.doc.nodesBetween(from, to, (node, pos) => {
        if (node.type.name === 'heading' || (node.isBlock && aligned(node))) blocks.push({ node, pos });
      });
      for (const { node, pos } of blocks) {
        if (node.type.name === 'heading') t.setNodeMarkup(pos, schema.nodes.paragraph, null);
        else t.setNodeMarkup(pos, null, { ...node.attrs, textAlign: null });
      }
      return count;
    },
  };
}

// ---- Empty lines ----

// Runs the walk on the transaction (last block first) and answers the number of changes.
function emptyWalk(t, key) {
  const blocks = topBlocks(t.doc);
  const empty = blocks.map((b) => isEmptyParagraph(b.node));
  const paragraph = t.doc.type.schema.nodes.paragraph;
  let changes = 0;
  let left = blocks.length;
  for (let i = blocks.length - 1; i >= 0; i -= 1) {
    const { node, pos } = blocks[i];
    if (key === 'blank_between') {
      if (i < blocks.length - 1 && !empty[i] && !empty[i + 1]) {
        t.insert(pos + node.nodeSize, paragraph.create());
        changes += 1;
      }
    } else if (empty[i] && (key === 'remove_empty' ? left > 1 : i > 0 && empty[i - 1])) {
      t.delete(pos, pos + node.nodeSize);
      left -= 1;
      changes += 1;
    }
  }
  return changes;
}

function emptyPlan(state, key) {
  const count = emptyWalk(state.tr, key);
  return { count, deleted: key === 'blank_between' ? 0 : count, examples: [], apply: (t) => emptyWalk(t, key) };
}

// ---- Plans ----

export function planEdit(state, key, fields = {}, where = { selected: false }) {
  const operation = OPERATION[key];
  if (!operation) return null;
  const place = WHOLE_NOTE_ONLY.has(key) ? { selected: false } : where;
  let plan;
  if (key === 'replace' || key === 'delete_phrase') plan = phrasePlan(state, fields, place, key === 'delete_phrase');
  else if (['prefix', 'suffix', 'number', 'first', 'upper', 'lower'].includes(key)) plan = lineEditPlan(state, key, fields, place);
  else if (['delete_lines_with', 'delete_lines_without', 'dedupe'].includes(key)) plan = lineDeletePlan(state, key, fields, place);
  else if (key.startsWith('cut_')) plan = cutPlan(state, key, fields);
  else if (key === 'remove_images') plan = imagesPlan(state, place);
  else if (key === 'clear_formatting') plan = formattingPlan(state, place);
  else plan = emptyPlan(state, key);
  return plan && { note: null, ...plan, unit: operation.unit };
}

export const unitWord = (plan, count = plan.count) => plan.unit(count);

export function deletionWarning(plan, lineCount) {
  if (!(plan.deleted > WARN_BLOCKS || (lineCount > 6 && plan.deleted > lineCount / 3))) return null;
  return tr('This deletes {0} of {1} paragraphs. Check the examples; ⌘Z brings them back.', plan.deleted, lineCount);
}

// ---- The dialog ----

export function openEditText(editor) {
  if (!editor || editor.isDestroyed) return null;
  const { from, to, empty } = editor.state.selection;
  const captured = { from, to, empty };

  const field = (cls) => h('input', { type: 'text', class: `field ${cls}`, spellcheck: false, autocomplete: 'off' });
  const menu = h('select', { class: 'field et-op' }, ...EDIT_OPERATIONS.map((o) => h('option', { value: o.key }, tr(o.label))));
  const first = field('et-first');
  const second = field('et-second');
  const filter = field('et-filter');
  filter.placeholder = tr('empty = every line');
  const firstLabel = h('span', { class: 'et-label' });
  const secondLabel = h('span', { class: 'et-label' });
  const row = (label, input, cls) => h('label', { class: `et-row ${cls}` }, label, input);
  const firstRow = row(firstLabel, first, 'et-first-row');
  const secondRow = row(secondLabel, second, 'et-second-row');
  const filterRow = row(h('span', { class: 'et-label' }, tr('Only lines that contain')), filter, 'et-filter-row');
  const pattern = h('input', { type: 'checkbox', class: 'et-pattern' });
  const patternRow = h('label', { class: 'et-row et-pattern-row' }, pattern,
    h('span', {}, tr('The find text is a regular expression (ECMAScript syntax); $1 in the replacement stands for the first group')));
  const whereMenu = h('select', { class: 'field et-where' },
    h('option', { value: 'all' }, tr('Whole note')),
    h('option', { value: 'selection' }, captured.empty ? tr('Selected text only (nothing selected)') : tr('Selected text only')));
  if (captured.empty) whereMenu.options[1].disabled = true;
  else whereMenu.value = 'selection';
  let whereChoice = whereMenu.value;
  const whereRow = row(h('span', { class: 'et-label' }, tr('Where')), whereMenu, 'et-where-row');
  const preview = h('div', { class: 'et-preview' });
  const submit = h('button', { type: 'submit', class: 'btn', disabled: true }, tr('Apply'));
  const cancelButton = h('button', { type: 'button', class: 'btn secondary', onclick: () => close() }, tr('Cancel'));

  let timer = null;
  const dialog = openModal({
    tag: 'form',
    title: tr('Edit text'),
    body: [menu, firstRow, secondRow, filterRow, patternRow, whereRow, preview],
    actions: [cancelButton, submit],
    cancel: () => close(),
    onSubmit: () => apply(),
  });
  dialog.modal.classList.add('ai-modal');

  const current = () => OPERATION[menu.value];
  const fields = () => ({ first: first.value, second: second.value, filter: filter.value, pattern: pattern.checked });
  const where = () => (whereMenu.value === 'selection' && !captured.empty
    ? { selected: true, from: captured.from, to: captured.to } : { selected: false });
  const plan = () => planEdit(editor.state, menu.value, fields(), where());

  function refresh() {
    clearTimeout(timer);
    timer = null;
    const p = plan();
    preview.replaceChildren();
    if (!p) {
      submit.textContent = tr('Apply');
      submit.disabled = true;
      return;
    }
    if (p.count === 0) {
      preview.append(h('div', { class: 'ai-wait' }, p.note || tr('Nothing in the note matches this')));
      submit.textContent = tr('Apply');
      submit.disabled = true;
      return;
    }
    preview.append(h('div', { class: 'ai-count' }, tr('{0} {1} will change', p.count, unitWord(p))));
    if (p.note) preview.append(h('div', { class: 'ai-note' }, p.note));
    for (const example of p.examples) {
      preview.append(h('div', { class: 'ai-ex' },
        h('span', { class: 'ai-before' }, example.before || tr('(empty)')),
        h('span', { class: 'ai-arrow' }, '→'),
        h('span', { class: 'ai-after' }, example.after || tr('(deleted)'))));
    }
    const warning = deletionWarning(p, noteLines(editor.state.doc).length);
    if (warning) preview.append(h('div', { class: 'ai-err' }, warning));
    submit.textContent = tr('Apply to {0} {1}', p.count, unitWord(p));
    submit.disabled = false;
  }

  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, PREVIEW_MS);
  };

  function shape() {
    const operation = current();
    firstRow.hidden = !operation.fields.includes('first');
    secondRow.hidden = !operation.fields.includes('second');
    filterRow.hidden = !operation.fields.includes('filter');
    patternRow.hidden = !operation.fields.includes('pattern');
    firstLabel.textContent = operation.first ? tr(operation.first) : '';
    secondLabel.textContent = operation.second ? tr(operation.second) : '';
    if (operation.key === 'number' && first.value === '') first.value = '#. ';
    if (WHOLE_NOTE_ONLY.has(operation.key)) {
      whereMenu.value = 'all';
      whereMenu.disabled = true;
    } else {
      whereMenu.disabled = false;
      whereMenu.value = whereChoice;
    }
    refresh();
    if (!firstRow.hidden) first.focus();
  }

  function apply() {
    const p = plan();
    if (!p || p.count === 0) return;
    const t = editor.state.tr;
    const changes = p.apply(t);
    t.scrollIntoView();
    editor.view.dispatch(t);
    close();
    toast(tr('{0} {1} changed, ⌘Z undoes it', changes, unitWord(p, changes)));
  }

  let closed = false;
  function close() {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    dialog.close();
    if (!editor.isDestroyed) editor.commands.focus();
  }

  for (const input of [first, second, filter]) input.addEventListener('input', later);
  pattern.addEventListener('change', refresh);
  whereMenu.addEventListener('change', () => {
    whereChoice = whereMenu.value;
    refresh();
  });
  menu.addEventListener('change', shape);
  shape();
  if (firstRow.hidden) menu.focus();
  return { close, overlay: dialog.overlay };
}
