// The search builder: an overlay panel in which a search is put together from lines (rows) and
// filters instead of the query language. It converts with the back end in both directions
// (queryToRows, rowsToQuery); Search hands the rows and filters to the note list on the
// topic `advanced`. Its state lives as long as the page and is written to web storage after every
// change, so the panel shows last time's lines again after a restart.
//
// Exports:
//   STORE_KEY                              "searchBuilder" (web storage: t4vlen.searchBuilder)
//   defaultState(), defaultRow()
//   mergeState(stored) -> state            a stored value merged over the defaults
//   builderArgs(state) -> {rows, logic, filters}   the command arguments
//   stateFromSearch(state, answer) -> state        a queryToRows answer taken into the state
//   extraChips(extra) -> [{key, text}]
//   saveNamedSearch(name, query)          searchSave with a new id, the lists reloaded, the toast
//   openSearchBuilder(text), toggleSearchBuilder(text), closeSearchBuilder(), searchBuilderOpen()
//   AREAS, MODES, PERIODS, RESOURCES, SCOPES
import { publish, reloadMeta, uiState } from '../core/appContext.js';
import { queryToRows, rowsToQuery, searchAdvanced, searchSave } from '../core/api.js';
import { tr, trKey } from '../core/i18n.js';
import { askText, copyText, errText, h, store, toast } from '../core/uiHelpers.js';

export const STORE_KEY = 'searchBuilder';
const NEAR_DEFAULT = 10;
const NEAR_MAX = 100;
const TAG_SUGGESTIONS = 30;

export const AREAS = Object.freeze([
  ['everything', trKey('Everything'), 'ALL'],
  ['title', trKey('Title'), 'TTL'],
  ['body', trKey('Body'), 'TXT'],
  ['tags', trKey('Tags'), 'TAG'],
  ['notebook', trKey('Notebook'), 'NBK'],
  ['url', trKey('Source URL'), 'URL'],
  ['attachment_name', trKey('Attachment name'), 'ATT'],
]);

export const MODES = Object.freeze([
  ['all_words', trKey('Includes all of the words'), trKey('word or words')],
  ['any_word', trKey('Includes any of the words'), trKey('word or words')],
  ['phrase', trKey('Includes consecutive words'), trKey('word or words')],
  ['near', trKey('Includes neighboring words'), trKey('word or words')],
  ['exact', trKey('Includes the exact string'), trKey('exact string, spaces and punctuation included')],
  ['prefix', trKey('Starts with'), trKey('begin')],
  ['regex', trKey('Matches regular expression'), '^invoice-\\d{4}'],
]);

export const PERIODS = Object.freeze([
  ['', trKey('Any time')],
  ['today', trKey('Today')],
  ['day-7', trKey('Last 7 days')],
  ['day-30', trKey('Last 30 days')],
  ['year', trKey('This year')],
  ['custom', trKey('On or after…')],
]);

export const RESOURCES = Object.freeze([
  ['', trKey('Any note')],
  ['image/*', trKey('Has an image')],
  ['application/pdf', trKey('Has a PDF')],
  ['*', trKey('Has any attachment')],
]);

export const SCOPES = Object.freeze([
  ['vault', trKey('Whole vault')],
  ['notebook', trKey('Notebook')],
  ['stack', trKey('Stack')],
  ['recent', trKey('Recent notes')],
]);

const EIGHT_DIGITS = /^\d{8}$/;

// ---- State ----

export function defaultRow() {
  return { field: 'everything', mode: 'all_words', value: '', negate: false };
}

function defaultExtra() {
  return { source: null, sourceUrl: null, todo: null, encryption: false };
}

