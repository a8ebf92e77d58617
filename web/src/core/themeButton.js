// The theme cycle: "light", then "dark", then "kraft", then "light" again.
//
// Exports:
//   THEME_LABELS           {light: "Light", dark: "Dark", kraft: "Kraft"} (translation keys)
//   nextTheme()            the member after the current one (the current one is "kraft" by its
//                          setting, else the light or dark appearance in effect)
//   setAppTheme(theme)     stores the theme in the settings and relabels the theme button
//   relabelThemeButton()   the element with id `theme-btn`, when present, named after the current member
import { trKey, tr } from './i18n.js';
import { nextTheme, patch, themeMember } from './settings.js';

export { nextTheme };

export const THEME_LABELS = Object.freeze({ light: trKey('Light'), dark: trKey('Dark'), kraft: trKey('Kraft') });

export function relabelThemeButton() {
  const button = document.getElementById('theme-btn');
  if (button) button.textContent = tr(THEME_LABELS[themeMember()]);
}

export function setAppTheme(theme) {
  patch((s) => {
    s.theme = theme;
  });
  relabelThemeButton();
}
