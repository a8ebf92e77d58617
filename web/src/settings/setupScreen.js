// The vault setup screen, in its least form until onboarding is built: the large logo, the boot's
// message as a "⚠ " line, and "Choose folder", which opens the chosen folder as the vault.
//
// Exports:
//   setupScreen(message)    replaces the page's #app with the screen; answers a promise that settles
//                           with {sampleNoteId} (null: no sample notes were made) once a vault opened.
//                           A failed open shows "⚠ " and the error and keeps the screen.
//   followSampleLanguage()  lets the vault's sample notes follow the interface language; there is
//                           no sample content yet, so it does nothing
import { chooseFolder, vaultOpen } from '../core/api.js';
import { appLogo } from '../core/appLogo.js';
import { tr } from '../core/i18n.js';
import { errText, h } from '../core/uiHelpers.js';

export function setupScreen(message) {
  const app = document.getElementById('app');
  return new Promise((resolve) => {
    const problem = h('div', { class: 'setup-msg', role: 'alert', hidden: !message }, message ? `⚠ ${message}` : '');
    const choose = h('button', { class: 'btn setup-choose', type: 'button' }, tr('Choose folder'));
    const showProblem = (text) => {
      problem.textContent = `⚠ ${text}`;
      problem.hidden = false;
    };
    choose.addEventListener('click', async () => {
      if (choose.disabled) return;
      choose.disabled = true;
      try {
        const path = await chooseFolder(tr('Choose vault folder'));
        if (!path) return;
        await vaultOpen(path);
        resolve({ sampleNoteId: null });
      } catch (error) {
        showProblem(errText(error));
      } finally {
        choose.disabled = false;
      }
    });
    const screen = h(
      'div',
      { class: 'setup' },
      appLogo({ big: true }),
      problem,
      h('div', { class: 'setup-actions' }, choose),
    );
    app.replaceChildren(screen);
  });
}

export async function followSampleLanguage() {}
