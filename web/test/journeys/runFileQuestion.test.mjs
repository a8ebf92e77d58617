// The real program shows the bridge's "Run this file?" question (the arguments openAttachment
// sends) as a two-button GTK warning: Cancel (here Escape) answers false, Open (Return, the
// default) answers true. The shot of the dialog is kept as a test artefact.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { runFileQuestion } from '../../src/core/api.js';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';

const run = promisify(execFile);

test('the run-file question in the real shell', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const session = await desktop.launchMain();
  const xdotool = (args) => run('xdotool', args, { env: desktop.env, timeout: 30000 });

  const asked = [];
  const ask = async (key, shot) => {
    // The call stays open while the dialog is up, so its answer is collected afterwards.
    await session.execute((args) => {
      window.__answer = undefined;
      window.__VESSA_INTERNALS__.invoke('plugin:dialog|message', args).then((a) => { window.__answer = { ok: a }; }, (e) => { window.__answer = { err: String(e) }; });
      return true;
    }, runFileQuestion('setup.desktop'));
    // A new dialog each time: the one answered before may still be going away.
    const id = await desktop.waitForWindow('Run this file\\?', { except: asked });
    asked.push(id);
    if (shot) {
      await desktop.waitForStillWindow(id);
      await desktop.screenshotDisplay(shot);
    }
    await xdotool(['windowfocus', '--sync', id]);
    await xdotool(['key', '--clearmodifiers', key]);
    return desktop.waitFor(() => window.__answer);
  };

  assert.deepEqual(await ask('Escape', 'journey-run-file-question'), { ok: false });
  assert.deepEqual(await ask('Return'), { ok: true });
});
