// The QR scanner of device pairing. Not built yet: it is never open.
//
// Exports: closeQrScanner() -> true when it closed an open scanner.

export function closeQrScanner() {
  return false;
}
