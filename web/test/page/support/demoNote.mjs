// The preview program with one of its demo notes open.
//
//   const session = await openDemoNote(harness, t, title, options)   the demo vault chosen on the
//     start screen, the note with that title clicked in the list and shown in the pane; options go
//     to harness.open (e.g. a phone's viewport and touch)
import { afterFrames } from './browser.mjs';

// After the setup screen opened a vault, the first-run welcome window covers the page: it is
// closed with "Start with an empty vault".
export async function closeWelcome(page) {
  await page.click('.modal.welcome .modal-actions .btn.secondary');
  await page.waitForSelector('.modal.welcome', { state: 'detached' });
}

export async function openDemoNote(harness, t, title, options = {}) {
  const session = await harness.open(t, options);
  const { page } = session;
  await page.click('.setup-choose');
  await closeWelcome(page);
  // The list has its first page once the count shows a number ("…" while it loads).
  await page.waitForFunction(() => /\d/.test(document.querySelector('.list-count')?.textContent || ''), null, { polling: 100 });
  const card = `.note-card:has(.note-card-title-text:text-is("${title}"))`;
  await page.waitForSelector(card, { state: 'attached' });
  // The card may lie below the visible part of the list. The list draws its rows anew after each
  // scroll, so a click that scrolls first chases cards being replaced: the card is brought into
  // view here and the list's pass (in the next frame) is over before the click.
  await page.evaluate((text) => {
    const shown = [...document.querySelectorAll('.note-card')].find((el) => el.querySelector('.note-card-title-text')?.textContent === text);
    shown.scrollIntoView({ block: 'nearest' });
  }, title);
  await afterFrames(page);
  await page.click(card);
  // Checked every 100 ms: the check does not hang on the page drawing frames.
  try {
    await page.waitForFunction((text) => document.querySelector('.np-title')?.value === text, title, { polling: 100 });
  } catch (error) {
    const shown = await page.evaluate(() => ({
      title: document.querySelector('.np-title')?.value ?? null,
      count: document.querySelector('.list-count')?.textContent ?? null,
      cards: [...document.querySelectorAll('.note-card-title-text')].slice(0, 5).map((el) => el.textContent),
    })).catch(() => null);
    error.message = `the note "${title}" did not open; the page shows ${JSON.stringify(shown)}\n${error.message}`;
    throw error;
  }
  return session;
}
