// The camera scanner with an injected frame decoder and a stand-in camera: what ends a scan, what
// keeps it open, the camera's errors, and that every track is stopped at the end.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow, until, useFakeTimers } from './support/dom.mjs';

function camera(env, { fail } = {}) {
  const tracks = [{ stopped: false, stop() { this.stopped = true; } }];
  const asked = [];
  Object.defineProperty(env.window.navigator, 'mediaDevices', {
    configurable: true,
    value: {
      enumerateDevices: async () => [{ kind: 'audioinput' }, { kind: 'videoinput' }],
      getUserMedia: async (constraints) => {
        asked.push(constraints);
        if (fail) throw Object.assign(new Error(fail.message || 'no'), { name: fail.name });
        return { getTracks: () => tracks };
      },
    },
  });
  return { tracks, asked };
}

async function start(t, frames, options) {
  const env = await openWindow(t);
  const timers = useFakeTimers(t);
  const cam = camera(env, options);
  const { scanQrCode, closeQrScanner, cameraAvailable } = await env.importModule('settings/qrScanner.js');
  const decodeFrame = async () => (frames.length ? frames.shift() : null);
  const line = () => env.document.querySelector('.qr-scan-line')?.textContent ?? null;
  return { env, timers, cam, scanQrCode: () => scanQrCode({ decodeFrame }), closeQrScanner, cameraAvailable, line };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('another code keeps the scan open; a pairing code ends it with its text and stops the camera', async (t) => {
  const s = await start(t, [undefined, null, 'https://example.org', '  ORVIKSYNC1:abc  ']);
  assert.equal(await s.cameraAvailable(), true);
  const scan = s.scanQrCode();
  await until(() => s.line(), 'the overlay');
  assert.deepEqual(s.cam.asked, [{ audio: false, video: { width: { ideal: 1280 }, height: { ideal: 720 } } }]);
  assert.equal(s.line(), 'Point the camera at the QR code of the other device');
  const seen = [];
  for (let i = 0; i < 3; i++) {
    s.timers.tick(100);
    await settle();
    seen.push(s.line());
  }
  assert.deepEqual(seen, ['Point the camera at the QR code of the other device', 'Point the camera at the QR code of the other device', 'This QR code is not from ORVIK Archive']);
  s.timers.tick(100);
  assert.equal(await scan, 'ORVIKSYNC1:abc');
  assert.equal(s.env.document.querySelector('.qr-scan-overlay'), null);
  assert.equal(s.cam.tracks.every((tr) => tr.stopped), true);
});

test('Escape, Cancel and an outside close end the scan with nothing, Escape before other handlers', async (t) => {
  const s = await start(t, []);
  let pageHeard = 0;
  s.env.document.addEventListener('keydown', () => { pageHeard += 1; });
  const ends = [
    () => s.env.document.dispatchEvent(new s.env.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
    () => s.env.document.querySelector('.qr-scan-cancel').click(),
    () => assert.equal(s.closeQrScanner(), true),
  ];
  for (const end of ends) {
    const scan = s.scanQrCode();
    await until(() => s.line(), 'the overlay');
    end();
    assert.equal(await scan, null);
    assert.equal(s.env.document.querySelector('.qr-scan-overlay'), null);
  }
  assert.equal(pageHeard, 0, 'the page never heard the Escape');
  assert.equal(s.closeQrScanner(), false, 'nothing left to close');
  assert.equal(s.cam.tracks[0].stopped, true);
});

test('camera errors', async (t) => {
  const cases = [
    [{ name: 'NotFoundError' }, 'No camera found on this computer'],
    [{ name: 'OverconstrainedError' }, 'No camera found on this computer'],
    [{ name: 'NotAllowedError' }, 'ORVIK Archive has no access to the camera; allow it in the system settings'],
    [{ name: 'SecurityError' }, 'ORVIK Archive has no access to the camera; allow it in the system settings'],
    [{ name: 'AbortError', message: 'device busy' }, 'The camera did not start: device busy'],
  ];
  for (const [fail, text] of cases) {
    await t.test(fail.name, async (tt) => {
      const s = await start(tt, [], { fail });
      await assert.rejects(s.scanQrCode(), { message: text });
      assert.equal(s.env.document.querySelector('.qr-scan-overlay'), null);
    });
  }
});
