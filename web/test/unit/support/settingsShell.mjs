// A settings page's window with the fake shell of fakeShell.mjs installed, and helpers to answer the
// page's dialogs.
//
//   const s = await settingsPage(t, answers, options)   a jsdom window with the shell installed
//     answers: as for installShell in fakeShell.mjs; options: the options of openWindow.
//   s.shell                           the shell installShell gives
//   s.dialog()                        the topmost dialog: {title, lines, buttons} or null
//   s.press(label)                    waits for a dialog button with that text and presses it
//   s.toastText()                     the toast line's text, or null
import { openWindow, until } from './dom.mjs';
import { installShell } from './fakeShell.mjs';

export async function settingsPage(t, answers, options = {}) {
  const env = await openWindow(t, options);
  const shell = installShell(t, env, answers);
  const { document } = env;
  const dialog = () => {
    const overlays = document.querySelectorAll('.modal-overlay');
    const top = overlays[overlays.length - 1];
    if (!top) return null;
    return {
      title: top.querySelector('.modal-title')?.textContent ?? '',
      lines: [...top.querySelectorAll('.modal-text')].map((l) => l.textContent),
      buttons: [...top.querySelectorAll('.modal-actions button')].map((b) => ({ label: b.textContent, enabled: !b.disabled })),
      element: top,
    };
  };
  const press = async (label) => {
    const button = await until(() => {
      const top = dialog();
      return top && [...top.element.querySelectorAll('.modal-actions button')].find((b) => b.textContent === label);
    }, `the dialog button "${label}"`);
    button.click();
  };
  const toastText = () => document.getElementById('toast')?.textContent ?? null;
  return { env, shell, document, dialog, press, toastText };
}
