// The window of what changed since the earlier version, shown once after an update. Its texts are
// kept here in the three languages (they describe one release and leave with it).
//
// Exports:
//   showWhatsNewIfDue(attempt)   checks, and shows the window when due; while a dialog or the
//                                settings window is open, or the notebooks are not loaded, it tries
//                                again after 1500 ms, at most 20 attempts in all
//   markNewVault()               this start made the vault with the sample notes: a fresh start
//   compareVersions(a, b)        1, -1 or 0; a missing pre-release part ranks above any present one
//   WHATS_NEW_VERSION            the version the window is about: the program's own
//   RETRY_MS, MAX_ATTEMPTS
import { uiState } from '../core/appContext.js';
import { APP_VERSION } from '../core/appLogo.js';
import { currentLang } from '../core/i18n.js';
import { h, openModal, store } from '../core/uiHelpers.js';

export const WHATS_NEW_VERSION = APP_VERSION.replace(/^v/, '');
export const RETRY_MS = 1500;
export const MAX_ATTEMPTS = 20;
const SEEN_KEY = 'orvik.whatsNewSeen';
const LIST_KEY = 'orvik.whatsNewSummary307';

const TEXTS = {
  en: {
    title: 'What’s new since 3.0.7',
    button: 'Got it',
    items: [
      'Undo and redo actions on notes; helpful tips for buttons.',
      'Merge multiple notes into one, including all tags and attachments.',
      'Encrypted notebooks with their own passwords.',
      'Keep selected notebooks in full even in Titles only mode.',
      'Search right in the smartphone\'s header and jump quickly to the matching passage.',
      'Improved copying and pasting of images on Android.',
    ],
  },
  ro: {
    title: 'Ce e nou după 3.0.7',
    button: 'Am înțeles',
    items: [
      'Anulare și refacere pentru acțiunile asupra notelor; indicii utile pentru butoane.',
      'Combinarea mai multor note într-una, cu toate etichetele și atașamentele.',
      'Carnete criptate, fiecare cu parola lui.',
      'Carnetele alese rămân complete chiar și în modul Doar titluri.',
      'Căutare direct în antetul telefonului și salt rapid la pasajul găsit.',
      'Copierea și lipirea imaginilor pe Android funcționează mai bine.',
    ],
  },
  ru: {
    title: 'Что нового после 3.0.7',
    button: 'Понятно',
    items: [
      'Отмена и повтор действий с заметками; полезные подсказки к кнопкам.',
      'Объединение нескольких заметок в одну со всеми метками и вложениями.',
      'Зашифрованные блокноты со своими паролями.',
      'Выбранные блокноты хранятся полностью даже в режиме «Только заголовки».',
      'Поиск прямо в заголовке смартфона и быстрый переход к найденному месту.',
      'Улучшено копирование и вставка изображений на Android.',
    ],
  },
};

function versionParts(text) {
  const value = String(text ?? '');
  const dash = value.indexOf('-');
  const numbers = (dash >= 0 ? value.slice(0, dash) : value).split('.').map((part) => {
    const n = Number.parseInt(part, 10);
    return Number.isFinite(n) ? n : 0;
  });
  let pre = Infinity;
  if (dash >= 0) {
    const digits = value.slice(dash + 1).replace(/\D/g, '');
    pre = digits ? Number(digits) : 0;
  }
  return { numbers, pre };
}

export function compareVersions(a, b) {
  const x = versionParts(a);
  const y = versionParts(b);
  const length = Math.max(x.numbers.length, y.numbers.length);
  for (let i = 0; i < length; i++) {
    const p = x.numbers[i] ?? 0;
    const q = y.numbers[i] ?? 0;
    if (p !== q) return p > q ? 1 : -1;
  }
  if (x.pre === y.pre) return 0;
  return x.pre > y.pre ? 1 : -1;
}

let open = null;

function showWindow() {
  if (open) return;
  const texts = TEXTS[currentLang] || TEXTS.en;
  const before = document.activeElement;
  let dialog = null;
  const close = () => {
    if (!dialog) return;
    dialog.close();
    dialog = null;
    open = null;
    if (before && typeof before.focus === 'function' && before.isConnected) before.focus();
  };
  const button = h('button', { type: 'button', class: 'btn', onclick: close }, texts.button);
  dialog = openModal({
    title: texts.title,
    body: [h('ol', { class: 'whats-new-list' }, ...texts.items.map((item) => h('li', null, item)))],
    actions: [button],
    cancel: close,
  });
  dialog.modal.classList.add('whats-new');
  open = dialog;
  button.focus();
}

// A vault made and filled with the sample notes in this start belongs to a new user: its notebooks
// hold notes, yet nothing is new to someone who never had an earlier version.
let newVault = false;
export function markNewVault() {
  newVault = true;
}

const busyPage = () => Boolean(document.querySelector('.modal-overlay')) || !uiState.metaLoaded;

export function showWhatsNewIfDue(attempt = 0) {
  const seen = store.get(SEEN_KEY);
  const listed = store.get(LIST_KEY) === '1';
  if (seen && compareVersions(seen, WHATS_NEW_VERSION) >= 0 && listed) return;
  if (busyPage() && attempt < MAX_ATTEMPTS) {
    setTimeout(() => showWhatsNewIfDue(attempt + 1), RETRY_MS);
    return;
  }
  if (!seen || compareVersions(seen, WHATS_NEW_VERSION) < 0) store.set(SEEN_KEY, WHATS_NEW_VERSION);
  store.set(LIST_KEY, '1');
  const freshStart = !seen && (newVault || !(uiState.notebooks || []).some((nb) => Number(nb && nb.count) > 0));
  if (!freshStart) showWindow();
}

