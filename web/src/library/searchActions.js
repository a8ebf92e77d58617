// The library's actions on saved searches: rename and delete, then the lists reload; a list that
// showed the search follows it.
//
// Exports: renameSearch(search), deleteSearch(search)
import { searchDelete, searchSave } from '../core/api.js';
import { reloadMeta } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { askText, confirmDialog, errText, toast } from '../core/uiHelpers.js';

function fail(e) {
  toast(errText(e), 'err');
}

export async function renameSearch(search) {
  const name = await askText(tr('Rename saved search'), search.name, tr('Name'));
  if (!name || name === search.name) return;
  try {
    await searchSave({ ...search, name });
    await reloadMeta();
    toast(tr('✓ Renamed'));
  } catch (e) {
    fail(e);
  }
}

export async function deleteSearch(search) {
  const ok = await confirmDialog(tr('Delete saved search'), [
    tr('"{0}" is removed from the sidebar.', search.name),
    tr('The notes it finds are not touched.'),
  ], tr('Delete'));
  if (!ok) return;
  try {
    await searchDelete(search.id);
    await reloadMeta();
    toast(tr('✓ Deleted'));
  } catch (e) {
    fail(e);
  }
}
