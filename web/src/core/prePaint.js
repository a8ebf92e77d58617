// The pre-paint script: inlined into the head of index.html by web/build.mjs and admitted by its
// SHA-256 in the served policy. It runs before the stylesheets apply, so the first paint already
// has the user's theme, platform attributes and sizes. Any exception stops it silently: the page
// keeps the defaults of its markup (light theme, no data-os). A plain script, not a module; it
// reads web storage directly because no module has loaded yet.
(function () {
  try {
    var ls = window.localStorage;
    var stored = ls.getItem('t4vlen.settings');
    var s = stored == null ? {} : JSON.parse(stored);
    if (!s || typeof s !== 'object') s = {};
    var ua = navigator.userAgent || '';
    var ios = /iPhone|iPad|iPod/.test(ua) ||
      (/Macintosh/.test(ua) && (navigator.maxTouchPoints || 0) > 1) ||
      new URLSearchParams(location.search).has('ios');
    var theme = s.theme || ls.getItem('t4vlen.theme') || (ios ? 'system' : 'light');
    if (theme === 'system') {
      theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    }
    var root = document.documentElement;
    if (ios) {
      root.setAttribute('data-os', 'ios');
    } else if (/Mac OS X|Macintosh/.test(ua) && !/iPhone|iPad|Android/.test(ua)) {
      root.setAttribute('data-os', 'mac');
      root.setAttribute('data-mac-style', ls.getItem('orvik.macStyle') || 'glass');
    } else if (/Windows NT/.test(ua)) {
      root.setAttribute('data-os', 'win');
    }
    // "kraft" and every other light palette paint light first; the settings model applies them.
    root.setAttribute('data-theme', theme === 'dark' ? 'dark' : 'light');
    var style = root.style;
    if (s.uiSize != null) style.setProperty('--font-size-ui', s.uiSize + 'px');
    if (s.uiFont) style.setProperty('--font-ui', s.uiFont);
    if (s.accent) style.setProperty('--accent', s.accent);
    var ed = s.editor;
    if (ed && typeof ed === 'object') {
      if (ed.size != null) style.setProperty('--font-size-note', ed.size + 'px');
      if (ed.font) style.setProperty('--font-note', ed.font);
      if (ed.width != null) style.setProperty('--note-width', ed.width + 'px');
      root.setAttribute('data-note-override', ed.overrideNoteFormatting ? 'on' : 'off');
    }
    if (s.density) root.setAttribute('data-density', s.density);
  } catch (e) {
    // Keep the markup's defaults.
  }
})();
