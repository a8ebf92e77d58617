// The backup's presence in the main window: the header's warning about a failed, incomplete or old
// backup, the banner above the note list after many notes were deleted on another device (with
// the restore of those notes from the backup), and the offer to turn daily backups on.
//
// Exports: startBackupBanners(warn, listColumn, onStorage) -> stop
//   warn        the header's `.backup-warn` element
//   listColumn  the note list's column; the banner goes at its top
//   onStorage   opens Settings at "storage"
//
// Without a backup back end every check fails quietly and nothing shows. Names of notes and
// devices are set as text.
import { publish } from '../core/appContext.js';
import {
  backupConfigSet, backupMassDeleteDismiss, backupOfferAnswer, backupRestoreDeleted, backupStatus, chooseFolder,
  inShell, isAndroid, onBackupDone, onBackupMassDelete, onBackupProgress,
} from '../core/api.js';
import { tr, trKey, trMessage } from '../core/i18n.js';
import { errText, fmtCount, h, openModal, toast } from '../core/uiHelpers.js';

const FIRST_CHECK_MS = 12000;
const CHECK_EVERY_MS = 900000;
const DAY_MS = 86400000;
const STORAGE_HINT = trKey('Click to open Settings → Storage');

function noteList(entries) {
  const titles = entries.slice(0, 5).map((e) => (e && e.title ? String(e.title) : tr('Untitled')));
  return titles.join(', ') + (entries.length > 5 ? ', …' : '');
}

function warningOf(status, now) {
  const tip = (first) => (first ? `${first}\n${tr(STORAGE_HINT)}` : tr(STORAGE_HINT));
  switch (status.warn) {
    case 'failed':
      return { text: tr('⚠ Backup failed'), title: tip(status.lastErr ? trMessage(status.lastErr) : '') };
    case 'partial':
      return { text: tr('⚠ Backup incomplete'), title: tip(status.lastErr ? trMessage(status.lastErr) : '') };
    case 'notice':
      return { text: tr('⚠ Backup folder needs attention'), title: tip(status.notice ? trMessage(status.notice) : '') };
    case 'stale': {
      const last = Number(status.lastOk) || 0;
      const days = last > 0 ? Math.max(2, Math.floor((now - last) / DAY_MS)) : 2;
      return { text: tr('⚠ No backup for {0} days', fmtCount(days)), title: tip('') };
    }
    default:
      return null;
  }
}

// The fallback entries of both lists, one per note, the later list's entry winning.
function mergeFallback(earlier, later) {
  const byId = new Map();
  for (const entry of [...(earlier || []), ...(later || [])]) if (entry) byId.set(entry.id, entry);
  return [...byId.values()];
}

