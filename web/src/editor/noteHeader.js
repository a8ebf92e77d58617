// The note pane's header and the rows under it: Back, Save, view-only, the notebook list, the title
// crumb, the dates, the page background, Remove from this device, Trash or Restore and More
// actions; then the title field, the source line and the banner; and the tag field of the footer.
//
// Exports:
//   createNoteHeader(pane) -> {el, below, tagField, fill(note), fillDates(note), fillTags(note),
//     setTitle(text), titleValue(), focusTitle(), setReadOnly(on, schemaBad), setBanner(kind),
//     showSaved(), refreshMeta(), refreshSettings(), moreActions()}
//   notebookGroups(notebooks, current)   the notebook list's groups: [{label, items: [{id, name}]}],
//                                        "Unknown notebook" first when current is not known
//   chipsFor(ids, shown)                 the tag chips for a note's tag ids (redirects, names)
//   PAPER_KEY
import { notePin, noteTrash, noteRestore, syncNoteRemove, tagSave } from '../core/api.js';
import { publish, reloadMeta, syncModeOf, uiState } from '../core/appContext.js';
import { showContextMenu, SEP } from '../core/contextMenu.js';
import { tr, trKey } from '../core/i18n.js';
import { effectiveTheme, settings } from '../core/settings.js';
import { createTagField } from '../core/tagField.js';
import { copyText, errText, fmtDate, fmtDateTime, h, isMobile, onMobileChange, store, toast } from '../core/uiHelpers.js';
import { isSecureNote } from '../core/blobContext.js';
import { lockAll, lockNotebook } from '../locks/secureSessions.js';
import { secureFeatureOffered } from '../locks/secureViews.js';
import { removeNoteEncryption } from '../locks/legacyDecrypt.js';
import { copySourceUrl } from '../links/linkNotes.js';
import { exportNote, printNote } from '../export/noteExport.js';
import { openAddress } from './noteSurroundings.js';
import { openVersionsDialog } from './versionsDialog.js';

export const PAPER_KEY = 'paper';

export function notebookGroups(notebooks, current) {
  const byStack = new Map();
  for (const nb of notebooks || []) {
    const stack = nb.stack || '';
    if (!byStack.has(stack)) byStack.set(stack, []);
    byStack.get(stack).push({ id: nb.id, name: nb.name });
  }
  const compare = (a, b) => String(a).localeCompare(String(b));
  const groups = [...byStack.entries()]
    .sort(([a], [b]) => (a === '' ? 1 : b === '' ? -1 : compare(a, b)))
    .map(([stack, items]) => ({ label: stack || tr('No stack'), items: items.sort((a, b) => compare(a.name, b.name)) }));
  if (current && !(notebooks || []).some((nb) => nb.id === current)) {
    groups.unshift({ label: null, items: [{ id: current, name: tr('Unknown notebook') }] });
  }
  return groups;
}

export function chipsFor(ids, shown = [], tags = uiState.tags, redirects = uiState.tagRedirects) {
  const chips = [];
  const seen = new Set();
  for (const raw of ids || []) {
    let id = raw;
    if (redirects && Object.prototype.hasOwnProperty.call(redirects, id)) id = redirects[id];
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const tag = (tags || []).find((t) => t.id === id) || shown.find((c) => c.id === id);
    chips.push({ id, name: tag ? tag.name : String(id).slice(0, 8) });
  }
  return chips;
}

const BANNERS = {
  schema: { text: trKey('⚠ This note contains content outside the editor schema. Opened read-only so nothing is lost.') },
  trash: { text: trKey('This note is in Trash. '), button: trKey('Restore') },
  secure: { text: trKey('Encrypted notebook. It locks after 5 minutes without activity. '), button: trKey('Lock now') },
  single: { text: trKey('Single notes are no longer encrypted. Remove the encryption, then move the note into a new encrypted notebook. '), button: trKey('Remove encryption'), second: trKey('Lock now') },
  locked: { text: trKey('Encrypted note. It locks after 5 minutes without activity. '), button: trKey('Lock now') },
};

