// Favorites: adding, removing and reordering, and the menu items that offer them for one notebook,
// tag, saved search or note and for several selected notes. The sidebar, the note list's menus and
// the note pane share them. Each operation runs its command and then reloads the shared lists; a
// failure shows its text and leaves the lists as they were.
//
// Exports:
//   addFavorite(kind, ref), removeFavorite(id), reorderFavorite(id, position)
//   favoriteItem(kind, ref)      "Remove from Favorites" when one exists, else "Add to Favorites"
//   notesFavoriteItem(ids)       the one-note item, or "Add {0} notes to Favorites"
import { favoriteAdd, favoriteRemove, favoritesReorder } from '../core/api.js';
import { favoriteFor, reloadMeta, uiState } from '../core/appContext.js';
import { tr } from '../core/i18n.js';
import { errText, fmtCount, toast } from '../core/uiHelpers.js';
import { reorderedIds } from './sidebarRows.js';

async function run(work) {
  try {
    await work();
    await reloadMeta();
    return true;
  } catch (e) {
    toast(errText(e), 'err');
    return false;
  }
}

export const addFavorite = (kind, ref) => run(() => favoriteAdd(kind, ref));

export const removeFavorite = (id) => run(() => favoriteRemove(id));

export async function reorderFavorite(id, position) {
  const next = reorderedIds(uiState.favorites.map((f) => f.id), id, position);
  if (!next) return false;
  return run(() => favoritesReorder(next));
}

export function favoriteItem(kind, ref) {
  const fav = favoriteFor(kind, ref);
  return fav
    ? { label: tr('Remove from Favorites'), run: () => removeFavorite(fav.id) }
    : { label: tr('Add to Favorites'), run: () => addFavorite(kind, ref) };
}

export function notesFavoriteItem(ids) {
  const list = Array.isArray(ids) ? ids : [];
  if (list.length === 1) return favoriteItem('note', list[0]);
  const missing = list.filter((id) => !favoriteFor('note', id));
  return {
    label: tr('Add {0} notes to Favorites', fmtCount(list.length)),
    disabled: !missing.length,
    hint: missing.length ? null : tr('All of them are in Favorites already'),
    run: () => run(async () => {
      for (const id of missing) await favoriteAdd('note', id);
    }),
  };
}
