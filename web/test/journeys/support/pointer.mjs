// Real pointer clicks through WebDriver actions (left button only: a right click goes through
// contextMenu.mjs).
//
//   await clickWith(session, selector, keys)   a click on the element, with keys held meanwhile
//   await clickAt(session, { x, y })           a click at a point of the page

// A real click on the element the selector finds, with keys held down meanwhile.
export async function clickWith(session, selector, keys = []) {
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: selector });
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = keys.map((value) => ({ type: 'keyUp', value }));
  await session.cmd('POST', '/actions', {
    actions: [
      { type: 'key', id: 'keyboard', actions: [...down, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, ...up] },
      {
        type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pause', duration: 0 },
          { type: 'pointerMove', origin: found, x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ],
  });
  await session.cmd('DELETE', '/actions');
}

// A real click at a point of the page.
export async function clickAt(session, { x, y }) {
  await session.cmd('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', origin: 'viewport', x, y }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
    }],
  });
  await session.cmd('DELETE', '/actions');
}
