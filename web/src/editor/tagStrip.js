// The footer's tag strip on phones: the footer folds to one line that says how many tags the note
// has and names the first, so the text keeps the room of the small screen. A vertical swipe on the
// footer folds it (down) or unfolds it (up); a click on the line, or focus or typing in the tag
// field, unfolds it. The choice lasts in the page store; other layouts always show the whole footer.
//
// Exports:
//   installTagStrip({footer, tagsBox, tagField}) -> {refresh(), isFolded()}
//     footer     the pane's footer (the swipe area; gets class `np-footer-folded` while folded)
//     tagsBox    the footer's tag area, hidden while folded
//     tagField   the tag field (core/tagField.js) inside it
//   foldedLabel(names) -> the folded line's text for the note's tag names
//   SWIPE_MIN_PX, FOLD_MS
import { plural, tr } from '../core/i18n.js';
import { fmtCount, h, isMobile, onMobileChange, store } from '../core/uiHelpers.js';

export const SWIPE_MIN_PX = 40;
export const FOLD_MS = 180;
// Stored as "t4vlen.tagsFolded" (the store adds the prefix): "1" or "0".
const FOLDED_KEY = 'tagsFolded';

export function foldedLabel(names) {
  const list = (names || []).filter((name) => String(name || '') !== '');
  if (!list.length) return tr('▲ No tags');
  return tr('▲ {0} {1} · {2}', fmtCount(list.length), plural(list.length, 'tag', 'tags'), list[0]);
}

export function installTagStrip({ footer, tagsBox, tagField }) {
  let wanted = store.get(FOLDED_KEY) === '1';
  const line = h('button', { type: 'button', class: 'np-tags-line', title: tr('Show tags'), hidden: '' });
  footer.insertBefore(line, tagsBox);

  const isFolded = () => wanted && isMobile();
  const names = () => tagField.items().map((chip) => chip.name);

  function paint() {
    const folded = isFolded();
    footer.classList.toggle('np-footer-folded', folded);
    line.hidden = !folded;
    tagsBox.hidden = folded;
    if (folded) line.textContent = foldedLabel(names());
  }

  // The footer's height moves from the old to the new over FOLD_MS instead of jumping.
  let animation = null;
  function show() {
    const before = footer.getBoundingClientRect().height;
    animation?.cancel();
    paint();
    const after = footer.getBoundingClientRect().height;
    if (before > 0 && after > 0 && before !== after && typeof footer.animate === 'function') {
      animation = footer.animate([{ height: `${before}px`, overflow: 'hidden' }, { height: `${after}px`, overflow: 'hidden' }], { duration: FOLD_MS, easing: 'ease-out' });
    }
  }

  function setFolded(on) {
    if (on === wanted || !isMobile()) return;
    wanted = on;
    store.set(FOLDED_KEY, on ? '1' : '0');
    show();
  }

  line.addEventListener('click', () => setFolded(false));
  tagField.el.addEventListener('focusin', () => setFolded(false));
  tagField.el.addEventListener('input', () => setFolded(false));

  let start = null;
  footer.addEventListener('touchstart', (event) => {
    start = event.touches.length === 1 ? { x: event.touches[0].clientX, y: event.touches[0].clientY } : null;
  }, { passive: true });
  footer.addEventListener('touchend', (event) => {
    const touch = event.changedTouches[0];
    if (!start || !touch) return;
    const dx = touch.clientX - start.x;
    const dy = touch.clientY - start.y;
    start = null;
    if (Math.abs(dy) >= SWIPE_MIN_PX && Math.abs(dy) > Math.abs(dx)) setFolded(dy > 0);
  });
  footer.addEventListener('touchcancel', () => {
    start = null;
  });

  // The chips change when another note opens or a tag is added: the folded line follows them.
  new MutationObserver(() => {
    if (isFolded()) line.textContent = foldedLabel(names());
  }).observe(tagField.el, { childList: true, subtree: true });
  onMobileChange(() => paint());
  paint();

  return { refresh: paint, isFolded };
}
