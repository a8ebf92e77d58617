// The selection of the note list and the engine that keeps it honest while the list loads pages,
// reloads and changes under it. No DOM: the engine knows the list only through its host.
//
// Exports:
//   new SelectionSet()       ids (insertion order), anchor, rangeAdded;
//                            size, has, toggle, add, setAnchor, range, addAll, replaceAll, clear,
//                            retain(pred) -> removed ids, drag(base, span, adding)
//   new SelectionEngine(host, {retries = 8, waitMs = 50})
//     sel, token, rev, checkSeq, state ('idle' | 'checking' | 'error'), freshGen, listErr
//     check ('idle' | 'checking' | 'error'), ready, listFresh(), listFailed(), cancel(), gesture(),
//     ticket(ids), invalidate(), noteAnchor(), removed(ids), chooseRange(target), chooseAll(),
//     startDrag(anchorId, anchorIndex, adding) -> {move(index)}, reconcile(), retry(),
//     resetCheck(), dropActed(ids)
//   takeTicket(engine) -> ticket | null        none unless the engine is ready
//   ticketHolds(ticket, complain) -> boolean   true without a ticket or with a valid one
//
// Host (the note list): gen(), total(), pageSize(), indexOfId(id) (-1 when not loaded),
// idAt(i) (null when its page is not loaded), hasPage(p), loadPage(p) -> 'complete' | 'cancelled' |
// 'failed', fetchAllIds(), membership(ids) -> the ids still in the search, refresh(), sleep(ms),
// changed(), progress(done, total) (optional), report(kind, detail).
//
// Everything runs on the page's one thread. Superseded work is found by counters compared after
// every await: `token` moves on with each gesture, `rev` with every change of the selection's
// meaning, `checkSeq` with each membership check, and the host's generation with every reload.

const CHECK_BATCH = 500;
const PAGE_FAILURES = 3;

export class SelectionSet {
  constructor() {
    this.ids = new Set();
    this.anchor = null;
    this.rangeAdded = new Set();
  }

  get size() {
    return this.ids.size;
  }

  has(id) {
    return this.ids.has(id);
  }

  toggle(id) {
    this.rangeAdded = new Set();
    this.anchor = id;
    if (this.ids.has(id)) {
      this.ids.delete(id);
      return false;
    }
    this.ids.add(id);
    return true;
  }

  add(id) {
    this.ids.add(id);
  }

  setAnchor(id) {
    this.rangeAdded = new Set();
    this.anchor = id;
  }

  // Successive ranges from one anchor replace each other; what was selected before the first stays.
  range(ids) {
    for (const id of this.rangeAdded) this.ids.delete(id);
    const added = new Set();
    for (const id of ids) {
      if (this.ids.has(id)) continue;
      this.ids.add(id);
      added.add(id);
    }
    this.rangeAdded = added;
  }

  addAll(ids) {
    for (const id of ids) this.ids.add(id);
    this.rangeAdded = new Set();
    this.anchor = null;
  }

  replaceAll(ids) {
    this.ids = new Set(ids);
    this.rangeAdded = new Set();
    this.anchor = null;
  }

  clear() {
    this.ids = new Set();
    this.rangeAdded = new Set();
    this.anchor = null;
  }

  retain(keep) {
    const removed = [];
    for (const id of [...this.ids]) {
      if (keep(id)) continue;
      this.ids.delete(id);
      this.rangeAdded.delete(id);
      removed.push(id);
    }
    if (this.anchor != null && !keep(this.anchor)) this.anchor = null;
    return removed;
  }

  drag(base, span, adding) {
    const next = new Set(base);
    for (const id of span) {
      if (adding) next.add(id);
      else next.delete(id);
    }
    this.ids = next;
    this.rangeAdded = new Set();
  }
}

export class SelectionEngine {
  constructor(host, { retries = 8, waitMs = 50 } = {}) {
    this.host = host;
    this.sel = new SelectionSet();
    this.token = 0;
    this.rev = 0;
    this.checkSeq = 0;
    this.state = 'idle';
    this.freshGen = -1;
    this.listErr = false;
    this.drags = new Set();
    this.anchorHint = -1;
    this.retries = retries;
    this.waitMs = waitMs;
  }

  get check() {
    if (this.listErr || this.state === 'error') return 'error';
    if (this.state === 'checking' || this.host.gen() !== this.freshGen) return 'checking';
    return 'idle';
  }

  get ready() {
    return this.check === 'idle';
  }

  changed() {
    this.host.changed();
  }

  listFresh() {
    this.freshGen = this.host.gen();
    this.listErr = false;
    this.changed();
  }

  listFailed() {
    this.checkSeq++;
    this.listErr = true;
    this.state = this.sel.size ? 'error' : 'idle';
    this.changed();
  }

  cancel() {
    this.token++;
    this.rev++;
    this.drags.clear();
  }

  gesture() {
    this.rev++;
    this.drags.clear();
    return ++this.token;
  }

