// The index runners against the preview back end in Chromium: the header's line (its text and its
// run mark) while a full reindex and a catch-up run, and the rebuild tracker the note list reads,
// fed only while a runner runs and cleared at its end.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness({ fixtures: { indexProbe: 'fixtures/indexProbe.js' } });

test('a full reindex shows the rebuild and feeds the rebuild tracker; a catch-up shows its counts and does not rebuild', { skip }, async (t) => {
  const session = await harness.open(t, { path: '/fixtures/indexProbe/' });
  const { page } = session;
  await page.waitForSelector('#app[data-ready="yes"]', { state: 'attached' });

  const summary = await page.evaluate(() => window.probe.full());
  assert.equal(summary.errors, 0);
  const full = await page.evaluate(() => window.probe.seen());
  assert.equal(full.texts[0], '⟳ Syncing index');
  assert.match(full.texts[1], /^⟳ Rebuilding the search index: \d+ of \d+$/);
  assert.equal(full.texts[full.texts.length - 1], '✓ Index up to date');
  const active = full.states.filter((s) => s.active);
  assert.ok(active.length >= 2, JSON.stringify(full.states));
  assert.ok(active.every((s) => s.total > 0 && s.done <= s.total));
  assert.equal(full.notes[0], 'Rebuilding the search index…');
  assert.deepEqual(full.states[full.states.length - 1], { active: false, done: 0, total: 0 }, 'cleared at the end');
  assert.deepEqual([full.now.active, full.note], [false, '']);

  // The run mark: "running" while the catch-up goes on, "over" once it ended (as after the full run).
  const marks = await page.evaluate(async () => {
    const line = document.getElementById('sync-status');
    const before = line.dataset.run;
    const done = window.probe.catchUp();
    const during = line.dataset.run;
    await done;
    return [before, during, line.dataset.run];
  });
  assert.deepEqual(marks, ['over', 'running', 'over']);
  const catchUp = await page.evaluate(() => window.probe.seen());
  assert.equal(catchUp.texts[0], '⟳ Syncing index');
  assert.ok(catchUp.texts.slice(1, -1).every((text) => /^⟳ Syncing \d+ \/ \d+$/.test(text)), JSON.stringify(catchUp.texts));
  assert.ok(catchUp.texts.length > 2, 'the catch-up shows its counts as it goes');
  assert.equal(catchUp.texts.at(-1), '✓ Index up to date');
  assert.ok(catchUp.states.every((s) => !s.active), JSON.stringify(catchUp.states));
});
