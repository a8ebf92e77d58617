// The row kinds of the settings window: a labelled row with its hint, a group heading, and the
// controls that edit one setting of the page's settings object (select, number, colour, checkbox,
// font picker), plus the window-geometry row that lives in the back end's settings file.
//
// Exports:
//   row(label, control, hint)   a ".set-row" with the label, the control(s) and an optional hint
//   groupTitle(text)            a ".set-group" heading
//   readSetting(path), writeSetting(path, value)   a setting by its dotted path ("editor.size")
//   selectControl(path, options)            options: [[value, label], ...]; labels shown as given
//   numberControl(path, {min, max, step, unit, scale})   scale: stored value = shown value / scale
//   colourControl(path)
//   checkboxControl(path)
//   fontControl(path)
//   windowStateRow()            "Remember window size and position"
//   FONT_CHOICES                the font picker's fixed choices, [value, label]
//
// Labels, hints and option labels are translated by the caller; values the user typed or chose are
// checked here, so an out-of-range number or a malformed colour never reaches the settings.
import { windowStateGet, windowStateSet } from '../core/api.js';
import { tr, trKey } from '../core/i18n.js';
import { patch, settings } from '../core/settings.js';
import { errText, h, toast } from '../core/uiHelpers.js';

export const FONT_CHOICES = Object.freeze([
  ['', trKey('System (San Francisco)')],
  ['-apple-system, system-ui, sans-serif', trKey('System sans')],
  ['Helvetica, Arial, sans-serif', 'Helvetica'],
  ['Georgia, serif', 'Georgia'],
  ['"Times New Roman", serif', 'Times New Roman'],
  ['Menlo, Consolas, monospace', 'Menlo'],
  ['"SF Mono", Menlo, monospace', 'SF Mono'],
  ['"Courier New", monospace', 'Courier New'],
  ['Verdana, sans-serif', 'Verdana'],
  ['Tahoma, sans-serif', 'Tahoma'],
]);

const HEX_COLOUR = /^#[0-9a-f]{6}$/i;

export function readSetting(path) {
  let value = settings;
  for (const part of path.split('.')) value = value == null ? undefined : value[part];
  return value;
}

export function writeSetting(path, value) {
  const parts = path.split('.');
  patch((s) => {
    let target = s;
    for (const part of parts.slice(0, -1)) {
      if (target[part] === null || typeof target[part] !== 'object') target[part] = {};
      target = target[part];
    }
    target[parts[parts.length - 1]] = value;
  });
}

export function row(label, control, hint) {
  const controls = [].concat(control).filter(Boolean);
  return h('div', { class: 'set-row' },
    h('div', { class: 'set-label' }, label),
    h('div', { class: 'set-control' }, ...controls),
    hint ? h('div', { class: 'set-hint' }, hint) : null);
}

export function groupTitle(text) {
  return h('div', { class: 'set-group' }, text);
}

function optionsOf(select, options, current) {
  select.replaceChildren(...options.map(([value, label]) => h('option', { value }, label)));
  select.value = current;
}

export function selectControl(path, options) {
  const select = h('select', { class: 'field set-select' });
  optionsOf(select, options, String(readSetting(path) ?? ''));
  select.addEventListener('change', () => writeSetting(path, select.value));
  return select;
}

export function numberControl(path, { min, max, step = 1, unit = '', scale = 1 }) {
  const shown = (value) => Math.round(Number(value) * scale * 1000) / 1000;
  const built = shown(readSetting(path));
  const field = h('input', { class: 'field set-number', type: 'number', min, max, step, value: String(built) });
  field.addEventListener('change', () => {
    const typed = field.value.trim() === '' ? NaN : Number(field.value);
    // An empty, non-numeric or zero entry is a slip, not a wish: the row's own value comes back.
    const value = Number.isFinite(typed) && typed !== 0 ? Math.min(max, Math.max(min, typed)) : built;
    field.value = String(value);
    writeSetting(path, scale === 1 ? value : value / scale);
  });
  return unit ? [field, h('span', { class: 'set-unit' }, unit)] : field;
}