  ticket(ids) {
    const list = ids ? [...ids] : [...this.sel.ids];
    const rev = this.rev;
    const engine = this;
    return {
      ids: list,
      get valid() {
        if (engine.rev !== rev || !engine.ready) return false;
        if (engine.sel.size !== list.length) return false;
        return list.every((id) => engine.sel.has(id));
      },
    };
  }

  invalidate() {
    this.checkSeq++;
    this.state = 'checking';
    this.changed();
  }

  noteAnchor() {
    const anchor = this.sel.anchor;
    if (anchor == null) return;
    const index = this.host.indexOfId(anchor);
    if (index >= 0) this.anchorHint = index;
  }

  removed(ids) {
    this.rev++;
    const gone = new Set(ids);
    for (const drag of this.drags) drag.base = new Set([...drag.base].filter((id) => !gone.has(id)));
  }

  resetCheck() {
    this.checkSeq++;
    this.state = 'idle';
    this.changed();
  }

  dropActed(ids) {
    const gone = new Set(ids);
    const removed = this.sel.retain((id) => !gone.has(id));
    if (removed.length) this.removed(removed);
    this.changed();
  }

  pageOf(index) {
    return Math.floor(index / this.host.pageSize());
  }

  // Loads every page from the page of index a to that of index b.
  async loadSpan(a, b, token) {
    const host = this.host;
    const first = this.pageOf(Math.min(a, b));
    const last = this.pageOf(Math.max(a, b));
    for (let page = first; page <= last; page++) {
      let attempts = 0;
      let failures = 0;
      while (!host.hasPage(page)) {
        if (token !== this.token) return 'cancelled';
        if (page * host.pageSize() >= host.total()) return token === this.token ? 'complete' : 'cancelled';
        if (++attempts > this.retries) return 'failed';
        const gen = host.gen();
        const result = await host.loadPage(page);
        if (token !== this.token) return 'cancelled';
        if (result === 'failed') {
          if (++failures >= PAGE_FAILURES) return 'failed';
          await host.sleep(this.waitMs);
          continue;
        }
        if (result === 'cancelled' || host.gen() !== gen) return 'cancelled';
      }
    }
    return token === this.token ? 'complete' : 'cancelled';
  }

  // The index of an id, looking in up to five pages around the hint.
  async locate(id, hint, token) {
    const host = this.host;
    const found = host.indexOfId(id);
    if (found >= 0) return { index: found };
    if (!(hint >= 0)) return { lost: true };
    const total = host.total();
    if (total <= 0) return { lost: true };
    const base = this.pageOf(Math.min(hint, total - 1));
    const lastPage = this.pageOf(total - 1);
    for (const delta of [0, -1, 1, -2, 2]) {
      const page = base + delta;
      if (page < 0 || page > lastPage) continue;
      const result = await this.loadSpan(page * host.pageSize(), page * host.pageSize(), token);
      if (result !== 'complete') return { result };
      const index = host.indexOfId(id);
      if (index >= 0) return { index };
    }
    return { lost: true };
  }

  async chooseRange(target) {
    const host = this.host;
    const token = this.gesture();
    const failed = () => {
      host.report('range-failed');
      return 'failed';
    };
    for (let round = 0; round < this.retries; round++) {
      if (token !== this.token) return 'cancelled';
      const gen = host.gen();
      const byIndex = typeof target === 'number';
      const targetId = byIndex ? host.idAt(target) : target;
      if (byIndex && targetId == null) {
        const loaded = await this.loadSpan(target, target, token);
        if (loaded === 'failed') return failed();
        continue;
      }
      const anchor = this.sel.anchor;
      if (anchor == null) {
        const index = host.indexOfId(targetId);
        if (index < 0) continue;
        this.sel.toggle(targetId);
        this.anchorHint = index;
        this.changed();
        return 'complete';
      }
      const from = await this.locate(anchor, this.anchorHint, token);
      if (from.lost) {
        host.report('anchor-lost');
        return 'cancelled';
      }
      if (from.result === 'failed') return failed();
      if (from.result) {
        if (token !== this.token) return 'cancelled';
        continue;
      }
      const to = byIndex ? { index: host.indexOfId(targetId) } : await this.locate(targetId, -1, token);
      if (to.result === 'failed') return failed();
      if (to.result) {
        if (token !== this.token) return 'cancelled';
        continue;
      }
      if (to.lost || to.index < 0) continue;
      const span = await this.loadSpan(from.index, to.index, token);
      if (span === 'failed') return failed();
      if (span !== 'complete' || host.gen() !== gen) {
        if (token !== this.token) return 'cancelled';
        continue;
      }
      const a = host.indexOfId(anchor);
      const b = host.indexOfId(targetId);
      if (a < 0 || b < 0) continue;
      const ids = [];
      for (let i = Math.min(a, b); i <= Math.max(a, b); i++) ids.push(host.idAt(i));
      if (ids.some((id) => id == null)) continue;
      this.sel.range(ids);
      this.anchorHint = a;
      this.changed();
      return 'complete';
    }
    if (token !== this.token) return 'cancelled';
    return failed();
  }

