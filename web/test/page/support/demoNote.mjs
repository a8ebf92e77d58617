// The preview program with one of its demo notes open.
//
//   const session = await openDemoNote(harness, t, title)   the demo vault chosen on the start
//     screen, the note with that title clicked in the list and shown in the pane
export async function openDemoNote(harness, t, title) {
  const session = await harness.open(t);
  const { page } = session;
  await page.click('button:has-text("Choose folder")');
  await page.click(`.note-card:has(.note-card-title-text:text-is("${title}"))`);
  await page.waitForFunction((text) => document.querySelector('.np-title')?.value === text, title);
  return session;
}
