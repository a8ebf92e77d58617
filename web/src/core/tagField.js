// The tag field: chips for the chosen tags and an input whose suggestions come from tagMatch. The
// note pane, the capture window, the bulk tag dialogs and the import dialogs all choose tags here.
//
//   const field = createTagField({value, allowCreate = true, placeholder = tr("Add tag"), source,
//                                 onChange, create})
//     value        the first chips, [{id, name}] (id null: a tag that does not exist yet)
//     source()     the current tag list, [{id, name, synonyms?, count?}]
//     onChange(chips)   copies of the chips after each change made by the user
//     create(name) optional, async: makes a new tag and answers {id, name}
//   field: {el, input, items(), set(chips), setReadOnly(on), commit(), isOpen(), focus()}
//
// Markup: `.tag-field` > `.tf-chips` (`span.chip[.new]` with `button.chip-x`) + `input.tf-input`.
// The suggestion list `.tf-list` (role listbox; rows `.tf-row`, `.tf-new`, or `.tf-empty`) is
// appended to the body while open and placed above or below the input, wherever there is room;
// placed above, its bottom stays 4 px above the input whatever its height. It closes when the field
// leaves the page (no browser promises a blur for a focused input that is removed).
// A typed comma commits the text before it; a chip is never added twice (same id or same name).
import { tr } from './i18n.js';
import { fmtCount, h, isMobile, isTablet, visibleBottom } from './uiHelpers.js';
import { normalizeTagPhrase, prepareTags, sameTagName, suggestTags } from './tagMatch.js';

const SHOWN = 10;
const BLUR_CLOSE_MS = 120;

const copyChip = (chip) => ({ id: chip.id ?? null, name: String(chip.name ?? '') });

function insetTop() {
  const value = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--inset-top'));
  return Number.isFinite(value) ? value : 0;
}