export function defaultState() {
  return {
    rows: [defaultRow()],
    logic: 'and',
    scope: 'vault',
    scopeValue: null,
    tags: [],
    created: null,
    updated: null,
    resource: null,
    trash: false,
    extra: defaultExtra(),
  };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function mergeState(stored) {
  const base = defaultState();
  if (!isObject(stored)) return base;
  const state = { ...base, ...stored };
  const rows = Array.isArray(stored.rows) ? stored.rows.filter(isObject) : [];
  state.rows = rows.length ? rows.map((row) => ({ ...defaultRow(), ...row })) : [defaultRow()];
  state.tags = Array.isArray(stored.tags) ? [...stored.tags] : [];
  state.extra = { ...defaultExtra(), ...(isObject(stored.extra) ? stored.extra : {}) };
  return state;
}

function loadState() {
  try {
    const text = store.get(STORE_KEY);
    return text == null ? defaultState() : mergeState(JSON.parse(text));
  } catch {
    return defaultState();
  }
}

let state = loadState();

function saveState() {
  store.set(STORE_KEY, JSON.stringify(state));
}

function nearDistance(row) {
  const n = Number(row.distance);
  return Number.isFinite(n) && n > 0 ? n : NEAR_DEFAULT;
}

export function builderArgs(s) {
  const rows = s.rows.map((row) => {
    const out = { field: row.field, mode: row.mode, value: String(row.value ?? ''), negate: !!row.negate };
    if (row.mode === 'near') out.distance = nearDistance(row);
    return out;
  });
  const extra = s.extra || defaultExtra();
  return {
    rows,
    logic: s.logic === 'or' ? 'or' : 'and',
    filters: {
      notebook: s.scope === 'notebook' ? s.scopeValue : null,
      stack: s.scope === 'stack' ? s.scopeValue : null,
      tags: [...(s.tags || [])],
      created: s.created ?? null,
      updated: s.scope === 'recent' ? 'day-30' : s.updated ?? null,
      resource: s.resource ?? null,
      trash: !!s.trash,
      source: extra.source ?? null,
      sourceUrl: extra.sourceUrl ?? null,
      todo: extra.todo ?? null,
      encryption: !!extra.encryption,
    },
  };
}

export function stateFromSearch(current, answer) {
  const filters = (answer && answer.filters) || {};
  const rows = Array.isArray(answer && answer.rows) && answer.rows.length
    ? answer.rows.map((row) => {
      const out = { ...defaultRow(), ...row };
      if (out.mode !== 'near' || out.distance == null) delete out.distance;
      return out;
    })
    : [defaultRow()];
  const scope = filters.notebook ? 'notebook' : filters.stack ? 'stack' : 'vault';
  return {
    ...current,
    rows,
    logic: answer && answer.logic === 'or' ? 'or' : 'and',
    scope,
    scopeValue: filters.notebook || filters.stack || null,
    tags: Array.isArray(filters.tags) ? [...filters.tags] : [],
    created: filters.created ?? null,
    updated: filters.updated ?? null,
    resource: filters.resource ?? null,
    trash: !!filters.trash,
    extra: {
      source: filters.source ?? null,
      sourceUrl: filters.sourceUrl ?? null,
      todo: filters.todo ?? null,
      encryption: !!filters.encryption,
    },
  };
}

export function extraChips(extra) {
  const chips = [];
  if (!extra) return chips;
  if (extra.todo != null) chips.push({ key: 'todo', text: `todo:${extra.todo}` });
  if (extra.source != null) chips.push({ key: 'source', text: `source:${extra.source}` });
  if (extra.sourceUrl != null) chips.push({ key: 'sourceUrl', text: `sourceurl:${extra.sourceUrl}` });
  if (extra.encryption) chips.push({ key: 'encryption', text: 'encryption:' });
  return chips;
}

function dashless(date) {
  return String(date || '').replace(/-/g, '') || null;
}

function dashed(value) {
  return EIGHT_DIGITS.test(String(value)) ? `${value.slice(0, 4)}-${value.slice(4, 6)}-${value.slice(6, 8)}` : '';
}

// Stores a saved search under a new id, reloads the shared lists and confirms; a failure is thrown
// for the caller to show where it belongs.
export async function saveNamedSearch(name, query) {
  const now = Date.now();
  await searchSave({ id: crypto.randomUUID(), name, query, created: now, updated: now });
  await reloadMeta();
  toast(tr('✓ Search saved'));
}

// ---- The panel ----

let panel = null; // {overlay, close(), focusFirst()}

export function searchBuilderOpen() {
  return !!panel;
}

export function closeSearchBuilder() {
  if (!panel) return;
  const current = panel;
  panel = null;
  current.close();
}

export function toggleSearchBuilder(text) {
  if (panel) closeSearchBuilder();
  else openSearchBuilder(text);
}

function options(select, list, selected) {
  select.replaceChildren(...list.map(([value, label]) => h('option', { value }, tr(label))));
  select.value = selected ?? '';
}

export function openSearchBuilder(text) {
  closeSearchBuilder();
  const errors = h('div', { class: 'sb-errors' });
  const rowsEl = h('div', { class: 'sb-rows' });
  const scopeLine = h('div', { class: 'sb-scope' });
  const filtersEl = h('div', { class: 'sb-filters' });
  const textArea = h('textarea', { class: 'sb-textarea', readonly: true, rows: 2 });
  const textBox = h('div', { class: 'sb-text', hidden: true }, textArea,
    h('div', { class: 'sb-text-actions' },
      h('button', { type: 'button', class: 'btn secondary small', onclick: () => copyText(textArea.value, tr('Query')) }, tr('Copy')),
      h('button', {
        type: 'button',
        class: 'btn secondary small',
        onclick: () => {
          const q = textArea.value;
          closeSearchBuilder();
          publish('query', q);
        },
      }, tr('Put in the search field'))));
  const count = h('span', { class: 'sb-count' });
  const closeButton = h('button', { type: 'button', class: 'icon-btn sb-close', title: tr('Close (Esc)'), 'data-noicon': true, onclick: () => closeSearchBuilder() }, '✕');
  const searchButton = h('button', { type: 'button', class: 'btn', title: tr('Run these conditions'), onclick: () => runSearch() }, tr('Search'));
  const saveButton = h('button', { type: 'button', class: 'btn secondary', title: tr('Store these conditions as a saved search'), onclick: () => saveSearch() }, tr('Save search'));
  const textButton = h('button', { type: 'button', class: 'btn secondary', title: tr('Write these conditions in the query language'), onclick: () => showAsText() }, tr('Show as text'));
  const clearButton = h('button', { type: 'button', class: 'btn secondary sb-clear', onclick: () => clearAll() }, tr('Clear'));
  const box = h('div', { class: 'sb-panel', role: 'dialog', 'aria-modal': 'true' },
    h('div', { class: 'sb-head' }, h('span', { class: 'sb-title' }, tr('Search builder')), count, closeButton),
    rowsEl, errors, scopeLine, filtersEl, textBox,
    h('div', { class: 'sb-foot' }, searchButton, saveButton, textButton, h('span', { class: 'grow' }), clearButton));
  const overlay = h('div', { class: 'sb-overlay' }, box);
  overlay.addEventListener('mousedown', (e) => {
    if (e.target === overlay) closeSearchBuilder();
  });
  // On the overlay, so that the phone's Back (an Escape sent to the topmost overlay) closes it too.
  overlay.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    closeSearchBuilder();
  });

  const notebooks = () => [...(uiState.notebooks || [])].map((nb) => String(nb.name)).sort((a, b) => a.localeCompare(b));
  const stacks = () => [...new Set((uiState.notebooks || []).map((nb) => nb.stack).filter(Boolean).map(String))].sort((a, b) => a.localeCompare(b));
  count.textContent = tr('{0} notebooks, {1} tags', (uiState.notebooks || []).length, (uiState.tags || []).length);

  const changed = () => saveState();

  function showErrors(lines) {
    errors.replaceChildren(...lines.map((line) => h('div', { class: 'sb-error' }, `⚠ ${line}`)));
  }

  // Rows.
  function drawRows() {
    rowsEl.replaceChildren(...state.rows.map((row, index) => drawRow(row, index)));
  }

  function drawRow(row, index) {
    const badge = h('span', { class: 'sb-badge' });
    const area = h('select', { class: 'sb-field', title: tr('Area to search') });
    options(area, AREAS.map(([v, l]) => [v, l]), row.field);
    const showBadge = () => {
      const found = AREAS.find(([v]) => v === row.field) || AREAS[0];
      badge.textContent = found[2];
      badge.title = tr(found[1]);
    };
    showBadge();
    area.addEventListener('change', () => {
      row.field = area.value;
      showBadge();
      changed();
    });
    const mode = h('select', { class: 'sb-mode', title: tr('Kind of match') });
    options(mode, MODES.map(([v, l]) => [v, l]), row.mode);
    const value = h('input', { type: 'text', class: 'field sb-value', spellcheck: false, value: row.value ?? '' });
    value.setAttribute('autocomplete', 'off');
    value.addEventListener('input', () => {
      row.value = value.value;
      changed();
    });
    value.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        runSearch();
      }
    });
    const dist = h('input', { type: 'number', class: 'field sb-dist', min: '1', max: String(NEAR_MAX), title: tr('How many words apart') });
    dist.value = String(nearDistance(row));
    dist.addEventListener('change', () => {
      const n = Number(dist.value);
      row.distance = dist.value.trim() === '' || !Number.isFinite(n) ? NEAR_DEFAULT : Math.min(NEAR_MAX, Math.max(1, Math.round(n)));
      dist.value = String(row.distance);
      changed();
    });
    const distBox = h('span', { class: 'sb-distbox' }, dist, h('span', { class: 'sb-unit' }, tr('words apart')));
    const showMode = () => {
      distBox.hidden = row.mode !== 'near';
      const found = MODES.find(([v]) => v === row.mode) || MODES[0];
      value.placeholder = tr(found[2]);
    };
    showMode();
    mode.addEventListener('change', () => {
      row.mode = mode.value;
      showMode();
      changed();
    });
    const not = h('input', { type: 'checkbox', class: 'sb-not' });
    not.checked = !!row.negate;
    not.addEventListener('change', () => {
      row.negate = not.checked;
      changed();
    });
    const only = state.rows.length === 1;
    const add = h('button', { type: 'button', class: 'sb-pm', title: tr('Add a line below'), 'data-noicon': true }, '+');
    add.addEventListener('click', () => {
      state.rows.splice(index + 1, 0, defaultRow());
      changed();
      drawRows();
      rowsEl.querySelectorAll('.sb-value')[index + 1]?.focus();
    });
    const remove = h('button', {
      type: 'button', class: 'sb-pm', 'data-noicon': true, disabled: only, title: only ? tr('The last line stays') : tr('Remove this line'),
    }, '−');
    remove.addEventListener('click', () => {
      if (state.rows.length <= 1) return;
      state.rows.splice(index, 1);
      changed();
      drawRows();
    });
    return h('div', { class: 'sb-row' },
      h('span', { class: 'sb-cell area' }, badge, area),
      mode,
      h('span', { class: 'sb-cell value' }, value, distBox),
      h('span', { class: 'sb-cell end' },
        h('label', { class: 'sb-notlabel', title: tr('Does not include: this line excludes the notes it matches, whatever AND / OR says') }, not, tr('Not')),
        add, remove));
  }

  // Scope line.
  function drawScope() {
    const kind = h('select', { class: 'sb-scope-kind', title: tr('Where to search') });
    options(kind, SCOPES, state.scope);
    const valueCell = h('span', { class: 'sb-scope-value' });
    const drawValue = () => {
      if (state.scope === 'notebook' || state.scope === 'stack') {
        const isNb = state.scope === 'notebook';
        const select = h('select', { title: isNb ? tr('Notebook') : tr('Stack') });
        const names = isNb ? notebooks() : stacks();
        select.replaceChildren(h('option', { value: '' }, isNb ? tr('Any notebook') : tr('Any stack')),
          ...names.map((name) => h('option', { value: name }, name)));
        select.value = state.scopeValue ?? '';
        select.addEventListener('change', () => {
          state.scopeValue = select.value || null;
          changed();
        });
        valueCell.replaceChildren(select);
      } else if (state.scope === 'recent') {
        valueCell.replaceChildren(h('span', { class: 'sb-note' }, tr('changed in the last 30 days')));
      } else {
        valueCell.replaceChildren();
      }
    };
    drawValue();
    kind.addEventListener('change', () => {
      state.scope = kind.value;
      state.scopeValue = null;
      changed();
      drawValue();
      drawFilters();
    });
    const radio = (value, label) => {
      const input = h('input', { type: 'radio', name: 'sb-logic', value });
      input.checked = state.logic === value;
      input.addEventListener('change', () => {
        if (!input.checked) return;
        state.logic = value;
        changed();
      });
      return h('label', { class: 'sb-logic' }, input, tr(label));
    };
    scopeLine.replaceChildren(h('span', { class: 'sb-flabel' }, tr('In:')), kind, valueCell,
      radio('and', trKey('All criteria (AND)')), radio('or', trKey('Any criterion (OR)')));
  }

  // Filters.
  function dateFilter(key, title) {
    const select = h('select', { title: tr(title) });
    options(select, PERIODS, '');
    const date = h('input', { type: 'date', class: 'field sb-date' });
    const stored = state[key];
    if (stored && EIGHT_DIGITS.test(stored)) {
      select.value = 'custom';
      date.value = dashed(stored);
    } else {
      select.value = stored ?? '';
    }
    date.hidden = select.value !== 'custom';
    select.addEventListener('change', () => {
      date.hidden = select.value !== 'custom';
      state[key] = select.value === 'custom' ? dashless(date.value) : select.value || null;
      changed();
    });
    date.addEventListener('change', () => {
      state[key] = dashless(date.value);
      changed();
    });
    if (key === 'updated' && state.scope === 'recent') {
      select.value = 'day-30';
      select.disabled = true;
      select.title = tr('In: Recent notes holds this at the last 30 days');
      date.hidden = true;
    }
    return [select, date];
  }

  function drawFilters() {
    const chips = h('span', { class: 'sb-chips' });
    const drawChips = () => {
      chips.replaceChildren(...state.tags.map((name, i) => h('span', { class: 'chip' }, name,
        h('button', {
          type: 'button', class: 'chip-x', title: tr('Remove this tag'), 'data-noicon': true,
          onclick: () => {
            state.tags.splice(i, 1);
            changed();
            drawChips();
          },
        }, '✕'))));
    };
    drawChips();
    const datalist = h('datalist', { id: 'sb-taglist' });
    const tagInput = h('input', { type: 'text', class: 'field sb-taginput', placeholder: tr('tag name'), spellcheck: false });
    tagInput.setAttribute('list', 'sb-taglist');
    tagInput.setAttribute('autocomplete', 'off');
    tagInput.addEventListener('input', () => {
      const typed = tagInput.value.trim().toLowerCase();
      const names = (uiState.tags || []).map((t) => String(t.name)).filter((n) => n.toLowerCase().includes(typed)).slice(0, TAG_SUGGESTIONS);
      datalist.replaceChildren(...names.map((n) => h('option', { value: n })));
    });
    tagInput.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      const name = tagInput.value.trim();
      if (!name || state.tags.includes(name)) return;
      state.tags.push(name);
      tagInput.value = '';
      changed();
      drawChips();
    });
    const resource = h('select', { title: tr('Attachment') });
    options(resource, RESOURCES, state.resource ?? '');
    resource.addEventListener('change', () => {
      state.resource = resource.value || null;
      changed();
    });
    const trash = h('input', { type: 'checkbox' });
    trash.checked = !!state.trash;
    trash.addEventListener('change', () => {
      state.trash = trash.checked;
      changed();
    });
    const extra = h('div', { class: 'sb-filter sb-extra' });
    const drawExtra = () => {
      const list = extraChips(state.extra);
      extra.hidden = !list.length;
      extra.replaceChildren(h('span', { class: 'sb-flabel' }, tr('Also')), ...list.map((chip) =>
        h('span', { class: 'chip mono', title: tr('From the text query. The builder has no control for it and keeps it as is.') }, chip.text,
          h('button', {
            type: 'button', class: 'chip-x', title: tr('Drop this condition'), 'data-noicon': true,
            onclick: () => {
              state.extra[chip.key] = chip.key === 'encryption' ? false : null;
              changed();
              drawExtra();
            },
          }, '✕'))));
    };
    drawExtra();
    const filter = (label, ...children) => h('div', { class: 'sb-filter' }, h('span', { class: 'sb-flabel' }, tr(label)), ...children);
    filtersEl.replaceChildren(
      filter(trKey('Tags'), chips, tagInput, datalist),
      filter(trKey('Created'), ...dateFilter('created', trKey('Date created'))),
      filter(trKey('Changed'), ...dateFilter('updated', trKey('Date changed'))),
      filter(trKey('Attachment'), resource),
      h('label', { class: 'sb-filter' }, trash, h('span', { class: 'sb-flabel' }, tr('Search Trash'))),
      extra,
    );
  }

  function drawAll() {
    drawRows();
    drawScope();
    drawFilters();
  }

  const focusFirst = () => rowsEl.querySelector('.sb-value')?.focus();
  const failure = (error) => errText(error);

  async function runSearch() {
    showErrors([]);
    const args = builderArgs(state);
    try {
      await searchAdvanced(args, uiState.sort, uiState.desc, 0, 1);
    } catch (error) {
      showErrors([failure(error)]);
      return;
    }
    let queryText = null;
    try {
      const answer = await rowsToQuery(args);
      queryText = answer && typeof answer.query === 'string' ? answer.query : null;
    } catch {
      queryText = null;
    }
    if (panel !== current) return;
    closeSearchBuilder();
    publish('advanced', { q: args, text: queryText });
  }

  async function showAsText() {
    showErrors([]);
    try {
      const answer = await rowsToQuery(builderArgs(state));
      textArea.value = String((answer && answer.query) ?? '');
      textArea.rows = Math.min(6, Math.max(2, Math.ceil(textArea.value.length / 70)));
      textBox.hidden = false;
    } catch (error) {
      textBox.hidden = true;
      showErrors([failure(error)]);
    }
  }

  async function saveSearch() {
    showErrors([]);
    let q;
    try {
      const answer = await rowsToQuery(builderArgs(state));
      q = String((answer && answer.query) ?? '');
    } catch (error) {
      showErrors([failure(error)]);
      return;
    }
    if (!q.trim()) {
      showErrors([tr('There is nothing to save yet: every line is empty and no filter is set.')]);
      return;
    }
    const name = await askText(tr('Save search as'), q);
    if (!name) return;
    try {
      await saveNamedSearch(name, q);
    } catch (error) {
      showErrors([failure(error)]);
    }
  }

  function clearAll() {
    state = defaultState();
    saveState();
    closeSearchBuilder();
    openSearchBuilder('');
  }

  drawAll();
  document.body.append(overlay);
  const current = {
    overlay,
    close: () => overlay.remove(),
  };
  panel = current;
  focusFirst();

  const typed = String(text ?? '').trim();
  if (typed) {
    queryToRows(typed).then(
      (answer) => {
        if (panel !== current) return;
        state = stateFromSearch(state, answer);
        saveState();
        drawAll();
        showErrors([]);
        focusFirst();
      },
      (error) => {
        if (panel !== current) return;
        showErrors([failure(error), tr('The lines below are the ones from last time; the search field still holds {0}.', typed)]);
      },
    );
  }
  return current;
}
