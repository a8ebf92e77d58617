// Window dress of the desktop shells: the native window theme, drag regions in the header and the
// translucent ("glass") look. Drag regions and glass act only inside the program's shell on macOS
// and Windows (the GTK window keeps its own title bar); the native theme is told to every desktop
// shell, Linux included, so that its menu bar and dialogs follow the page. In a browser nothing
// happens.
//
// Exports:
//   chromePlatform()              "mac", "win" or null (no window chrome here)
//   setNativeTheme(theme)         "dark" | "light": the native window's theme; errors ignored
//   makeDragRegion(element)       marks the element and everything in it, except controls and
//                                 links and what lies inside them, as a drag region
//   installWindowChrome(header)   drag regions kept up to date (macOS) and the glass check
//
// The two shell calls here go to the shell's page bridge directly: they are window plumbing the
// preview back end has no part in.

export const DRAG_ATTR = 'data-vessa-drag-region';
const INTERACTIVE = 'button, input, select, textarea, a';

function shell() {
  return typeof window !== 'undefined' && window.__VESSA_INTERNALS__ ? window.__VESSA_INTERNALS__ : null;
}

export function chromePlatform() {
  if (!shell()) return null;
  const ua = navigator.userAgent || '';
  if (/iPhone|iPad|Android/.test(ua)) return null;
  if (/Mac OS X|Macintosh/.test(ua)) return 'mac';
  if (/Windows NT/.test(ua)) return 'win';
  return null;
}

function shellCall(name, args) {
  return new Promise((resolve) => resolve(shell().invoke(name, args)));
}

export function setNativeTheme(theme) {
  if (!shell() || /iPhone|iPad|Android/.test(navigator.userAgent || '')) return Promise.resolve();
  return shellCall('plugin:window|set_theme', { theme: theme === 'dark' ? 'dark' : 'light' }).then(
    () => {},
    () => {},
  );
}

function markOne(element) {
  if (element.closest(INTERACTIVE)) element.removeAttribute(DRAG_ATTR);
  else element.setAttribute(DRAG_ATTR, '');
}

export function makeDragRegion(element) {
  markOne(element);
  for (const inner of element.querySelectorAll('*')) markOne(inner);
}

export function installWindowChrome(header) {
  const platform = chromePlatform();
  if (!platform) return;
  if (platform === 'mac' && header) {
    makeDragRegion(header);
    // New header content is covered as soon as it arrives.
    new MutationObserver(() => makeDragRegion(header)).observe(header, { childList: true, subtree: true });
  }
  shellCall('glass_active', {}).then(
    (active) => {
      if (active === true) document.documentElement.setAttribute('data-glass', 'on');
    },
    () => {},
  );
}
