// A right click as the page hears it, sent through script. WebKitWebDriver turns a pointer action
// with button 2 into a context-menu event followed by a left click at the same spot; that click
// deselects a card and closes the menu just opened, so no journey right-clicks through actions.
//
//   await openContextMenu(session, selector, { x, y })
//       sends `contextmenu` (button 2, bubbling, cancelable) to the element that lies on top at a
//       point of the first element `selector` finds: its centre, or (x, y) from its top left
//       corner. Fails when nothing matches or something else covers that point. Answers whether
//       the page took the event (called preventDefault), as it does when it opens its own menu.
export async function openContextMenu(session, selector, { x, y } = {}) {
  const sent = await session.execute((sel, dx, dy) => {
    const element = document.querySelector(sel);
    if (!element) return { error: `nothing matches ${sel}` };
    const box = element.getBoundingClientRect();
    const clientX = box.left + (dx ?? box.width / 2);
    const clientY = box.top + (dy ?? box.height / 2);
    const target = document.elementFromPoint(clientX, clientY);
    if (!target || !element.contains(target)) {
      return { error: `${sel} is not on top at (${clientX}, ${clientY}): ${target ? target.outerHTML.slice(0, 160) : 'outside the view'}` };
    }
    const event = new MouseEvent('contextmenu', {
      bubbles: true,
      cancelable: true,
      composed: true,
      view: window,
      clientX,
      clientY,
      screenX: window.screenX + clientX,
      screenY: window.screenY + clientY,
      button: 2,
      buttons: 2,
    });
    return { taken: !target.dispatchEvent(event) };
  }, selector, x ?? null, y ?? null);
  if (sent.error) throw new Error(`right click: ${sent.error}`);
  return sent.taken;
}
