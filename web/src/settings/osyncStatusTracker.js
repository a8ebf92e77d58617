// The page's view of device sync: statuses from the `osync-status` event and from `osync_status`
// answers, filtered so that an older service instance or an older note-list revision never
// overwrites a newer one.
//
// Exports:
//   trackDeviceSyncStatus(onStatus, onError) -> {stop, refresh}
//     onStatus(status or null) for each accepted status; onError(error) when an asked status failed
//     and no event came meanwhile
//   followWhileShown(element, onStatus, onError) -> stop   tracking for one element: it ends at the first
//     status after the element, once on the page, left it, or after 30 s when it never got there
//
// Statuses without `statusInstance` (a service that does not number its runs) skip the instance
// rules; the catalog-revision rule still applies.
import { onOsyncStatus, osyncStatus } from '../core/api.js';

const CATALOG_FIELDS = ['catalogPhase', 'catalogPreparing', 'catalogActive', 'catalogPending', 'catalogError'];
const NEVER_SHOWN_MS = 30000;

const instanceOf = (status) => (typeof status?.statusInstance === 'number' ? status.statusInstance : null);
const inCatalog = (status) => Boolean(status?.catalogPhase);

export function trackDeviceSyncStatus(onStatus, onError) {
  let stopped = false;
  let highest = null; // the highest instance seen
  let minimum = null; // statuses below it belong to a run that ended
  let remembered = null;
  let revision = null;
  let events = 0;
  let inFlight = false;
  let again = false;
  let unlisten = null;

  const dropped = (instance) => {
    const current = instance ?? highest;
    if (current != null) minimum = Math.max(minimum ?? current + 1, current + 1);
    remembered = null;
    revision = null;
    if (!stopped) onStatus(null);
    return true;
  };

  // Answers whether the status was accepted; an accepted one has been handed on.
  const take = (status) => {
    if (stopped) return false;
    if (status == null || typeof status !== 'object') return dropped(null);
    const instance = instanceOf(status);
    if (instance != null) {
      if ((highest != null && instance < highest) || (minimum != null && instance < minimum)) return false;
      if (highest == null || instance > highest) {
        highest = instance;
        remembered = null;
        revision = null;
      }
    }
    if (typeof status.catalogRevision === 'number') {
      if (revision != null && status.catalogRevision < revision) return false;
      revision = status.catalogRevision;
    }
    if (inCatalog(status)) {
      if (status.catalogStopped) return dropped(instance);
      if (remembered && !inCatalog(remembered) && instanceOf(remembered) === instance) {
        const merged = { ...remembered };
        for (const field of CATALOG_FIELDS) merged[field] = status[field];
        remembered = merged;
      } else if (status.catalogPreparing || status.catalogError) {
        remembered = status;
      } else {
        return false;
      }
    } else {
      remembered = status;
    }
    onStatus(remembered);
    return true;
  };

  const refresh = async () => {
    if (stopped) return;
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    try {
      do {
        again = false;
        const seen = events;
        let answer;
        let failure = null;
        try {
          answer = await osyncStatus();
        } catch (error) {
          failure = { error };
        }
        if (stopped) break;
        const overtaken = events !== seen;
        if (failure) {
          if (!overtaken) onError?.(failure.error);
        } else if (overtaken || !take(answer)) {
          if (inCatalog(remembered)) again = true;
        }
      } while (again && !stopped);
    } finally {
      inFlight = false;
    }
  };

  onOsyncStatus((status) => {
    if (stopped) return;
    events += 1;
    const accepted = take(status);
    if (accepted && inCatalog(status) && !status.catalogStopped && inCatalog(remembered)) refresh();
  }).then((off) => {
    if (stopped) off?.();
    else unlisten = off;
  }, () => {});
  refresh();

  return {
    stop() {
      stopped = true;
      unlisten?.();
      unlisten = null;
    },
    refresh,
  };
}

export function followWhileShown(element, onStatus, onError) {
  let wasShown = false;
  let tracker = null;
  const end = () => {
    clearTimeout(timer);
    tracker?.stop();
  };
  const timer = setTimeout(() => {
    if (!wasShown && !element.isConnected) end();
  }, NEVER_SHOWN_MS);
  tracker = trackDeviceSyncStatus((status) => {
    if (element.isConnected) {
      wasShown = true;
      onStatus(status);
    } else if (wasShown) {
      end();
    } else {
      onStatus(status);
    }
  }, (error) => {
    if (wasShown && !element.isConnected) end();
    else onError?.(error);
  });
  return end;
}
