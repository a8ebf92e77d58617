// The product logo: the name, the version and the mascot (a small owl keeping a card box).
//
// Exports:
//   APP_VERSION              "v3.1.19"
//   appLogo({big})           a new `div.logo` (with `big` for the setup screen's large variant):
//                            "ORVIK", a span " Archive", `sup.version` titled "App version", and the
//                            mascot `img.logo-mascot` with an empty alternative text
import { tr } from './i18n.js';

export const APP_VERSION = 'v3.1.19';

// Drawn for this program; a data address keeps it inside the page's image policy.
const MASCOT_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
  '<rect x="10" y="40" width="44" height="18" rx="3" fill="#c98a3c"/>' +
  '<rect x="10" y="40" width="44" height="5" fill="#a86d28"/>' +
  '<rect x="27" y="48" width="10" height="4" rx="1" fill="#7a4d18"/>' +
  '<ellipse cx="32" cy="27" rx="16" ry="17" fill="#6b5a8e"/>' +
  '<path d="M18 14l6 6M46 14l-6 6" stroke="#6b5a8e" stroke-width="5" stroke-linecap="round"/>' +
  '<ellipse cx="32" cy="33" rx="10" ry="9" fill="#d9cfea"/>' +
  '<circle cx="25" cy="24" r="6" fill="#fff"/><circle cx="39" cy="24" r="6" fill="#fff"/>' +
  '<circle cx="25" cy="24" r="3" fill="#1d1d1b"/><circle cx="39" cy="24" r="3" fill="#1d1d1b"/>' +
  '<path d="M30 29h4l-2 4z" fill="#e8a23a"/>' +
  '</svg>';

const MASCOT_URL = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(MASCOT_SVG)}`;

export function appLogo({ big = false } = {}) {
  const logo = document.createElement('div');
  logo.className = big ? 'logo big' : 'logo';
  const rest = document.createElement('span');
  rest.textContent = tr(' Archive');
  const version = document.createElement('sup');
  version.className = 'version';
  version.textContent = APP_VERSION;
  version.title = tr('App version');
  const mascot = document.createElement('img');
  mascot.className = 'logo-mascot';
  mascot.alt = '';
  mascot.src = MASCOT_URL;
  logo.append(tr('ORVIK'), rest, version, mascot);
  return logo;
}