export function createNoteHeader(pane) {
  const note = () => pane.state.note;
  const button = (label, cls, onclick, title) => h('button', { type: 'button', class: `btn secondary np-${cls}`, title: title ? tr(title) : null, onclick }, tr(label));

  const back = button(trKey('Back'), 'back', async () => {
    await pane.flush();
    publish('screen', 'list');
  });
  const save = button(trKey('Save'), 'save', () => pane.saveNow(), trKey('Save now; autosave runs as well'));
  const viewOnly = h('button', { type: 'button', class: 'btn secondary np-view-only', onclick: () => toggleViewOnly() }, tr('View only'));
  const notebookSelect = h('select', { class: 'np-notebook', 'aria-label': tr('Notebook') });
  const crumb = h('span', { class: 'np-crumb' });
  const dates = h('span', { class: 'np-dates' });
  const sourceShort = h('a', { class: 'np-source-short', href: '#', hidden: true });
  const paper = button(trKey('Light page'), 'paper', () => togglePaper(), trKey('Page background for notes with dark text colors'));
  const remove = button(trKey('Remove from this device'), 'remove', () => removeLocal(), trKey('Delete the local copy; the note stays on the server and in the list'));
  const trash = button(trKey('Trash'), 'trash', () => trashOrRestore());
  const more = button(trKey('More actions'), 'more', (event) => moreActions(event));
  back.hidden = !isMobile();
  onMobileChange((mobile) => {
    back.hidden = !mobile;
  });
  const el = h('div', { class: 'np-header' }, back, save, viewOnly, notebookSelect, h('span', { class: 'np-where' }, h('span', { class: 'np-sep' }, '›'), crumb), dates, sourceShort, paper, remove, trash, more);

  const title = h('input', { type: 'text', class: 'np-title', placeholder: tr('Title'), 'aria-label': tr('Title') });
  const sourceLine = h('a', { class: 'np-source', href: '#', hidden: true });
  const bannerText = h('span', { class: 'np-banner-text' });
  const bannerButtons = h('span', { class: 'np-banner-actions' });
  const banner = h('div', { class: 'np-banner', hidden: true }, bannerText, bannerButtons);
  const below = h('div', { class: 'np-below' }, title, sourceLine, banner);

  const tagLabel = h('span', { class: 'np-tags-label' });
  const tagField = createTagField({
    value: [],
    source: () => uiState.tags,
    onChange: (chips) => {
      const current = note();
      if (!current) return;
      current.tags = chips.map((c) => c.id).filter(Boolean);
      shownChips = chips;
      tagLabel.textContent = current.tags.length ? tr('Tags') : tr('No tags');
      pane.tagsChanged();
    },
    create: createTag,
  });
  tagField.el.prepend(tagLabel);
  let shownChips = [];

  title.addEventListener('input', () => {
    const current = note();
    if (!current) return;
    current.title = title.value;
    crumb.textContent = title.value || tr('Untitled');
    pane.scheduleSave();
  });
  title.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      pane.editor()?.commands.focus('start');
    }
  });
  notebookSelect.addEventListener('change', () => {
    const current = note();
    if (!current) return;
    current.notebook = notebookSelect.value;
    // A move is one deliberate choice, not typing: saved at once, so the list and the sidebar
    // follow it without the quiet time of an edit.
    pane.scheduleSave();
    pane.flush().catch(() => {});
  });
  for (const link of [sourceLine, sourceShort]) {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      const url = note()?.source?.url;
      if (url) openAddress(url);
    });
  }

  function fillNotebooks(current) {
    const secure = isSecureNote(current);
    const groups = secure
      ? [{ label: null, items: [{ id: current.notebook, name: (uiState.secure.find((nb) => nb.id === current.notebook) || {}).name || tr('Unknown notebook') }] }]
      : notebookGroups(uiState.notebooks, current.notebook);
    const options = [];
    for (const group of groups) {
      const rows = group.items.map((item) => h('option', { value: item.id }, item.name));
      options.push(group.label == null ? rows : h('optgroup', { label: group.label }, ...rows));
    }
    notebookSelect.replaceChildren(...options.flat());
    notebookSelect.value = current.notebook ?? '';
    notebookSelect.disabled = secure || pane.isReadOnly();
  }

  function fillTags(current) {
    const chips = chipsFor(current.tags, shownChips);
    const now = tagField.items().map((c) => `${c.id}\u0001${c.name}`).join('\u0002');
    if (chips.map((c) => `${c.id}\u0001${c.name}`).join('\u0002') !== now) tagField.set(chips);
    shownChips = chips;
    tagLabel.textContent = chips.length ? tr('Tags') : tr('No tags');
  }

  function fillDates(current) {
    const updated = Number(current.updated) || 0;
    // fmtDate gives today's time alone, in the interface language like every date of the page.
    dates.textContent = tr('Updated {0}', fmtDate(updated));
    dates.title = `${tr('Created {0}', fmtDateTime(current.created))}\n${tr('Updated {0}', fmtDateTime(updated))}`;
    const url = current.source && current.source.url;
    let host = '';
    try {
      host = url ? new URL(url).host || url : '';
    } catch {
      host = url || '';
    }
    sourceShort.hidden = !url;
    sourceShort.textContent = url ? tr('Source: {0}', host) : '';
    sourceLine.hidden = !url;
    sourceLine.textContent = url || '';
  }

  function fill(current) {
    title.value = current.title ?? '';
    crumb.textContent = current.title || tr('Untitled');
    fillNotebooks(current);
    fillTags(current);
    fillDates(current);
    trash.textContent = current.deletedAt ? tr('Restore') : tr('Trash');
    remove.hidden = syncModeOf(current.notebook) !== 'catalog';
    back.hidden = !isMobile();
    refreshSettings();
  }

  function setReadOnly(on, schemaBad) {
    title.readOnly = !!on;
    title.disabled = !!schemaBad;
    const current = note();
    notebookSelect.disabled = !!on || !!schemaBad || (current && isSecureNote(current));
    tagField.setReadOnly(!!on);
    viewOnly.classList.toggle('active', pane.state.viewOnly);
    viewOnly.title = pane.state.viewOnly ? tr('View only is on: tap to edit') : tr('View only: turn editing off');
  }

  function setBanner(kind) {
    const spec = kind && BANNERS[kind];
    banner.hidden = !spec;
    banner.dataset.kind = kind || '';
    if (!spec) return;
    bannerText.textContent = tr(spec.text);
    const actions = [spec.button, spec.second].filter(Boolean).map((label) => button(label, 'banner-btn', () => bannerAction(label)));
    bannerButtons.replaceChildren(...actions);
  }

  function bannerAction(label) {
    if (label === 'Restore') trashOrRestore();
    else if (label === 'Lock now') lockNow();
    else if (label === 'Remove encryption') removeEncryption();
  }

  async function lockNow() {
    // The keeper tells the user itself when the lock cannot go ahead.
    const current = note();
    if (isSecureNote(current) && current.notebook) await lockNotebook(current.notebook);
    else await lockAll();
  }

  async function removeEncryption() {
    const current = note();
    if (!current) return;
    if (await removeNoteEncryption(current.id, () => pane.flush())) pane.open(current.id);
  }

  async function toggleViewOnly() {
    const on = !pane.state.viewOnly;
    if (on) await pane.flush();
    pane.setViewOnly(on);
    toast(on ? tr('View only: editing is off') : tr('Editing is on'));
  }

  async function trashOrRestore() {
    const current = note();
    if (!current) return;
    if (pane.isFrozen()) {
      toast(pane.waitText());
      return;
    }
    try {
      if (current.deletedAt) {
        await pane.commands.noteRestore(current.id);
        toast(tr('✓ Restored'));
        publish('removed', current.id);
        pane.open(current.id);
      } else {
        await pane.flush();
        await pane.commands.noteTrash(current.id);
        toast(tr('✓ Moved to Trash'));
        pane.close();
        publish('removed', current.id);
        if (isMobile()) publish('screen', 'list');
      }
    } catch (error) {
      await pane.actionFailed(current.id, error);
    }
  }

  async function removeLocal() {
    const current = note();
    if (!current) return;
    try {
      await pane.flush();
      await pane.commands.syncNoteRemove(current.id);
      pane.close();
      publish('refresh');
      publish('screen', 'list');
      const managed = uiState.syncModes && (uiState.syncModes.osync || uiState.syncModes.mode === 'osync');
      toast(managed ? tr('✓ Removed from this device; the note stays on your other devices') : tr('✓ Removed from this device; the note stays on the server'));
    } catch (error) {
      toast(errText(error), 'err');
    }
  }

  function paperIsLight() {
    return store.get(PAPER_KEY) === 'light';
  }

  function refreshSettings() {
    const light = paperIsLight();
    const area = pane.scrollArea;
    area.classList.toggle('paper-light', light);
    if (light) {
      const colours = settings.paper?.light || {};
      area.style.setProperty('--paper-bg', colours.bg || '#ffffff');
      area.style.setProperty('--paper-text', colours.text || '#000000');
      area.style.background = colours.bg || '#ffffff';
    } else {
      area.style.removeProperty('--paper-bg');
      area.style.removeProperty('--paper-text');
      area.style.background = '';
    }
    paper.textContent = light ? tr('Dark page') : tr('Light page');
  }

  function togglePaper() {
    store.set(PAPER_KEY, paperIsLight() ? 'dark' : 'light');
    refreshSettings();
  }

  async function createTag(name) {
    const now = Date.now();
    try {
      const saved = await tagSave({ id: '', name, parent: null, synonyms: [], created: now, updated: now });
      const tag = { ...saved, count: 0 };
      uiState.tags = [...uiState.tags, tag];
      reloadMeta().catch(() => {});
      return { id: tag.id, name: tag.name };
    } catch (error) {
      toast(`${tr('Tag not created: ')}${errText(error)}`, 'err');
      throw error;
    }
  }

  function guarded(run) {
    if (pane.isFrozen()) return { disabled: true, hint: pane.waitText() };
    if (pane.isReadOnly()) return { disabled: true, hint: tr('This note is read only') };
    return { run };
  }

  async function moveTo(nb) {
    const current = note();
    if (!current) return;
    current.notebook = nb.id;
    fillNotebooks(current);
    pane.scheduleSave();
    pane.flush().catch(() => {});
    toast(tr('✓ Moved to {0}', nb.name));
  }

  async function pin() {
    const current = note();
    if (!current) return;
    try {
      await pane.flush();
      const on = !current.pinned;
      await pane.commands.notePin(current.id, on);
      current.pinned = on;
      toast(on ? tr('✓ Pinned to the top') : tr('✓ Unpinned'));
      publish('refresh');
    } catch (error) {
      await pane.actionFailed(current.id, error);
    }
  }

  async function showVersions(current) {
    await pane.flush();
    openVersionsDialog(current.id, (restored) => {
      if (pane.state.note && pane.state.note.id === current.id) pane.openAgain();
      publish('saved', restored);
    }, pane.commands);
  }

  function moveItems(current) {
    return [...uiState.notebooks]
      .map((nb) => ({ nb, label: nb.stack ? `${nb.stack} / ${nb.name}` : nb.name }))
      .sort((a, b) => String(a.nb.name).localeCompare(String(b.nb.name)))
      .map(({ nb, label }) => ({ label, disabled: nb.id === current.notebook, run: () => moveTo(nb) }));
  }

  // Exports and printing read the stored note, so the open one is saved first.
  function printOpenNote() {
    const current = note();
    if (current) pane.flush().then(() => printNote(current.id), (e) => toast(tr('Print failed: {0}', errText(e)), 'err'));
  }

  function moreActions(event) {
    const current = note();
    if (!current) return;
    const rect = (event && event.currentTarget ? event.currentTarget : more).getBoundingClientRect();
    const items = [
      { label: tr('Move to notebook'), ...guarded(null), run: undefined, submenu: pane.isReadOnly() || pane.isFrozen() ? undefined : () => moveItems(current) },
      { label: current.deletedAt ? tr('Restore') : tr('Move to Trash'), run: () => trashOrRestore() },
    ];
    if (syncModeOf(current.notebook) === 'catalog') items.push({ label: tr('Remove from this device'), run: () => removeLocal() });
    items.push(SEP, { label: pane.state.viewOnly ? tr('Edit mode') : tr('View only'), run: () => toggleViewOnly() });
    if (isSecureNote(current) || current.lockedView) items.push({ label: tr('Lock now'), run: () => lockNow() });
    if (current.lockedView && ['own', 'universal', 'legacy'].includes(current.lockKind)) {
      items.push({ label: tr('Remove encryption'), ...guarded(() => removeEncryption()) });
    }
    items.push({
      label: tr('Copy internal link'),
      run: () => copyText(`t4vlen://note/${current.id}`, tr('Link')),
    });
    if (current.source && current.source.url) items.push({ label: tr('Copy source URL'), run: () => copySourceUrl(current.id, pane.commands) });
    items.push({ label: current.pinned ? tr('Unpin from the top') : tr('Pin to the top'), ...guarded(() => pin()) });
    if (!isSecureNote(current) || secureFeatureOffered('versions')) items.push({ label: tr('Versions…'), run: () => showVersions(current) });
    items.push(
      { label: tr('Export note'), submenu: () => [['md', tr('Markdown (.md)')], ['html', tr('Web page (.html)')], ['epub', tr('Book (.epub)')]]
        .map(([format, label]) => ({ label, run: () => pane.flush().then(() => exportNote(current.id, format), (e) => toast(tr('Export failed: {0}', errText(e)), 'err')) })) },
      { label: tr('Print… (PDF here too)'), run: () => printOpenNote() },
    );
    if (effectiveTheme() !== 'light') items.push({ label: paperIsLight() ? tr('Dark page') : tr('Light page'), run: () => togglePaper() });
    showContextMenu(rect.left, rect.bottom, items);
  }

  function showSaved() {
    save.textContent = tr('✓ Saved');
    save.classList.add('saved');
    setTimeout(() => {
      save.textContent = tr('Save');
      save.classList.remove('saved');
    }, 2000);
  }

  return {
    el,
    below,
    tagField,
    fill,
    fillDates,
    fillTags,
    setTitle: (text) => {
      title.value = text;
      crumb.textContent = text || tr('Untitled');
    },
    titleValue: () => title.value,
    focusTitle: () => title.focus(),
    setReadOnly,
    setBanner,
    showSaved,
    refreshMeta: () => {
      const current = note();
      if (!current) return;
      fillNotebooks(current);
      fillTags(current);
    },
    refreshSettings,
    moreActions,
    printOpenNote,
  };
}
