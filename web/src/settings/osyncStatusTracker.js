// The feed of managed device-sync statuses. Device sync has no back end in this program, so the
// feed stays silent.
//
// Exports: trackOsyncStatus(callback) -> stop; callback(status or null) for each new status.

export function trackOsyncStatus(callback) {
  void callback;
  return () => {};
}
