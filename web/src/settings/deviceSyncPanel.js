// The device-sync panel's pieces that the header uses. Device sync has no back end in this program
// and the camera scanner is not built yet: no scan can start here, so the header's "scan" items
// lead to Settings → Storage.
//
// Exports:
//   cameraAvailable() -> Promise<boolean>   whether a pairing scan can start on this computer
//   scanAndPair(busy)              scans another device's QR code and pairs with it; busy(true) while
//                                  the pairing request runs, busy(false) after
//   startProblemTracking()         the notes device sync could not send or delete (syncProblems.js)

export { startProblemTracking } from './syncProblems.js';

export async function cameraAvailable() {
  return false;
}

export async function scanAndPair(busy) {
  void busy;
}
