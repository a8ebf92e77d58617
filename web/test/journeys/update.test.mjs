// The program updating itself, through the real program under Xvfb: a copy of it runs inside a
// temporary bundle, a local server offers 3.1.20 as a signed archive, and the menu's check goes
// from the offer to the restart into the new bundle (a stub that writes its environment), which
// orvik-cmd, posing as 3.1.20, then confirms. A second journey offers an archive holding an entry
// outside its bundle: the install fails, the bundle stays as it was and the transaction is dropped.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { BUILD_DIR, JOURNEY_MS, ORVIK_CMD_MS, PROGRAM, startDesktop, waitUntil } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';

const run = promisify(execFile);
const SIGN = path.join(BUILD_DIR, 'tools', 'orvik-sign');
const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');
const NAME = 'ORVIK Archive.app';
const TARGET = `linux-${os.arch() === 'arm64' ? 'aarch64' : 'x86_64'}-app`;

function plist(version) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>biz.orvik.archive</string>
  <key>CFBundleShortVersionString</key>
  <string>${version}</string>
</dict>
</plist>
`;
}

// Apps/ORVIK Archive.app with a copy of the program posing as 3.1.19.
function placeBundle(root) {
  const apps = path.join(root, 'Apps');
  const bundle = path.join(apps, NAME);
  fs.mkdirSync(path.join(bundle, 'Contents', 'MacOS'), { recursive: true });
  fs.writeFileSync(path.join(bundle, 'Contents', 'Info.plist'), plist('3.1.19'));
  const program = path.join(bundle, 'Contents', 'MacOS', 'orvik-archive');
  fs.copyFileSync(PROGRAM, program);
  fs.chmodSync(program, 0o755);
  return { apps, bundle, program };
}

// A gzip tar of `entries` ({name, text or random: a size, mode}) under the top folder, written by Python's tarfile so
// that names the system's tar would refuse can be made.
function makeArchive(file, entries) {
  const script = `
import io, json, os, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as out:
    for e in json.loads(sys.argv[2]):
        if e.get("dir"):
            info = tarfile.TarInfo(e["name"]); info.type = tarfile.DIRTYPE; info.mode = 0o755
            out.addfile(info)
            continue
        data = os.urandom(e["random"]) if "random" in e else e["text"].encode()
        info = tarfile.TarInfo(e["name"]); info.size = len(data); info.mode = e.get("mode", 0o644)
        out.addfile(info, io.BytesIO(data))
`;
  execFileSync('python3', ['-c', script, file, JSON.stringify(entries)]);
}

function bundleEntries(stubText) {
  return [
    { name: NAME, dir: true },
    { name: `${NAME}/Contents`, dir: true },
    { name: `${NAME}/Contents/MacOS`, dir: true },
    { name: `${NAME}/Contents/Info.plist`, text: plist('3.1.20') },
    { name: `${NAME}/Contents/MacOS/orvik-archive`, text: stubText, mode: 0o755 },
    // Bytes that do not compress, so the download has megabytes to show.
    { name: `${NAME}/Contents/Resources`, dir: true },
    { name: `${NAME}/Contents/Resources/payload.bin`, random: 3 * 1048576 },
  ];
}

// The signing key, the signed archive and the manifest; a local server that serves them, holding
// the archive's second half until `releaseArchive()` so the progress can be seen.
async function updateServer(t, root, entries) {
  const keys = path.join(root, 'keys');
  fs.mkdirSync(keys);
  await run(SIGN, ['keygen', path.join(keys, 'secret'), path.join(keys, 'public')]);
  const pubkey = (await run(SIGN, ['config-key', path.join(keys, 'public')])).stdout.trim();
  const archive = path.join(root, 'update.tar.gz');
  makeArchive(archive, entries);
  await run(SIGN, ['sign', path.join(keys, 'secret'), archive, '--comment', 'timestamp:1800000000\tfile:update.tar.gz\tversion:3.1.20', '-o', `${archive}.minisig`]);
  const signature = fs.readFileSync(`${archive}.minisig`).toString('base64');
  const bytes = fs.readFileSync(archive);
  let releaseArchive;
  const released = new Promise((resolve) => { releaseArchive = resolve; });
  let archiveAsked = false;
  const server = http.createServer(async (req, res) => {
    if (req.url.startsWith('/latest.json')) {
      const { port } = server.address();
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ version: '3.1.20', notes: 'Faster sync.', pub_date: '2026-12-18T10:00:00Z', platforms: { [TARGET]: { url: `http://127.0.0.1:${port}/update.tar.gz`, signature } } }));
      return;
    }
    if (req.url === '/update.tar.gz') {
      archiveAsked = true;
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bytes.length });
      const half = Math.floor(bytes.length / 2);
      res.write(bytes.subarray(0, half));
      await released;
      res.end(bytes.subarray(half));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    releaseArchive();
    server.closeAllConnections();
    server.close();
  });
  const config = path.join(root, 'updater.json');
  fs.writeFileSync(config, JSON.stringify({ endpoints: [`http://127.0.0.1:${server.address().port}/latest.json`], pubkey, dangerousInsecureTransportProtocol: true }));
  return { config, releaseArchive, archiveAsked: () => archiveAsked };
}

