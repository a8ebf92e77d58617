// Reading positions: where each note was scrolled to, kept in web storage under "orvik.noteScroll"
// as {id: {pos, dy, top, at}} (the document position at the top of the visible area, its distance
// from the top in pixels, the scroll offset, the time of recording). At most 500 notes are kept;
// the oldest by `at` go first.
//
// Exports:
//   SCROLL_KEY, MAX_POSITIONS
//   readPositions(), writePositions(map)       the stored object (trimmed to the newest 500 on write)
//   savePosition(id, entry | null)             stores one entry; null removes it
//   recordPosition(id, area, editor)           measures the area and stores (or removes) the entry
//   restorePosition(id, area, editor)          scrolls back at the next frame and 120, 400, 1000,
//                                              2000 ms later, until the user scrolls, touches,
//                                              clicks or presses a key
//   clearPositionOf(id)
export const SCROLL_KEY = 'orvik.noteScroll';
export const MAX_POSITIONS = 500;
const RESTORE_TIMES = [120, 400, 1000, 2000];
const QUIET_AFTER_RESTORE = 50;

let restoring = false;
let quietUntil = 0;

export function readPositions() {
  try {
    const value = JSON.parse(localStorage.getItem(SCROLL_KEY) || '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export function writePositions(map) {
  let entries = Object.entries(map);
  if (entries.length > MAX_POSITIONS) {
    entries = entries.sort((a, b) => (Number(b[1]?.at) || 0) - (Number(a[1]?.at) || 0)).slice(0, MAX_POSITIONS);
  }
  try {
    localStorage.setItem(SCROLL_KEY, JSON.stringify(Object.fromEntries(entries)));
  } catch {
    // A full storage loses reading positions, never the note.
  }
}

export function savePosition(id, entry) {
  const map = readPositions();
  if (entry) map[id] = entry;
  else delete map[id];
  writePositions(map);
}

export function clearPositionOf(id) {
  savePosition(id, null);
}

export function recordPosition(id, area, editor) {
  if (!id || restoring || Date.now() < quietUntil || !area || !area.isConnected || area.offsetParent === null && area.getClientRects().length === 0) return;
  const top = area.scrollTop;
  if (top <= 2) {
    savePosition(id, null);
    return;
  }
  let pos = null;
  let dy = 0;
  try {
    const box = area.getBoundingClientRect();
    const text = editor.view.dom.getBoundingClientRect();
    const x = Math.min(Math.max(text.left + 40, box.left + 1), box.right - 1);
    const found = editor.view.posAtCoords({ left: x, top: box.top + 8 });
    if (found) {
      pos = found.pos;
      dy = Math.round(editor.view.coordsAtPos(pos).top - box.top);
    }
  } catch {
    pos = null;
  }
  savePosition(id, { pos, dy, top, at: Date.now() });
}

function scrollTo(entry, area, editor) {
  try {
    if (entry.pos != null) {
      const size = editor.state.doc.content.size;
      const coords = editor.view.coordsAtPos(Math.min(Math.max(0, entry.pos), size));
      const box = area.getBoundingClientRect();
      area.scrollTop += coords.top - box.top - (Number(entry.dy) || 0);
      return;
    }
  } catch {
    // Fall back to the offset below.
  }
  area.scrollTop = Number(entry.top) || 0;
}

export function restorePosition(id, area, editor) {
  const entry = readPositions()[id];
  if (!entry) {
    area.scrollTop = 0;
    return;
  }
  let stopped = false;
  const stop = () => {
    stopped = true;
    for (const type of ['wheel', 'touchstart', 'mousedown', 'keydown']) area.removeEventListener(type, stop, true);
  };
  for (const type of ['wheel', 'touchstart', 'mousedown', 'keydown']) area.addEventListener(type, stop, true);
  const attempt = () => {
    if (stopped || editor.isDestroyed) return;
    restoring = true;
    scrollTo(entry, area, editor);
    restoring = false;
    quietUntil = Date.now() + QUIET_AFTER_RESTORE;
  };
  (typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn) => setTimeout(fn, 16))(attempt);
  for (const ms of RESTORE_TIMES) setTimeout(attempt, ms);
  setTimeout(stop, RESTORE_TIMES[RESTORE_TIMES.length - 1] + 1);
}