  async chooseAll() {
    const host = this.host;
    const token = this.gesture();
    for (let round = 0; round < this.retries; round++) {
      if (token !== this.token) return 'cancelled';
      const gen = host.gen();
      const rev = this.rev;
      let ids;
      try {
        ids = await host.fetchAllIds();
      } catch (error) {
        if (token !== this.token) return 'cancelled';
        host.report('select-failed', String(error && error.message !== undefined ? error.message : error));
        return 'failed';
      }
      if (token !== this.token) return 'cancelled';
      const list = Array.isArray(ids) ? ids : [];
      if (host.gen() !== gen || this.rev !== rev || new Set(list).size !== list.length) {
        await host.sleep(this.waitMs);
        continue;
      }
      if (host.progress) host.progress(list.length, list.length);
      this.sel.replaceAll(list);
      this.noteAnchor();
      this.changed();
      return 'complete';
    }
    if (token !== this.token) return 'cancelled';
    host.report('select-failed');
    return 'failed';
  }

  startDrag(anchorId, anchorIndex, adding) {
    const token = this.gesture();
    const drag = { base: new Set(this.sel.ids), target: anchorIndex, applied: -1, running: false };
    this.drags.add(drag);
    const engine = this;
    const host = this.host;
    async function step() {
      drag.running = true;
      try {
        for (let round = 0; round < engine.retries && drag.applied !== drag.target; round++) {
          if (token !== engine.token || !engine.drags.has(drag)) return;
          const target = drag.target;
          const gen = host.gen();
          const rev = engine.rev;
          const loaded = await engine.loadSpan(target, target, token);
          if (loaded === 'failed') {
            host.report('range-failed');
            return;
          }
          if (loaded !== 'complete') continue;
          const from = await engine.locate(anchorId, anchorIndex, token);
          if (from.lost) {
            host.report('anchor-lost');
            return;
          }
          if (from.result === 'failed') {
            host.report('range-failed');
            return;
          }
          if (from.result) continue;
          const span = await engine.loadSpan(from.index, target, token);
          if (span === 'failed') {
            host.report('range-failed');
            return;
          }
          if (token !== engine.token || !engine.drags.has(drag)) return;
          if (span !== 'complete' || host.gen() !== gen || engine.rev !== rev) continue;
          const a = host.indexOfId(anchorId);
          if (a < 0) continue;
          const ids = [];
          for (let i = Math.min(a, target); i <= Math.max(a, target); i++) ids.push(host.idAt(i));
          if (ids.some((id) => id == null)) continue;
          engine.sel.drag(drag.base, ids, adding);
          drag.applied = target;
          engine.changed();
        }
      } finally {
        drag.running = false;
      }
    }
    return {
      move(index) {
        drag.target = index;
        if (!drag.running) step();
      },
    };
  }

  async reconcile() {
    const host = this.host;
    const seq = ++this.checkSeq;
    for (;;) {
      if (seq !== this.checkSeq) return;
      if (!this.sel.size) {
        this.setState('idle');
        return;
      }
      const gen = host.gen();
      const unloaded = [...this.sel.ids].filter((id) => host.indexOfId(id) < 0);
      if (!unloaded.length) {
        this.setState('idle');
        return;
      }
      this.setState('checking');
      const members = new Set();
      for (let at = 0; at < unloaded.length; at += CHECK_BATCH) {
        let answer;
        try {
          answer = await host.membership(unloaded.slice(at, at + CHECK_BATCH));
        } catch (error) {
          if (seq !== this.checkSeq) return;
          this.setState('error');
          host.report('check-failed', String(error && error.message !== undefined ? error.message : error));
          return;
        }
        if (seq !== this.checkSeq) return;
        for (const id of answer || []) members.add(id);
      }
      if (host.gen() !== gen) continue;
      const checked = new Set(unloaded);
      const removed = this.sel.retain((id) => !checked.has(id) || members.has(id) || host.indexOfId(id) >= 0);
      if (removed.length) this.removed(removed);
      const left = [...this.sel.ids].some((id) => !checked.has(id) && host.indexOfId(id) < 0);
      if (!left) {
        this.setState('idle');
        return;
      }
    }
  }

  setState(state) {
    if (this.state === state) return;
    this.state = state;
    this.changed();
  }

  async retry() {
    this.state = 'checking';
    this.changed();
    try {
      await this.host.refresh();
    } catch (error) {
      this.setState('error');
      this.host.report('check-failed', String(error && error.message !== undefined ? error.message : error));
      return;
    }
    if (this.state === 'checking') await this.reconcile();
  }
}

export function takeTicket(engine) {
  return engine.ready ? engine.ticket() : null;
}

export function ticketHolds(ticket, complain) {
  if (!ticket || ticket.valid) return true;
  if (complain) complain();
  return false;
}
