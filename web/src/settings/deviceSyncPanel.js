// The device-sync panel's pieces that the header uses. Device sync has no back end in this program:
// the dialogs do not open, pairing is never available, and the listeners hear nothing.
//
// Exports:
//   openFailedUploads()            the list of failed uploads
//   scannerAvailable()             whether device pairing by QR code can start here
//   startDevicePairing()           starts pairing
//   setDeviceSyncProgress(value)   the managed-sync progress value of the status line
//   installDeviceSyncListeners()   the listeners for rejected purges and sync problems

export async function openFailedUploads() {}

export function scannerAvailable() {
  return false;
}

export async function startDevicePairing() {}

export function setDeviceSyncProgress(value) {
  void value;
}

export function installDeviceSyncListeners() {}
