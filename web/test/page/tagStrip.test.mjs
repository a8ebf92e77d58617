// The note footer's tag strip in the preview program on a phone-sized window, in Chromium under the
// production policy: swipes fold and unfold it, the folded line names the tags, a click unfolds it,
// the choice outlives a reload, and a wide window never shows it folded.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { chromiumMissing, startPageHarness } from './support/browser.mjs';
import { openDemoNote } from './support/demoNote.mjs';

const skip = chromiumMissing() || false;
const harness = skip ? null : await startPageHarness();
const TITLE = 'Boiler service checklist';
const PHONE = { width: 400, height: 800 };

async function openOnPhone(t, localStorage) {
  const session = await openDemoNote(harness, t, TITLE, { viewport: PHONE, hasTouch: true, localStorage });
  await session.page.waitForSelector('.np-footer');
  return session;
}

// A one-finger swipe on the footer from its middle by (dx, dy).
function swipe(page, dx, dy) {
  return page.evaluate(([mx, my]) => {
    const footer = document.querySelector('.np-footer');
    const r = footer.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const send = (kind, px, py) => {
      const point = new Touch({ identifier: 1, target: footer, clientX: px, clientY: py });
      const touches = kind === 'touchend' ? [] : [point];
      footer.dispatchEvent(new TouchEvent(kind, { bubbles: true, cancelable: true, touches, targetTouches: touches, changedTouches: [point] }));
    };
    send('touchstart', x, y);
    send('touchmove', x + mx / 2, y + my / 2);
    send('touchend', x + mx, y + my);
  }, [dx, dy]);
}

const look = (page) => page.evaluate(() => {
  const line = document.querySelector('.np-tags-line');
  return {
    folded: document.querySelector('.np-footer').classList.contains('np-footer-folded'),
    line: line.hidden ? null : line.textContent,
    tagsShown: !document.querySelector('.np-tags').hidden,
    stored: localStorage.getItem('t4vlen.tagsFolded'),
  };
});

const chipNames = (page) => page.$$eval('.np-tags .tf-chips .chip', (chips) => chips.map((c) => c.firstChild.textContent.trim()));

test('phone: swipes fold and unfold the footer; the folded line names the tags; a click unfolds it', { skip }, async (t) => {
  const session = await openOnPhone(t);
  const { page } = session;
  assert.equal(await page.evaluate(() => document.body.dataset.layout), 'phone');
  assert.deepEqual(await look(page), { folded: false, line: null, tagsShown: true, stored: null });
  const names = await chipNames(page);
  assert.ok(names.length >= 1, 'the demo note has tags');
  const expected = `▲ ${names.length} ${names.length === 1 ? 'tag' : 'tags'} · ${names[0]}`;

  // Too short, or more sideways than down: nothing folds.
  await swipe(page, 0, 30);
  await swipe(page, 80, 50);
  assert.equal((await look(page)).folded, false);

  const before = await page.evaluate(() => document.querySelector('.np-footer').getBoundingClientRect().height);
  // The footer's animations are noted as they start: a loaded machine can end a 180 ms animation
  // before the test gets to look at the running ones.
  await page.evaluate(() => {
    window.__footerAnimations = [];
    const animate = Element.prototype.animate;
    Element.prototype.animate = function (frames, options) {
      const animation = animate.call(this, frames, options);
      if (this.classList.contains('np-footer')) {
        const timing = animation.effect.getTiming();
        const kept = animation.effect.getKeyframes();
        window.__footerAnimations.push({ duration: timing.duration, easing: timing.easing, from: kept[0].height, to: kept[kept.length - 1].height });
      }
      return animation;
    };
  });
  await swipe(page, 5, 60);
  assert.deepEqual(await look(page), { folded: true, line: expected, tagsShown: false, stored: '1' });
  const animation = await page.evaluate(() => window.__footerAnimations);
  assert.equal(animation.length, 1);
  assert.equal(animation[0].duration, 180);
  assert.equal(animation[0].easing, 'ease-out');
  assert.ok(Math.abs(parseFloat(animation[0].from) - before) < 0.01, `from ${animation[0].from}, open ${before} px`);
  assert.ok(parseFloat(animation[0].to) < before, `to ${animation[0].to}`);
  assert.equal(await page.getAttribute('.np-tags-line', 'title'), 'Show tags');
  // The fold's animation has run its course.
  await page.evaluate(() => Promise.all(document.querySelector('.np-footer').getAnimations().map((a) => a.finished)));
  const after = await page.evaluate(() => document.querySelector('.np-footer').getBoundingClientRect().height);
  assert.ok(after < before, `folded footer ${after} px, open ${before} px`);
  await session.screenshot('tag-strip-folded');

  // Swiping down again changes nothing; up unfolds.
  await swipe(page, 0, 70);
  assert.equal((await look(page)).stored, '1');
  await swipe(page, -10, -45);
  assert.deepEqual(await look(page), { folded: false, line: null, tagsShown: true, stored: '0' });

  await swipe(page, 0, 45);
  assert.equal((await look(page)).folded, true);
  await page.click('.np-tags-line');
  assert.deepEqual(await look(page), { folded: false, line: null, tagsShown: true, stored: '0' });
});

test('a stored fold holds after a reload on a phone; a wide window shows the whole footer', { skip }, async (t) => {
  const session = await openOnPhone(t, { 't4vlen.tagsFolded': '1' });
  const { page } = session;
  const look1 = await look(page);
  assert.equal(look1.folded, true);
  assert.match(look1.line, /^▲ \d tags? · /);
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.waitForFunction(() => document.body.dataset.layout === 'desktop');
  assert.deepEqual(await look(page), { folded: false, line: null, tagsShown: true, stored: '1' });
  // Swipes do nothing outside the phone layout.
  await swipe(page, 0, 60);
  assert.equal((await look(page)).folded, false);
  await page.setViewportSize(PHONE);
  await page.waitForFunction(() => document.querySelector('.np-footer').classList.contains('np-footer-folded'));
});
