// The real program in Russian: with `orvik.lang` "ru" stored through WebDriver and settings that name
// a vault folder deleted meanwhile, the reloaded setup screen reads in Russian with the path
// unchanged, and the program's `ui-lang` file holds "ru". A shot of the screen is kept.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO_ROOT } from '../../build.mjs';
import { JOURNEY_MS, startDesktop, waitUntil } from './support/desktop.mjs';

const RU = JSON.parse(fs.readFileSync(path.join(REPO_ROOT, 'web/src/i18n/ru.json'), 'utf8'));

test('the setup screen in Russian after a reload, the path of the deleted folder kept', { timeout: JOURNEY_MS }, async (t) => {
  const desktop = await startDesktop(t);
  if (!desktop) return;
  const gone = path.join(desktop.home, 'Старый архив (2024)');
  fs.mkdirSync(desktop.dataDir, { recursive: true });
  fs.writeFileSync(path.join(desktop.dataDir, 'config.json'), JSON.stringify({ lastVault: gone }));

  const session = await desktop.launchMain();
  await desktop.waitFor(() => document.querySelector('.setup .setup-msg:not([hidden])'));
  assert.equal(await session.execute(() => document.documentElement.lang), 'en');
  await session.execute(() => localStorage.setItem('orvik.lang', 'ru'));
  await session.refresh();
  await desktop.waitFor(() => document.documentElement.lang === 'ru' && document.querySelector('.setup .setup-msg:not([hidden])'));

  const setup = await session.execute(() => ({
    message: document.querySelector('.setup-msg').textContent,
    button: document.querySelector('.setup-choose').textContent.trim(),
    texts: [...document.querySelectorAll('.setup *')].filter((el) => !el.children.length && el.textContent.trim()).map((el) => el.textContent.trim()),
  }));
  assert.equal(setup.message, `⚠ ${gone} ${RU['does not exist']}`);
  assert.equal(setup.button, RU['Choose another folder…']);
  const english = setup.texts.filter((text) => Object.hasOwn(RU, text) && RU[text] !== text);
  assert.deepEqual(english, [], 'no English text that has a Russian translation');
  await desktop.screenshot('journey-translations-ru-setup');

  // The page told the program its language: the native menu follows it from the next start.
  const uiLang = path.join(desktop.dataDir, 'ui-lang');
  const written = () => (fs.existsSync(uiLang) ? fs.readFileSync(uiLang, 'utf8').trim() : null);
  await waitUntil(() => written() === 'ru', () => `"ru" in ${uiLang} (it holds ${JSON.stringify(written())})`);
});