export function startBackupBanners(warn, listColumn, onStorage) {
  if ((inShell && isAndroid) || !warn || !listColumn) return () => {};
  let stopped = false;
  let record = null; // the mass deletion shown in the banner
  let restoring = false;
  let offerShown = false;
  const unlisteners = [];

  const text = h('div', { class: 'backup-banner-text' });
  const restoreButton = h('button', { class: 'btn small', type: 'button' });
  const dismissButton = h('button', { class: 'btn secondary small', type: 'button' }, tr('Dismiss'));
  const banner = h('div', { class: 'backup-banner', role: 'status', hidden: true }, text,
    h('div', { class: 'backup-banner-actions' }, restoreButton, dismissButton));
  listColumn.prepend(banner);
  warn.addEventListener('click', () => onStorage?.());

  const showWarning = (warning) => {
    warn.hidden = !warning;
    warn.textContent = warning ? warning.text : '';
    if (warning) warn.title = warning.title;
    else warn.removeAttribute('title');
  };

  const showBanner = (mass) => {
    record = mass || null;
    if (!record) {
      banner.hidden = true;
      text.replaceChildren();
      text.removeAttribute('title');
      return;
    }
    const partial = Array.isArray(record.partial) ? record.partial : [];
    const failed = Array.isArray(record.failed) ? record.failed : [];
    const fallback = Array.isArray(record.fallback) ? record.fallback : [];
    const lines = [];
    if (!partial.length && !failed.length && !fallback.length) {
      lines.push(tr('{0} notes were deleted on {1}.', fmtCount(Number(record.count) || 0), record.device ? String(record.device) : tr('another device')));
      restoreButton.textContent = tr('Restore all');
      restoreButton.hidden = false;
    } else {
      const distinct = new Set([...partial, ...failed, ...fallback].map((e) => e?.id));
      lines.push(tr('{0} notes restored.', fmtCount(Math.max(0, (Number(record.count) || 0) - distinct.size))));
      const noAttachments = partial.filter((e) => Array.isArray(e.missing) && e.missing.length);
      const noHistory = partial.filter((e) => Array.isArray(e.history) && e.history.length);
      if (noAttachments.length) lines.push(tr('{0} restored without some attachments: {1}', fmtCount(noAttachments.length), noteList(noAttachments)));
      if (noHistory.length) lines.push(tr('{0} restored without some history versions: {1}', fmtCount(noHistory.length), noteList(noHistory)));
      if (fallback.length) {
        const dates = [...new Set(fallback.map((e) => String(e.snapshot ?? '').slice(0, 10)))].slice(0, 3).join(', ');
        lines.push(tr('{0} restored from an older backup, because their latest version in the backup of {1} cannot be read: {2}',
          fmtCount(fallback.length), dates, noteList(fallback)));
      }
      if (failed.length) lines.push(tr('{0} could not be restored.', fmtCount(failed.length)));
      restoreButton.textContent = tr('Try again');
      restoreButton.hidden = !(partial.length || failed.length);
    }
    text.replaceChildren(...lines.map((line) => h('div', {}, line)));
    if (failed.length && failed[0].error) text.title = trMessage(String(failed[0].error));
    else text.removeAttribute('title');
    banner.hidden = false;
  };

  const restore = async () => {
    if (restoring || !record) return;
    restoring = true;
    restoreButton.disabled = true;
    const shown = record;
    try {
      const answer = (await backupRestoreDeleted()) || {};
      publish('refresh');
      const restored = Number(answer.restored) || 0;
      const skipped = Array.isArray(answer.skipped) ? answer.skipped : [];
      const partial = Array.isArray(answer.partial) ? answer.partial : [];
      const fallback = mergeFallback(shown.fallback, answer.fallback);
      const answerFallback = Array.isArray(answer.fallback) ? answer.fallback.length : 0;
      if (!skipped.length && !partial.length && !answerFallback) toast(tr('✓ {0} notes restored', fmtCount(restored)));
      else if (answerFallback) {
        toast(tr('{0} notes restored, {1} from an older backup, {2} incomplete, {3} could not be restored',
          fmtCount(restored), fmtCount(answerFallback), fmtCount(partial.length), fmtCount(skipped.length)), 'err');
      } else {
        toast(tr('{0} notes restored, {1} incomplete, {2} could not be restored',
          fmtCount(restored), fmtCount(partial.length), fmtCount(skipped.length)), 'err');
      }
      if (!skipped.length && !partial.length && !fallback.length) showBanner(null);
      else {
        const failed = skipped.map(([id, error]) => ({ id, error }));
        const titles = new Map([...(shown.partial || []), ...(shown.failed || []), ...(shown.fallback || [])].map((e) => [e.id, e.title]));
        for (const entry of failed) entry.title = titles.get(entry.id) ?? '';
        showBanner({ count: shown.count, device: shown.device, at: shown.at, partial, failed, fallback });
      }
    } catch (error) {
      toast(`⚠ ${errText(error)}`, 'err');
    } finally {
      restoring = false;
      restoreButton.disabled = false;
    }
  };

  restoreButton.addEventListener('click', restore);
  dismissButton.addEventListener('click', () => {
    backupMassDeleteDismiss().catch(() => {});
    showBanner(null);
  });

  const openOffer = (status) => {
    let folder = status.dir || status.defaultDir || '';
    let chosen = false;
    const folderLine = h('div', { class: 'modal-text backup-offer-folder' }, folder);
    const choose = h('button', { class: 'btn secondary small', type: 'button' }, tr('Choose another folder…'));
    const notNow = h('button', { class: 'btn secondary', type: 'button' }, tr('Not now'));
    const turnOn = h('button', { class: 'btn', type: 'button' }, tr('Turn on backups'));
    const dialog = openModal({
      title: tr('Back up your notes every day?'),
      body: [
        h('div', { class: 'modal-text' }, tr('ORVIK Sync gives every device the same notes and keeps no copy of its own. A note deleted on one device is deleted on the others. A daily backup stores the earlier versions.')),
        h('div', { class: 'modal-text' }, tr('The backup goes to this folder. Choose a folder in iCloud Drive, Dropbox or Google Drive, or on an external disk, and the backup is still there when this computer is lost:')),
        folderLine,
        h('div', { class: 'modal-text' }, choose),
        h('div', { class: 'modal-text hint' }, tr('You can change this in Settings → Storage → Backups.')),
      ],
      actions: [notNow, turnOn],
    });
    choose.addEventListener('click', async () => {
      try {
        const picked = await chooseFolder(tr('Choose the backup folder'), folder || undefined);
        if (picked) {
          folder = picked;
          chosen = true;
          folderLine.textContent = picked;
        }
      } catch (error) {
        toast(`⚠ ${errText(error)}`, 'err');
      }
    });
    notNow.addEventListener('click', () => {
      backupOfferAnswer(false).catch(() => {});
      dialog.close();
    });
    turnOn.addEventListener('click', async () => {
      turnOn.disabled = true;
      try {
        if (chosen) await backupConfigSet({ dir: folder });
        await backupOfferAnswer(true);
        toast(tr('⟳ The first backup started'));
      } catch (error) {
        toast(`⚠ ${errText(error)}`, 'err');
      }
      dialog.close();
    });
    turnOn.focus();
  };

  const check = async () => {
    let status;
    try {
      status = await backupStatus(false);
    } catch {
      return;
    }
    if (stopped || !status || !status.supported) return;
    showWarning(warningOf(status, Date.now()));
    if (!restoring) showBanner(status.massDelete);
    if (status.offer && !offerShown && !status.running) {
      offerShown = true;
      openOffer(status);
    }
  };

  const first = setTimeout(check, FIRST_CHECK_MS);
  const every = setInterval(check, CHECK_EVERY_MS);
  const listen = (subscribe, handler) => {
    Promise.resolve(subscribe(handler)).then((off) => {
      if (stopped) off?.();
      else unlisteners.push(off);
    }, () => {});
  };
  listen(onBackupDone, () => check());
  listen(onBackupMassDelete, (mass) => {
    if (!stopped) showBanner(mass);
  });
  listen(onBackupProgress, () => showWarning(null));

  return () => {
    stopped = true;
    clearTimeout(first);
    clearInterval(every);
    for (const off of unlisteners.splice(0)) off?.();
  };
}
