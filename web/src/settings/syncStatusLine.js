// Stand-in of the sync status-line renderer until the storage and sync panels exist: it writes the
// status's state into the element, or "Sync off" when there is no status.
//
// Exports:
//   syncStatusLine(element, status) -> the shown message's click action ("errors", "scan",
//                                      "storage", "history") or null (the click acts as Sync)
import { tr } from '../core/i18n.js';

export function syncStatusLine(element, status) {
  if (!element) return null;
  element.textContent = status ? String(status.state ?? '') : tr('Sync off');
  element.classList.remove('err');
  element.hidden = false;
  return null;
}