export function colourControl(path) {
  const current = String(readSetting(path) ?? '#000000').toLowerCase();
  const picker = h('input', { class: 'set-colour', type: 'color', value: HEX_COLOUR.test(current) ? current : '#000000' });
  const text = h('input', { class: 'field set-hex', type: 'text', value: picker.value, spellcheck: false, maxLength: 7 });
  picker.addEventListener('input', () => {
    text.value = picker.value;
    writeSetting(path, picker.value);
  });
  text.addEventListener('change', () => {
    const typed = text.value.trim();
    if (!HEX_COLOUR.test(typed)) {
      text.value = picker.value;
      return;
    }
    picker.value = typed.toLowerCase();
    text.value = typed;
    writeSetting(path, typed);
  });
  return [picker, text];
}

export function checkboxControl(path) {
  const box = h('input', { class: 'set-check', type: 'checkbox' });
  box.checked = !!readSetting(path);
  box.addEventListener('change', () => writeSetting(path, box.checked));
  return box;
}

// The first family of a font list, without its quotes: the label of a value not among the choices.
function firstFamily(value) {
  return String(value).split(',')[0].trim().replace(/^["']|["']$/g, '');
}

function quotedFamily(family) {
  return /^[\w-]+$/.test(family) ? family : `"${family.replace(/"/g, '')}"`;
}

async function installedFamilies() {
  const query = typeof window !== 'undefined' ? window.queryLocalFonts : undefined;
  if (typeof query !== 'function') return null;
  const fonts = await query.call(window);
  return [...new Set(fonts.map((f) => f.family).filter(Boolean))];
}

export function fontControl(path) {
  const select = h('select', { class: 'field set-select set-font' });
  const choices = FONT_CHOICES.map(([value, label]) => [value, tr(label)]);
  const current = String(readSetting(path) ?? '');
  if (!choices.some(([value]) => value === current)) choices.push([current, firstFamily(current)]);
  optionsOf(select, choices, current);
  const choose = (value) => {
    if (![...select.options].some((o) => o.value === value)) select.append(h('option', { value }, firstFamily(value)));
    select.value = value;
    writeSetting(path, value);
  };
  select.addEventListener('change', () => writeSetting(path, select.value));

  const detect = h('button', {
    type: 'button',
    class: 'btn secondary set-detect',
    title: tr('Ask the system for installed fonts'),
    onclick: async () => {
      let families;
      try {
        families = await installedFamilies();
      } catch (error) {
        toast(errText(error), 'err');
        return;
      }
      if (!families) {
        toast(tr('This webview does not expose installed fonts; type a family name instead'), 'err');
        return;
      }
      const listed = new Set([...select.options].map((o) => firstFamily(o.value)));
      const added = families.filter((f) => !listed.has(f)).sort((a, b) => a.localeCompare(b));
      for (const family of added) select.append(h('option', { value: quotedFamily(family) }, family));
      toast(tr('✓ {0} families added', added.length));
    },
  }, tr('Detect installed'));

  const typed = h('input', { class: 'field set-family', type: 'text', placeholder: tr('or type a family name'), spellcheck: false });
  typed.addEventListener('change', () => {
    const family = typed.value.trim();
    if (family) choose(family);
  });
  return [select, detect, typed];
}

export function windowStateRow() {
  const box = h('input', { class: 'set-check', type: 'checkbox', checked: true, disabled: true });
  windowStateGet().then(
    (on) => {
      box.checked = !!on;
      box.disabled = false;
    },
    () => {
      box.disabled = false;
    },
  );
  box.addEventListener('change', async () => {
    const wanted = box.checked;
    try {
      box.checked = !!(await windowStateSet(wanted));
    } catch (error) {
      box.checked = !wanted;
      toast(errText(error), 'err');
    }
  });
  return row(tr('Remember window size and position'), box);
}
