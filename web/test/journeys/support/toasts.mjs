// The toasts a page shows, recorded as they appear. A toast stays a few seconds (2.5 s, 6 s for an
// error) and is then hidden, so a poll from a loaded machine may come too late to see it; the record
// keeps every toast shown since recording started (in this page: a reload ends it).
//
//   await recordToasts(session)     starts a fresh record in the current page
//   window.__journeyToasts          in the page: [{text, err}] in the order shown, e.g.
//                                   await desktop.waitFor((t) => window.__journeyToasts.some((s) => s.text === t), '✓ Done')
export function recordToasts(session) {
  return session.execute(() => {
    window.__journeyToastObserver?.disconnect();
    const shown = [];
    const state = () => {
      const el = document.querySelector('.toast.show');
      return el ? { key: `${el.className}\n${el.textContent}`, text: el.textContent, err: el.classList.contains('err') } : null;
    };
    // A toast already up when the record starts is not one of those it waits for.
    let last = state()?.key ?? null;
    window.__journeyToasts = shown;
    window.__journeyToastObserver = new MutationObserver(() => {
      const now = state();
      if (now && now.key !== last) shown.push({ text: now.text, err: now.err });
      last = now ? now.key : null;
    });
    window.__journeyToastObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });
    return true;
  });
}
