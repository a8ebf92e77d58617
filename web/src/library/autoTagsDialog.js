// Tags from the text: not built yet in this branch; the menu item says so.
//
// Exports: openAutoTagsDialog()
import { tr } from '../core/i18n.js';
import { toast } from '../core/uiHelpers.js';

export async function openAutoTagsDialog() {
  toast(tr('Not available yet'), 'err');
}