export function createTagField(options = {}) {
  const allowCreate = options.allowCreate !== false;
  const source = typeof options.source === 'function' ? options.source : () => [];
  const onChange = typeof options.onChange === 'function' ? options.onChange : () => {};
  const create = typeof options.create === 'function' ? options.create : null;
  let chips = (options.value || []).map(copyChip);
  let readOnly = false;
  let list = null;
  let rows = [];
  let active = -1;
  let blurTimer = null;
  let detach = null;

  const chipRow = h('div', { class: 'tf-chips' });
  const input = h('input', {
    class: 'tf-input',
    type: 'text',
    placeholder: options.placeholder ?? tr('Add tag'),
    autocomplete: 'off',
    spellcheck: false,
    enterkeyhint: 'done',
  });
  const el = h('div', { class: 'tag-field' }, chipRow, input);
  el.addEventListener('mousedown', (e) => {
    if (e.target === el || e.target === chipRow) {
      e.preventDefault();
      input.focus();
    }
  });

  const tags = () => {
    const list = source();
    return Array.isArray(list) ? list : [];
  };
  const hasChip = (chip) => chips.some((c) => (chip.id != null && c.id === chip.id) || sameTagName(c.name, chip.name));
  const isChip = (tag) => chips.some((c) => (tag.id != null && c.id === tag.id) || (c.id == null && sameTagName(c.name, tag.name)));

  function drawChips() {
    chipRow.replaceChildren(
      ...chips.map((chip, index) => {
        const isNew = chip.id == null;
        const span = h('span', { class: isNew ? 'chip new' : 'chip', title: isNew ? tr('{0} (new tag)', chip.name) : chip.name }, chip.name);
        if (!readOnly) {
          span.append(
            h('button', {
              type: 'button',
              class: 'chip-x',
              title: tr('Remove tag'),
              'aria-label': tr('Remove tag {0}', chip.name),
              'data-noicon': true,
              onClick: (e) => {
                e.stopPropagation();
                removeAt(index);
              },
            }, '✕'),
          );
        }
        return span;
      }),
    );
  }

  function changed() {
    drawChips();
    onChange(chips.map(copyChip));
  }

  function removeAt(index) {
    chips.splice(index, 1);
    changed();
    refresh();
  }

  function addChip(chip) {
    input.value = '';
    close();
    const next = copyChip(chip);
    if (!next.name || hasChip(next)) return;
    chips.push(next);
    changed();
  }

  // Committing typed text: an existing tag by name or synonym, else a new one when allowed.
  // Answers whether a chip was chosen (true also for one that was there already).
  async function commitText(text) {
    const typed = String(text ?? '').trim();
    if (!typed) return false;
    const known = tags().find((tag) => sameTagName(tag.name, typed) || (Array.isArray(tag.synonyms) && tag.synonyms.some((s) => sameTagName(s, typed))));
    if (known) {
      addChip({ id: known.id, name: known.name });
      return true;
    }
    if (!allowCreate) return false;
    input.value = '';
    close();
    let chip = { id: null, name: typed };
    if (create) {
      try {
        chip = await create(typed);
      } catch {
        // The tag could not be made: the text comes back to be tried again.
        if (!input.value) input.value = typed;
        return false;
      }
    }
    addChip(chip);
    return true;
  }

  function choose(row) {
    if (row.tag) addChip({ id: row.tag.id, name: row.tag.name });
    else commitText(row.text);
  }

  // ---- The suggestion list ----

  function buildRows(text) {
    const found = suggestTags(tags(), text, SHOWN + chips.length);
    const known = found.some((s) => s.rank === 0) || chips.some((c) => sameTagName(c.name, text));
    const added = found.some((s) => s.rank === 0 && isChip(s.tag)) || chips.some((c) => sameTagName(c.name, text));
    const out = found.filter((s) => !isChip(s.tag)).slice(0, SHOWN);
    if (allowCreate && !known && normalizeTagPhrase(text) !== '') out.push({ text: text.trim() });
    return { rows: out, added };
  }

  function rowElement(row, index) {
    let el;
    if (row.tag) {
      const main = h('span', { class: 'tf-main' }, h('span', { class: 'tf-name' }, row.tag.name));
      if (row.synonym) main.append(h('span', { class: 'tf-also' }, tr('also: {0}', row.synonym)));
      el = h('div', { class: 'tf-row', role: 'option' }, main, h('span', { class: 'tf-count' }, fmtCount(Number(row.tag.count) || 0)));
    } else {
      el = h('div', { class: 'tf-row tf-new', role: 'option' },
        h('span', { class: 'tf-main' }, h('span', { class: 'tf-name' }, row.text)),
        h('span', { class: 'tf-count' }, tr('new tag')));
    }
    el.addEventListener('click', () => choose(row));
    el.addEventListener('mousemove', () => setActive(index, false));
    return el;
  }

  function setActive(index, scroll) {
    if (!list) return;
    const items = list.querySelectorAll('.tf-row');
    items.forEach((item, i) => item.classList.toggle('active', i === index));
    active = index;
    if (scroll && items[index]) items[index].scrollIntoView({ block: 'nearest' });
  }

  function refresh() {
    const text = input.value;
    if (readOnly || document.activeElement !== input || !text.trim()) {
      close();
      return;
    }
    const built = buildRows(text);
    rows = built.rows;
    if (!list) open();
    list.classList.toggle('mobile', isMobile() && !isTablet());
    if (rows.length) {
      list.replaceChildren(...rows.map(rowElement));
      setActive(0, false);
    } else {
      const message = built.added ? tr('Already added') : allowCreate ? tr('Nothing found') : tr('No such tag');
      list.replaceChildren(h('div', { class: 'tf-empty' }, message));
      active = -1;
    }
    place();
  }

  function open() {
    list = h('div', { class: 'tf-list', role: 'listbox' });
    // Pressing inside the list must not take the focus from the input.
    list.addEventListener('mousedown', (e) => e.preventDefault());
    document.body.append(list);
    const follow = () => place();
    const viewport = window.visualViewport;
    viewport?.addEventListener('resize', follow);
    viewport?.addEventListener('scroll', follow);
    window.addEventListener('resize', follow);
    document.addEventListener('scroll', follow, true);
    window.addEventListener('tl-insets', follow);
    // A field taken out of the page (a dialog closed, a pane redrawn) takes its list with it.
    const gone = new MutationObserver(() => {
      if (!input.isConnected) close();
    });
    gone.observe(document, { childList: true, subtree: true });
    detach = () => {
      gone.disconnect();
      viewport?.removeEventListener('resize', follow);
      viewport?.removeEventListener('scroll', follow);
      window.removeEventListener('resize', follow);
      document.removeEventListener('scroll', follow, true);
      window.removeEventListener('tl-insets', follow);
    };
  }

  function close() {
    if (!list) return;
    detach?.();
    detach = null;
    list.remove();
    list = null;
    rows = [];
    active = -1;
  }

  function place() {
    if (!list) return;
    if (!input.isConnected) {
      close();
      return;
    }
    const box = input.getBoundingClientRect();
    const viewport = window.visualViewport;
    const vw = viewport ? viewport.width : window.innerWidth;
    const phone = isMobile() && !isTablet();
    const width = Math.min(phone ? vw - 24 : Math.max(box.width, 300), vw - 16);
    const left = Math.max(8, Math.min(box.left, vw - 8 - width));
    const top = (viewport ? viewport.offsetTop : 0) + insetTop();
    const bottom = Math.min(viewport ? viewport.offsetTop + viewport.height : window.innerHeight, visibleBottom());
    const below = bottom - box.bottom - 8;
    const above = box.top - top - 8;
    const style = list.style;
    style.position = 'fixed';
    style.width = `${width}px`;
    style.left = `${left}px`;
    style.maxHeight = 'none';
    style.top = `${box.bottom + 4}px`;
    style.bottom = 'auto';
    const height = list.scrollHeight;
    if (below >= Math.min(260, height) || below >= above) {
      style.maxHeight = `${Math.max(below, 120)}px`;
      list.dataset.side = 'below';
    } else {
      // Anchored by its bottom, measured from the bottom of the fixed-position frame (the viewport
      // without its scroll bars), so rows that come and go leave it against the input.
      const frame = document.documentElement.clientHeight || window.innerHeight;
      style.top = 'auto';
      style.bottom = `${frame - box.top + 4}px`;
      style.maxHeight = `${Math.max(above, 120)}px`;
      list.dataset.side = 'above';
    }
  }

  // ---- Input events ----

  input.addEventListener('focus', () => {
    clearTimeout(blurTimer);
    prepareTags(tags());
    refresh();
  });
  input.addEventListener('blur', () => {
    clearTimeout(blurTimer);
    blurTimer = setTimeout(() => {
      if (document.activeElement !== input) close();
    }, BLUR_CLOSE_MS);
  });
  input.addEventListener('input', () => {
    const value = input.value;
    const last = value.lastIndexOf(',');
    if (last >= 0) {
      const pieces = value.slice(0, last).split(',');
      const rest = value.slice(last + 1);
      input.value = rest;
      (async () => {
        const unknown = [];
        for (const piece of pieces) if (!(await commitText(piece)) && piece.trim()) unknown.push(piece.trim());
        // Pieces that could not be added stay typed, in front of the rest.
        input.value = [...unknown, rest].join(', ');
        refresh();
      })();
      return;
    }
    refresh();
  });
  input.addEventListener('keydown', (e) => {
    const typed = input.value.trim() !== '';
    if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && list && rows.length) {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      setActive((active + step + rows.length) % rows.length, true);
    } else if (e.key === 'Enter' && !e.metaKey && !e.ctrlKey && typed) {
      e.preventDefault();
      e.stopPropagation();
      if (list && active >= 0 && rows[active]) choose(rows[active]);
      else commitText(input.value);
    } else if (e.key === 'Tab' && !e.shiftKey && list && active >= 0 && rows[active] && typed) {
      e.preventDefault();
      choose(rows[active]);
    } else if (e.key === 'Escape' && list) {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'Backspace' && input.value === '' && !readOnly && chips.length) {
      removeAt(chips.length - 1);
    }
  });

  function setReadOnly(on) {
    readOnly = Boolean(on);
    input.hidden = readOnly;
    el.classList.toggle('readonly', readOnly);
    if (readOnly) close();
    drawChips();
  }

  drawChips();
  return {
    el,
    input,
    items: () => chips.map(copyChip),
    set(next) {
      chips = (next || []).map(copyChip);
      input.value = '';
      close();
      drawChips();
    },
    setReadOnly,
    commit: () => commitText(input.value),
    isOpen: () => Boolean(list),
    focus: () => input.focus(),
  };
}
