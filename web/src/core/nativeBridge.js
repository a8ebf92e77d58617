// The bridge to phone hosts (haptics, native theme, share sheet, brightness, printing). It is
// switched off in this desktop program: every operation does nothing or answers the fallback that
// tells the caller to use its own way.
//
// Exports: nativeBridgeEnabled, haptic(kind), nativeTheme(dark), shareSheet(data),
// screenBrightness(value), printHtml(html, title), initNative().

export const nativeBridgeEnabled = false;

export function haptic(kind = 'light') {
  void kind;
}

export function nativeTheme(dark) {
  void dark;
}

export async function shareSheet(data) {
  void data;
  return false;
}

export async function screenBrightness(value) {
  void value;
  return null;
}

export async function printHtml(html, title) {
  void html;
  void title;
  return false;
}

export function initNative() {}