// The program from the bundle, on a vault orvik-cmd made, with the updater pointed at the server.
async function startInBundle(t, entries) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-update-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const placed = placeBundle(root);
  const server = await updateServer(t, root, entries);
  const desktop = await startDesktop(t, { program: placed.program, env: { ORVIK_TEST_UPDATER_CONFIG: server.config } });
  if (!desktop) return null;
  const vault = path.join(desktop.home, 'Notes');
  await runOrvikCmd(desktop, [{ cmd: 'vault_open', args: { path: vault } }]);
  await launchIntoVault(desktop, vault);
  return { desktop, server, ...placed };
}

const dialogTitle = () => document.querySelector('.modal-overlay:last-child .modal-title')?.textContent ?? null;
const pressButton = (label) => {
  const button = [...document.querySelectorAll('.modal-overlay:last-child .modal-actions button')].find((b) => b.textContent.trim() === label);
  if (!button) return false;
  button.click();
  return true;
};
const readLog = (desktop) => fs.readFileSync(path.join(desktop.dataDir, 'update.log'), 'utf8');

async function acceptOffer(desktop, shot) {
  await desktop.fireEvent('menu-check-updates');
  await desktop.waitFor((title) => document.querySelector('.modal-title')?.textContent === title, 'Update available');
  const lines = await desktop.session.execute(() => [...document.querySelectorAll('.modal-text')].map((l) => l.textContent));
  assert.deepEqual(lines, ['Installed: 3.1.19. Available: 3.1.20.', 'Faster sync.', 'The app restarts after the update. Notes stay where they are.']);
  if (shot) await desktop.screenshot(shot);
  await desktop.waitFor(pressButton, 'Update and restart');
}

