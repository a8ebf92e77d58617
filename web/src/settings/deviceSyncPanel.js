// The device-sync panel's pieces that the header uses. Device sync has no back end in this program:
// pairing is never available here.
//
// Exports:
//   scannerAvailable()             whether device pairing by QR code can start here
//   startDevicePairing()           starts pairing
//   startProblemTracking()         the notes device sync could not send or delete (syncProblems.js)

export { startProblemTracking } from './syncProblems.js';

export function scannerAvailable() {
  return false;
}

export async function startDevicePairing() {}
