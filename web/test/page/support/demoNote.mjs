// The preview program with one of its demo notes open.
//
//   const session = await openDemoNote(harness, t, title, options)   the demo vault chosen on the
//     start screen, the note with that title clicked in the list and shown in the pane; options go
//     to harness.open (e.g. a phone's viewport and touch)
export async function openDemoNote(harness, t, title, options = {}) {
  const session = await harness.open(t, options);
  const { page } = session;
  await page.click('button:has-text("Choose folder")');
  await page.click(`.note-card:has(.note-card-title-text:text-is("${title}"))`);
  await page.waitForFunction((text) => document.querySelector('.np-title')?.value === text, title);
  return session;
}
