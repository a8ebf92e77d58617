// The Storage section of the settings window. For now it shows where the open vault lives; the
// choice of where notes go and the sync controls come with the section's own module.
//
// Exports:
//   storageSection()              -> the section element (what the settings window mounts)
//   leaveStorageSection(section)  stops what the section runs when the window leaves it
import { vaultGet } from '../core/api.js';
import { tr } from '../core/i18n.js';
import { h } from '../core/uiHelpers.js';

export function storageSection() {
  const path = h('span', { class: 'set-text set-vault' }, '…');
  vaultGet().then(
    (answer) => {
      path.textContent = answer && answer.path ? String(answer.path) : tr('no vault open');
    },
    () => {
      path.textContent = tr('unknown');
    },
  );
  return h('div', { class: 'settings-section storage-section' },
    h('div', { class: 'set-row' }, h('div', { class: 'set-label' }, tr('Vault')), h('div', { class: 'set-control' }, path)));
}

export function leaveStorageSection(section) {
  void section;
}