test('update: the offer, the download, the restart into the new bundle, the confirmation', { timeout: JOURNEY_MS }, async (t) => {
  const stub = '#!/bin/sh\nenv > "$HOME/stub-env.txt"\n';
  const started = await startInBundle(t, bundleEntries(stub));
  if (!started) return;
  const { desktop, server, apps, bundle, program } = started;
  const programBytes = fs.readFileSync(program);

  await acceptOffer(desktop, 'update-offer');
  await desktop.waitFor((title) => document.querySelector('.modal-title')?.textContent === title, 'Downloading 3.1.20');
  await waitUntil(server.archiveAsked, 'the archive to be asked for');
  // The server holds the second half back: the dialog shows the first.
  await desktop.waitFor(() => /^1\.5 of 3\.0 MB$/.test(document.querySelector('.progress-text')?.textContent ?? ''));
  await desktop.screenshot('update-progress');
  server.releaseArchive();

  // The program ends, and the relaunch script starts the new bundle: the stub.
  await waitUntil(() => fs.existsSync(path.join(desktop.home, 'stub-env.txt')), 'the new version to start');
  await waitUntil(() => desktop.programPid && !fs.existsSync(`/proc/${desktop.programPid}`), 'the program to end');
  const stubEnv = fs.readFileSync(path.join(desktop.home, 'stub-env.txt'), 'utf8');
  assert.doesNotMatch(stubEnv, /ORVIK_UPDATE_TXN_ID/);

  assert.equal(fs.readFileSync(path.join(bundle, 'Contents', 'MacOS', 'orvik-archive'), 'utf8'), stub);
  const record = JSON.parse(fs.readFileSync(path.join(desktop.dataDir, 'update-txn.json'), 'utf8'));
  assert.equal(record.kind, 'update');
  assert.equal(record.from_version, '3.1.19');
  assert.equal(record.to_version, '3.1.20');
  const kept = path.join(apps, `.vessa_current_app-${record.id}`);
  assert.ok(fs.readFileSync(path.join(kept, 'current_app', 'Contents', 'MacOS', 'orvik-archive')).equals(programBytes));
  const log = readLog(desktop);
  assert.match(log, new RegExp(`txn ${record.id} \\(update\\) begins: 3\\.1\\.19 -> 3\\.1\\.20, `));
  assert.match(log, /installed 3\.1\.20\n/);

  // The new version confirms once it has started: orvik-cmd in the new bundle, posing as 3.1.20.
  const runner = path.join(bundle, 'Contents', 'MacOS', 'orvik-cmd');
  fs.copyFileSync(ORVIK_CMD, runner);
  fs.chmodSync(runner, 0o755);
  const child = run(runner, ['--app-version', '3.1.20'], { env: desktop.env, timeout: ORVIK_CMD_MS });
  child.child.stdin.end(`${JSON.stringify({ cmd: 'app_txn_confirm', args: {} })}\n`);
  const { stdout } = await child;
  assert.match(stdout, /\{"ok":null\}/);
  assert.equal(fs.existsSync(kept), false);
  assert.equal(fs.existsSync(path.join(desktop.dataDir, 'update-txn.json')), false);
  assert.ok(readLog(desktop).endsWith(`txn ${record.id}: 3.1.20 confirmed, previous copy ${kept} removed\n`), readLog(desktop));
});

test('rollback: an archive reaching outside its bundle leaves the bundle and drops the transaction', { timeout: JOURNEY_MS }, async (t) => {
  const entries = [...bundleEntries('#!/bin/sh\nexit 0\n'), { name: `${NAME}/../escape.txt`, text: 'out' }];
  const started = await startInBundle(t, entries);
  if (!started) return;
  const { desktop, server, apps, bundle, program } = started;
  const programBytes = fs.readFileSync(program);
  server.releaseArchive();

  await acceptOffer(desktop, null);
  await desktop.waitFor(dialogTitle);
  await desktop.waitFor((title) => document.querySelector('.modal-overlay:last-child .modal-title')?.textContent === title, 'Update failed');
  const lines = await desktop.session.execute(() => [...document.querySelectorAll('.modal-overlay:last-child .modal-text')].map((l) => l.textContent));
  assert.equal(lines[0], 'The new version downloaded, but the installation did not start.');
  assert.match(lines[1], /^failed to unpack /);
  await desktop.screenshot('update-rollback');
  await desktop.waitFor(pressButton, 'Cancel');

  assert.ok(fs.readFileSync(path.join(bundle, 'Contents', 'MacOS', 'orvik-archive')).equals(programBytes));
  assert.equal(fs.readFileSync(path.join(bundle, 'Contents', 'Info.plist'), 'utf8'), plist('3.1.19'));
  assert.equal(fs.existsSync(path.join(desktop.dataDir, 'update-txn.json')), false);
  assert.deepEqual(fs.readdirSync(apps).filter((name) => name.startsWith('.vessa')), []);
  for (const place of [apps, path.dirname(apps), os.tmpdir()]) assert.equal(fs.existsSync(path.join(place, 'escape.txt')), false, place);
  const log = readLog(desktop);
  assert.match(log, /install: failed to unpack /);
  // The abort names the transaction that began this install.
  const id = /txn ([0-9a-f]{32}) \(update\) begins: 3\.1\.19 -> 3\.1\.20, /.exec(log)?.[1];
  assert.ok(id, log);
  assert.match(log, new RegExp(`txn ${id}[^\n]*txn dropped\n`));
});
