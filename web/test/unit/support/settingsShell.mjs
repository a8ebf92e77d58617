// A fake shell for the settings pages' unit tests, installed as the page's bridge, with helpers to
// answer the page's dialogs.
//
//   const s = await settingsPage(t, answers, options)   a jsdom window with the shell installed
//     answers: command -> value, function (args) -> value or promise, or an Error to fail with its
//     message; a command without an answer fails as the shell does ("Command <name> not found").
//     options: the options of openWindow.
//   s.shell.calls / count(cmd) / argsOf(cmd) / emit(event, payload) / listening(event)
//   s.dialog()                        the topmost dialog: {title, lines, buttons} or null
//   s.press(label)                    waits for a dialog button with that text and presses it
//   s.toastText()                     the toast line's text, or null
import { openWindow, until } from './dom.mjs';

export function settingsShell(answers) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    argsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
      try {
        const answer = typeof answers[cmd] === 'function' ? answers[cmd](args) : answers[cmd];
        if (answer instanceof Error) return Promise.reject(answer.message);
        return Promise.resolve(answer).then((value) => {
          if (value instanceof Error) throw value.message;
          return value === undefined ? null : value;
        });
      } catch (error) {
        return Promise.reject(error instanceof Error ? error.message : error);
      }
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) || [])]) callback({ payload });
    },
    listening: (event) => (listeners.get(event) || new Set()).size,
  };
}

export async function settingsPage(t, answers, options = {}) {
  const env = await openWindow(t, options);
  const shell = settingsShell(answers);
  env.window.__VESSA_INTERNALS__ = shell;
  globalThis.__VESSA_INTERNALS__ = shell;
  t.after(() => delete globalThis.__VESSA_INTERNALS__);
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
