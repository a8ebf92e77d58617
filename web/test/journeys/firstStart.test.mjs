// The real program on an empty HOME, driven through WebDriver: the main window shows the built page
// with the bridge, on a system that is not Apple's, under the policy the shell serves (the same text
// as the page tests' server), with the pre-paint script admitted and injected inline code refused.
// Without the test switch, no WebDriver session starts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { DEFAULT_OUT_DIR } from '../../build.mjs';
import { pagePolicy } from '../../policy.mjs';
import { JOURNEY_MS, mainStarted, startDesktop, WAIT_MS, waitUntil } from './support/desktop.mjs';

test('first start on an empty HOME', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const session = await desktop.launchMain();
  assert.match(await session.url(), /^vessa:\/\/localhost\/index\.html/);

  const page = await session.execute(() => ({
    bridge: typeof window.__VESSA_INTERNALS__,
    label: window.__VESSA_INTERNALS__.metadata.currentWindow.label,
    userAgent: navigator.userAgent,
    os: document.documentElement.getAttribute('data-os'),
    theme: document.documentElement.getAttribute('data-theme'),
    title: document.title,
  }));
  assert.equal(page.bridge, 'object');
  assert.equal(page.label, 'main');
  assert.doesNotMatch(page.userAgent, /Macintosh|Mac OS X|iPhone|iPad|iPod/);
  assert.equal(page.os, null, 'no platform attribute on Linux');
  assert.equal(page.title, 'ORVIK Archive');
  await desktop.screenshot('journey-first-start');

  // The served policy is the page tests' text, hashes included.
  const hashes = JSON.parse(fs.readFileSync(path.join(DEFAULT_OUT_DIR, 'script-hashes.json'), 'utf8'));
  const served = await session.execute(async () => (await fetch(location.href)).headers.get('content-security-policy'));
  assert.equal(served, pagePolicy('index.html', hashes));

  // The pre-paint script runs under that policy: stored settings paint the next load dark.
  await session.execute(() => localStorage.setItem('t4vlen.settings', JSON.stringify({ theme: 'dark', accent: '#c2410c' })));
  await session.refresh();
  await desktop.waitFor(mainStarted);
  const look = await session.execute(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    accent: document.documentElement.style.getPropertyValue('--accent'),
    background: getComputedStyle(document.documentElement).backgroundColor,
  }));
  assert.deepEqual(look, { theme: 'dark', accent: '#c2410c', background: 'rgb(0, 0, 0)' });
  await desktop.screenshot('journey-first-start-dark');

  // Injected inline code does not run; the refusal is reported to the page.
  await session.execute(async () => {
    window.__ran = [];
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective || e.violatedDirective));
    const holder = document.createElement('div');
    holder.innerHTML = '<img alt="" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onload="window.__ran.push(1)" onerror="window.__ran.push(2)">';
    // Listeners added here run after the picture's own handlers would have, had they been let in.
    const img = holder.querySelector('img');
    const settled = new Promise((resolve) => {
      img.addEventListener('load', resolve);
      img.addEventListener('error', resolve);
    });
    document.body.append(holder);
    const script = document.createElement('script');
    script.textContent = 'window.__ran.push(3)';
    document.body.append(script);
    await settled;
    return true;
  });
  const injected = await desktop.waitFor(() => window.__violations.length >= 2 && { ran: window.__ran, violations: window.__violations });
  assert.deepEqual(injected.ran, []);
  assert.ok(injected.violations.length >= 2, JSON.stringify(injected.violations));

  // An event fired by the shell reaches the page's listener.
  await session.execute(() => {
    window.__heard = [];
    window.__VESSA_INTERNALS__.listen('menu-new-note', (e) => window.__heard.push(e));
  });
  await desktop.fireEvent('menu-new-note', { from: 'journey' });
  const heard = await desktop.waitFor(() => window.__heard.length && window.__heard);
  assert.deepEqual(heard, [{ event: 'menu-new-note', payload: { from: 'journey' } }]);

  // A native file dialog answered by typing a path.
  const picked = path.join(desktop.home, 'picked note.txt');
  fs.writeFileSync(picked, 'x');
  await session.execute(() => {
    window.__picked = null;
    window.__VESSA_INTERNALS__.invoke('plugin:dialog|open', { options: { title: 'Open' } })
      .then((p) => { window.__picked = { ok: p }; }, (e) => { window.__picked = { err: String(e) }; });
  });
  await desktop.answerDialog(picked, { title: 'Open', screenshot: 'journey-file-dialog' });
  assert.deepEqual(await desktop.waitFor(() => window.__picked), { ok: picked });

  // The hidden windows created at start show their own pages: the capture window and the clip
  // converter.
  const main = await session.cmd('GET', '/window');
  const others = (await session.windowHandles()).filter((h) => h !== main);
  const pages = [];
  for (const handle of others) {
    await session.switchToWindow(handle);
    pages.push(await desktop.waitFor(() => document.documentElement.getAttribute('data-started') && [location.href, document.documentElement.getAttribute('data-started')]));
  }
  assert.deepEqual(pages.sort(), [['vessa://localhost/capture.html', 'capture'], ['vessa://localhost/clip-convert.html', 'clipper']]);
  await session.switchToWindow(main);

  await desktop.exitProgram();
  const log = desktop.log();
  assert.match(log, /\[shell\] WebDriver automation is on/);
  assert.doesNotMatch(log, /capture\.html|not found|may not show/);
});

// How long a session may take to start once the program is up: the one wait in the journeys that
// is a fixed time, as what it checks is that nothing happens.
const NO_SESSION_MS = 15000;

test('without the test switch no WebDriver session starts', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t, { automation: false });
  if (!desktop) return;
  const launching = desktop.launch({ timeoutMs: WAIT_MS }).then(() => 'session', () => 'refused');
  // The program is up and its main window shows before the time a session has is counted.
  await waitUntil(() => desktop.programPid, 'the driver to start the program');
  await desktop.waitForWindow('ORVIK Archive');
  let timer;
  const outcome = await Promise.race([launching, new Promise((resolve) => {
    timer = setTimeout(() => resolve('no session'), NO_SESSION_MS);
  })]);
  clearTimeout(timer);
  assert.notEqual(outcome, 'session');
  assert.doesNotMatch(desktop.log(), /WebDriver automation is on|a WebDriver session started/);
});
