// Two actions of the native menu: show or hide the sidebar, and open another vault.
//
// Exports:
//   toggleSidebar()      narrow window: opens or closes the drawer (topic `sidebar`); otherwise the
//                        body class `sidebar-collapsed`, stored as "1" / "0" under
//                        `sidebar.collapsed`, then the topic `layout`
//   openAnotherVault()   the folder chooser, then sync off for the new vault, opening it, a toast
//                        with its note count, a full reindex, the metadata and an empty query
import { chooseFolder, syncConfigSet, vaultOpen } from '../core/api.js';
import { publish, reloadMeta } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { errText, fmtCount, isMobile, store, toast } from '../core/uiHelpers.js';
import { reindexWithStatus } from '../settings/indexStatus.js';

export function toggleSidebar() {
  const body = document.body;
  if (isMobile()) {
    publish('sidebar', !body.classList.contains('drawer-open'));
    return;
  }
  const collapsed = body.classList.toggle('sidebar-collapsed');
  store.set('sidebar.collapsed', collapsed ? '1' : '0');
  publish('layout');
}

export async function openAnotherVault() {
  let path;
  try {
    path = await chooseFolder(tr('Choose vault folder'));
  } catch (error) {
    toast(errText(error), 'err');
    return;
  }
  if (!path) return;
  try {
    // The vault about to be opened starts without the previous vault's sync settings.
    await syncConfigSet({ mode: 'local' }).catch(() => {});
    const opened = await vaultOpen(path);
    toast(tr('✓ {0} notes in {1}', fmtCount(Number(opened && opened.notes) || 0), path));
    await reindexWithStatus(true);
    await reloadMeta();
    publish('query', '');
  } catch (error) {
    toast(tr('Cannot open vault: {0}', errText(error)), 'err');
  }
}
