// The window after a first run: the vault is ready; it offers the ENEX import and, where capture
// answers, turning on the capture shortcuts.
//
// Exports:
//   showWelcomeWindow({importEnex})   -> promise settled when the window is closed (and the
//                                     shortcuts, when asked for, are stored). importEnex() runs the
//                                     ENEX import flow (the boot passes the editor's own, which
//                                     reloads the notebooks and tags and refreshes the list after)
//   shortcutLabel(text, apple)        a shortcut as the window shows it: the symbol form on Apple
//                                     systems ("Ctrl+Cmd+C" → "⌃⌘C"), elsewhere the words joined
//                                     by "+" with Cmd / Command named "Super", the key the shell
//                                     registers for it
import { captureConfigSet, captureStatus } from '../core/api.js';
import { isApple, tr } from '../core/i18n.js';
import { errText, h, openModal, toast } from '../core/uiHelpers.js';

const SYMBOLS = { ctrl: '⌃', control: '⌃', cmd: '⌘', command: '⌘', alt: '⌥', option: '⌥', shift: '⇧' };
const WORDS = { cmd: 'Super', command: 'Super' };

export function shortcutLabel(text, apple = isApple) {
  const words = String(text ?? '').split('+');
  if (apple) return words.map((w) => SYMBOLS[w.toLowerCase()] ?? w).join('');
  return words.map((w) => WORDS[w.toLowerCase()] ?? w).join('+');
}

export async function showWelcomeWindow({ importEnex } = {}) {
  const capture = await captureStatus(false).catch(() => null);
  const hotkey = capture && capture.defaultHotkey;
  const areaHotkey = capture && capture.defaultAreaHotkey;
  const offerCapture = Boolean(hotkey && areaHotkey);
  const checkbox = h('input', { type: 'checkbox', class: 'welcome-capture' });
  let choice = null;
  await new Promise((resolve) => {
    let dialog = null;
    const close = (picked) => {
      if (!dialog) return;
      choice = picked;
      dialog.close();
      dialog = null;
      resolve();
    };
    const importButton = h('button', { type: 'button', class: 'btn', onclick: () => close('import') }, tr('Import ENEX files…'));
    const emptyButton = h('button', { type: 'button', class: 'btn secondary', onclick: () => close('empty') }, tr('Start with an empty vault'));
    const body = [h('div', { class: 'modal-text' }, tr('Coming from Evernote: in Evernote select a notebook, File → Export Notebook, format ENEX. Each .enex file becomes a notebook here with its tags, dates and attachments.'))];
    body.push(h('div', { class: 'modal-text' }, importButton));
    if (offerCapture) {
      body.push(h('label', { class: 'modal-text welcome-capture-line' }, checkbox,
        tr(' Turn on the capture shortcuts: {0} saves the selection or page from any app, {1} saves a screenshot. Pick your own keys any time in Settings → Clipper.',
          shortcutLabel(hotkey), shortcutLabel(areaHotkey)), isApple ? tr(' macOS will ask for Accessibility and Screen Recording.') : ''));
    }
    dialog = openModal({ title: tr('Your vault is ready'), body, actions: [emptyButton], cancel: () => close(null) });
    dialog.modal.classList.add('welcome');
    importButton.focus();
  });
  if (offerCapture && checkbox.checked && choice) {
    try {
      await captureConfigSet({ hotkey, areaHotkey });
      toast(tr('✓ Capture on {0}, screenshot on {1}. Permissions: Settings → Clipper', shortcutLabel(hotkey), shortcutLabel(areaHotkey)));
    } catch (error) {
      toast(errText(error), 'err');
    }
  }
  if (choice === 'import' && importEnex) await importEnex();
}
