// The settings pages. They are not built yet: opening them does nothing, so the shortcut and the
// menu item that ask for them stay harmless until the pages exist.
//
// Exports: showSettings(section = "appearance").

export function showSettings(section = 'appearance') {
  void section;
}
