// The Telegram section of the settings window in the real program, its Bot API a stand-in on
// 127.0.0.1 (ORVIK_TELEGRAM_API): a refused token shows the service's words and stores nothing;
// an accepted one is saved privately and the section says which bot it is; Disconnect forgets it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { JOURNEY_MS, startDesktop } from './support/desktop.mjs';
import { launchIntoVault, runOrvikCmd } from './support/orvikCmd.mjs';
import { recordToasts } from './support/toasts.mjs';

const GOOD = '123456789:AAjourneyTokenForTheStandInServer0';
const BAD = '987654321:AArefusedTokenOfTheStandInServer00';

test('the Telegram section stores a token the bot lookup accepts', { timeout: JOURNEY_MS }, async (t) => {
  const asked = [];
  const api = http.createServer((req, res) => {
    asked.push(req.url);
    const good = req.url === `/bot${GOOD}/getMe`;
    res.writeHead(good ? 200 : 401, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(good ? { ok: true, result: { id: 1, is_bot: true, username: 'journey_notes_bot' } }
      : { ok: false, error_code: 401, description: 'Unauthorized' }));
  });
  await new Promise((resolve) => api.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => api.close(resolve)));

  const desktop = await startDesktop(t, { env: { ORVIK_TELEGRAM_API: `http://127.0.0.1:${api.address().port}` } });
  if (!desktop) return;
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  const config = path.join(desktop.dataDir, 'clipper.json');
  fs.writeFileSync(config, '{"port": 0}\n');
  const vault = path.join(desktop.home, 'Archive');
  fs.mkdirSync(vault, { recursive: true });
  await runOrvikCmd(desktop, [{ cmd: 'vault_open', args: { path: vault } }]);
  const session = await launchIntoVault(desktop, vault);

  await session.execute(() => document.querySelector('.settings-btn').click());
  await desktop.waitFor(() => document.querySelector('.set-nav-item[data-section="telegram"]'));
  await session.execute(() => document.querySelector('.set-nav-item[data-section="telegram"]').click());
  await desktop.waitFor(() => document.querySelector('.tg-status')?.textContent === 'Not connected yet: follow the steps above.');

  const saveToken = async (token) => {
    await session.execute((text) => {
      const field = document.querySelector('.tg-token');
      field.value = text;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      document.querySelector('.tg-save').click();
    }, token);
  };

  await saveToken(BAD);
  await desktop.waitFor(() => document.querySelector('.tg-status')?.textContent === '⚠ Telegram: Unauthorized');
  assert.deepEqual(JSON.parse(fs.readFileSync(config, 'utf8')), { port: 0 });

  await recordToasts(session);
  await saveToken(GOOD);
  await desktop.waitFor(() => document.querySelector('.tg-status')?.textContent === 'Bot @journey_notes_bot is saved. Step 4: press Open my bot and then Start in Telegram.');
  await desktop.waitFor((text) => window.__journeyToasts.some((s) => s.text === text), '✓ Bot connected');
  assert.equal(await session.execute(() => document.querySelector('.tg-token').value), '');
  assert.equal(await session.execute(() => document.querySelector('.tg-pair').disabled), false);
  assert.deepEqual(asked, [`/bot${BAD}/getMe`, `/bot${GOOD}/getMe`]);
  const stored = JSON.parse(fs.readFileSync(config, 'utf8'));
  assert.equal(stored.telegramToken, GOOD);
  assert.equal(stored.telegramBot, 'journey_notes_bot');
  assert.equal(fs.statSync(config).mode & 0o777, 0o600);
  // The token reached the settings file and nothing the program wrote out.
  assert.ok(!desktop.log().includes(GOOD));
  await session.execute(() => document.querySelector('.tg-status').scrollIntoView({ block: 'center' }));
  await desktop.screenshot('journey-telegram-token-saved');

  // Receiving is not part of this program: Open my bot says so.
  await session.execute(() => document.querySelector('.tg-pair').click());
  await desktop.waitFor(() => document.querySelector('.tg-status')?.textContent === '⚠ receiving Telegram messages is not part of this program');

  await session.execute(() => document.querySelector('.tg-unlink').click());
  await desktop.waitFor(() => document.querySelector('.tg-status')?.textContent === 'Not connected yet: follow the steps above.');
  assert.equal(JSON.parse(fs.readFileSync(config, 'utf8')).telegramToken, undefined);
});
