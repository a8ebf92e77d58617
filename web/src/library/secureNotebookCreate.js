// Placeholder of the New encrypted notebook dialog: the encrypted-notebook support replaces this
// module, keeping the signature. Until then the choice says so.
//
// Exports: openNewEncryptedNotebook()
import { tr } from '../core/i18n.js';
import { toast } from '../core/uiHelpers.js';

export async function openNewEncryptedNotebook() {
  toast(tr('Encrypted notebooks are not available in this build'), 'err');
}
