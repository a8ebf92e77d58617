// The pre-paint script (web/src/core/prePaint.js) on a fresh window per case: what the root element
// carries before the first paint for stored settings, user agents and the system's colour scheme.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LINUX_UA, MAC_UA, openWindow, sourceText } from './support/dom.mjs';

const PRE_PAINT = sourceText('core/prePaint.js');
const IPHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15';
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36';

function rootState(document) {
  const root = document.documentElement;
  const attrs = {};
  for (const name of ['data-theme', 'data-os', 'data-mac-style', 'data-note-override', 'data-density']) {
    if (root.hasAttribute(name)) attrs[name] = root.getAttribute(name);
  }
  const vars = {};
  for (let i = 0; i < root.style.length; i++) vars[root.style[i]] = root.style.getPropertyValue(root.style[i]);
  return { attrs, vars };
}

const settings = (object) => ({ 't4vlen.settings': JSON.stringify(object) });

const cases = [
  {
    name: 'nothing stored on Linux: light, no platform',
    want: { attrs: { 'data-theme': 'light' }, vars: {} },
  },
  {
    name: 'stored dark theme and accent',
    localStorage: settings({ theme: 'dark', accent: '#d0453a' }),
    want: { attrs: { 'data-theme': 'dark' }, vars: { '--accent': '#d0453a' } },
  },
  {
    name: 'the older theme key alone paints dark',
    localStorage: { 't4vlen.theme': 'dark' },
    want: { attrs: { 'data-theme': 'dark' }, vars: {} },
  },
  {
    name: 'the settings theme wins over the older key',
    localStorage: { ...settings({ theme: 'light' }), 't4vlen.theme': 'dark' },
    want: { attrs: { 'data-theme': 'light' }, vars: {} },
  },
  {
    name: 'kraft paints light first',
    localStorage: settings({ theme: 'kraft' }),
    want: { attrs: { 'data-theme': 'light' }, vars: {} },
  },
  {
    name: 'system follows the colour scheme',
    localStorage: settings({ theme: 'system' }),
    colorScheme: 'dark',
    want: { attrs: { 'data-theme': 'dark' }, vars: {} },
  },
  {
    name: 'no theme on Linux is light even when the system is dark',
    colorScheme: 'dark',
    want: { attrs: { 'data-theme': 'light' }, vars: {} },
  },
  {
    name: 'no theme on iOS follows the system',
    userAgent: IPHONE_UA,
    colorScheme: 'dark',
    want: { attrs: { 'data-theme': 'dark', 'data-os': 'ios' }, vars: {} },
  },
  {
    name: 'a Mac with touch points is an iPad',
    userAgent: MAC_UA,
    maxTouchPoints: 5,
    want: { attrs: { 'data-theme': 'light', 'data-os': 'ios' }, vars: {} },
  },
  {
    name: 'the ios address parameter',
    url: 'http://localhost/index.html?ios',
    want: { attrs: { 'data-theme': 'light', 'data-os': 'ios' }, vars: {} },
  },
  {
    name: 'a Mac gets the glass look by default',
    userAgent: MAC_UA,
    want: { attrs: { 'data-theme': 'light', 'data-os': 'mac', 'data-mac-style': 'glass' }, vars: {} },
  },
  {
    name: 'a Mac with a stored look',
    userAgent: MAC_UA,
    localStorage: { 'orvik.macStyle': 'notes' },
    want: { attrs: { 'data-theme': 'light', 'data-os': 'mac', 'data-mac-style': 'notes' }, vars: {} },
  },
  {
    name: 'Windows',
    userAgent: WINDOWS_UA,
    want: { attrs: { 'data-theme': 'light', 'data-os': 'win' }, vars: {} },
  },
  {
    name: 'Android is no platform of its own',
    userAgent: ANDROID_UA,
    want: { attrs: { 'data-theme': 'light' }, vars: {} },
  },
  {
    name: 'sizes, fonts, editor and density',
    localStorage: settings({
      uiSize: 14, uiFont: 'Inter', density: 'compact',
      editor: { size: 17, font: 'Georgia', width: 720, overrideNoteFormatting: true },
    }),
    want: {
      attrs: { 'data-theme': 'light', 'data-note-override': 'on', 'data-density': 'compact' },
      vars: {
        '--font-size-ui': '14px', '--font-ui': 'Inter', '--font-size-note': '17px', '--font-note': 'Georgia',
        '--note-width': '720px',
      },
    },
  },
  {
    name: 'an editor object without the override flag turns it off',
    localStorage: settings({ editor: {} }),
    want: { attrs: { 'data-theme': 'light', 'data-note-override': 'off' }, vars: {} },
  },
  {
    name: 'settings that are not JSON leave the markup as it is',
    userAgent: MAC_UA,
    localStorage: { 't4vlen.settings': '{not json', 't4vlen.theme': 'dark' },
    want: { attrs: { 'data-theme': 'light' }, vars: {} },
  },
];

test('pre-paint script', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const env = await openWindow(t, {
        userAgent: c.userAgent ?? LINUX_UA,
        maxTouchPoints: c.maxTouchPoints ?? 0,
        url: c.url,
        localStorage: c.localStorage ?? {},
        colorScheme: c.colorScheme ?? 'light',
      });
      env.runScript(PRE_PAINT);
      assert.deepEqual(rootState(env.document), c.want);
    });
  }
});

test('pre-paint script: failing web storage stops it silently', async (t) => {
  const env = await openWindow(t, { userAgent: MAC_UA });
  Object.defineProperty(env.window, 'localStorage', { get() { throw new Error('storage is off'); } });
  env.runScript(PRE_PAINT);
  assert.deepEqual(rootState(env.document), { attrs: { 'data-theme': 'light' }, vars: {} });
});
