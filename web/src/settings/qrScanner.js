// The camera scanner that reads another device's pairing code: an overlay with the live picture,
// a frame decoded ten times a second, and the end of the scan on the first code of ours.
//
// Exports:
//   PAIRING_PREFIX                  the text every pairing code begins with
//   cameraAvailable()               -> promise of true when the computer has a video input
//   scanQrCode({decodeFrame})       -> promise of the code's text, or null when the scan was
//                                      cancelled (Cancel, Escape, closeQrScanner); rejects with
//                                      the camera's error text. decodeFrame(video) answers the
//                                      text read from the current frame, null when no code was
//                                      read, or undefined while the video has no frame yet
//                                      (tests give their own; the default reads with jsQR,
//                                      loaded only when a scan starts).
//   closeQrScanner()                -> true when it ended an open scan (the phone's Back)
import { tr } from '../core/i18n.js';
import { h } from '../core/uiHelpers.js';

export const PAIRING_PREFIX = 'ORVIKSYNC1:';
const FRAME_EVERY_MS = 100;
const FRAME_LONG_SIDE = 640;

let endOpenScan = null;

export async function cameraAvailable() {
  const devices = globalThis.navigator?.mediaDevices;
  if (!devices || typeof devices.enumerateDevices !== 'function') return false;
  try {
    return (await devices.enumerateDevices()).some((d) => d.kind === 'videoinput');
  } catch {
    return false;
  }
}

function cameraError(error) {
  const name = error && error.name;
  if (name === 'NotFoundError' || name === 'OverconstrainedError' || name === 'DevicesNotFoundError') {
    return new Error(tr('No camera found on this computer'));
  }
  if (name === 'NotAllowedError' || name === 'SecurityError' || name === 'PermissionDeniedError') {
    return new Error(tr('ORVIK Archive has no access to the camera; allow it in the system settings'));
  }
  return new Error(tr('The camera did not start: {0}', (error && error.message) || String(error)));
}

// The default frame reader: the frame scaled to at most 640 pixels on its longer side, decoded
// without the inverted pass (pairing codes are dark on light).
function jsqrFrameReader() {
  let decoder = null;
  let canvas = null;
  return async (video) => {
    if (!(video.readyState >= 2) || !video.videoWidth || !video.videoHeight) return undefined;
    if (!decoder) decoder = (await import('jsqr')).default;
    const scale = Math.min(1, FRAME_LONG_SIDE / Math.max(video.videoWidth, video.videoHeight));
    const width = Math.max(1, Math.round(video.videoWidth * scale));
    const height = Math.max(1, Math.round(video.videoHeight * scale));
    if (!canvas) canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) return undefined;
    context.drawImage(video, 0, 0, width, height);
    const image = context.getImageData(0, 0, width, height);
    const code = decoder(image.data, width, height, { inversionAttempts: 'dontInvert' });
    return code ? code.data : null;
  };
}

export async function scanQrCode({ decodeFrame } = {}) {
  endOpenScan?.();
  const devices = globalThis.navigator?.mediaDevices;
  if (!devices || typeof devices.getUserMedia !== 'function') throw new Error(tr('No camera found on this computer'));
  let stream;
  try {
    stream = await devices.getUserMedia({ audio: false, video: { width: { ideal: 1280 }, height: { ideal: 720 } } });
  } catch (error) {
    throw cameraError(error);
  }
  const read = decodeFrame || jsqrFrameReader();
  return new Promise((resolve) => {
    const pointing = tr('Point the camera at the QR code of the other device');
    const video = h('video', { class: 'qr-scan-video', autoplay: true, muted: true, playsinline: true });
    video.muted = true;
    video.srcObject = stream;
    const line = h('div', { class: 'qr-scan-line', role: 'status' }, pointing);
    const cancel = h('button', { type: 'button', class: 'btn secondary qr-scan-cancel', onclick: () => finish(null) }, tr('Cancel'));
    const overlay = h('div', { class: 'modal-overlay qr-scan-overlay' },
      h('div', { class: 'modal qr-scan', role: 'dialog', 'aria-modal': 'true' },
        h('div', { class: 'qr-scan-frame' }, video), line, h('div', { class: 'modal-actions' }, cancel)));
    let reading = false;
    let finished = false;

    // Escape belongs to the scanner while it is open: taken in the capture phase, before the
    // page's own handlers close anything else.
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      finish(null);
    };

    const timer = setInterval(async () => {
      if (reading || finished) return;
      reading = true;
      try {
        const text = await read(video);
        if (finished || text === undefined) return;
        const trimmed = typeof text === 'string' ? text.trim() : '';
        if (trimmed.startsWith(PAIRING_PREFIX)) finish(trimmed);
        else line.textContent = text == null ? pointing : tr('This QR code is not from ORVIK Archive');
      } catch {
        // A frame that cannot be read is skipped; the next one is tried.
      } finally {
        reading = false;
      }
    }, FRAME_EVERY_MS);

    function finish(result) {
      if (finished) return;
      finished = true;
      clearInterval(timer);
      document.removeEventListener('keydown', onKey, true);
      for (const track of stream.getTracks()) track.stop();
      video.srcObject = null;
      overlay.remove();
      if (endOpenScan === cancelScan) endOpenScan = null;
      resolve(result);
    }
    const cancelScan = () => finish(null);
    endOpenScan = cancelScan;

    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    try {
      const playing = video.play?.();
      if (playing && typeof playing.catch === 'function') playing.catch(() => {});
    } catch {
      // The autoplay attribute starts it where play() is not offered.
    }
    cancel.focus();
  });
}

export function closeQrScanner() {
  if (!endOpenScan) return false;
  endOpenScan();
  return true;
}
