// Find duplicate notes: not built yet in this branch; the menu item says so.
//
// Exports: openDuplicatesDialog()
import { tr } from '../core/i18n.js';
import { toast } from '../core/uiHelpers.js';

export async function openDuplicatesDialog() {
  toast(tr('Not available yet'), 'err');
}
