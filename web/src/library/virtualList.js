// A scrolling list that keeps only the rows near the visible part in the page; every other row is
// height in a spacer. It knows nothing of what the rows show: the owner says how many rows there
// are, how tall each is and how to fill a row element, and hears which rows are present. The
// present rows are in the page in their order, so focus and reading order follow the list.
//
// Exports:
//   new VirtualList(scroller, options)
//     options: rowHeight(i) -> CSS pixels (for a measured row: its height until it is measured)
//              render(i, element)   fills the list's row element (on every pass), or
//              create(i) -> element the owner makes the whole row (class "vrow"), once: it is made
//                                   again only after redraw()
//              rowKey(i) -> key | null   rows are measured: a row with a key takes the height it
//                                   has as drawn, measured again on every pass it is present and
//                                   kept by its key until the width changes; a row without one
//                                   (not loaded yet) takes rowHeight(i)
//              rowClass (extra class of every row the list makes), overscan (rows beyond each
//              edge, 6), onRange(first, end) (end exclusive)
//   list.setCount(n), getCount(), refresh() (heights may have changed), rerender(), redraw() (the
//   present rows are made again), refreshIndex(i), scrollToIndex(i), scrollTop(), topIndex() (-1
//   without rows), offsetOf(i), scrollToOffset(y), flush() (run the pending pass now),
//   rowElement(i) (the present element or null), presentRows() ([i, element] of the rows in the
//   page, in no set order), dispose()
//
// Work happens in one pass per animation frame or, when frames do not come (a hidden or throttled
// window), 150 ms after it was asked for, whichever is first. Offsets are rebuilt only when row
// heights may have changed: a width change, refresh() or a measured row whose height differs from
// the one in force; never a plain scroll. A rebuild keeps the row at the top of the view where it
// is, so rows measured above or below it never move what the user looks at.

const FALLBACK_MS = 150;
// Passes of placing and measuring in one update: the rows that come into view once measured rows
// got shorter are measured too, and then the view stands.
const MEASURE_ROUNDS = 3;

export class VirtualList {
  constructor(scroller, options = {}) {
    this.scroller = scroller;
    this.rowHeight = options.rowHeight;
    this.render = options.render;
    this.create = options.create || null;
    this.rowKey = options.rowKey || null;
    this.heights = new Map();
    this.rowClass = options.rowClass || '';
    this.overscan = options.overscan ?? 6;
    this.onRange = options.onRange || null;
    this.count = 0;
    this.offsets = null;
    this.rows = new Map();
    this.needMeasure = true;
    this.lastWidth = -1;
    this.lastHeight = -1;
    this.frame = 0;
    this.timer = 0;

    scroller.classList.add('vlist');
    this.spacer = document.createElement('div');
    this.spacer.className = 'vlist-spacer';
    scroller.append(this.spacer);
    this.runPass = () => this.flush();
    this.onScroll = () => this.schedule();
    scroller.addEventListener('scroll', this.onScroll, { passive: true });
    this.observer = new ResizeObserver((entries) => this.sizeChanged(entries));
    this.observer.observe(scroller);
  }

  sizeChanged(entries) {
    const entry = entries[entries.length - 1];
    const rect = entry && entry.contentRect;
    const width = Math.round(rect ? rect.width : this.scroller.clientWidth);
    const height = Math.round(rect ? rect.height : this.scroller.clientHeight);
    if (width === this.lastWidth && height === this.lastHeight) return;
    if (width !== this.lastWidth) {
      this.needMeasure = true;
      this.heights.clear();
    }
    this.lastWidth = width;
    this.lastHeight = height;
    this.schedule();
  }

  schedule() {
    if (this.frame || this.timer) return;
    this.frame = requestAnimationFrame(this.runPass);
    this.timer = setTimeout(this.runPass, FALLBACK_MS);
  }

  flush() {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = 0;
    if (this.needMeasure) this.measure();
    this.update();
  }

  setCount(n) {
    this.count = Math.max(0, Math.floor(Number(n) || 0));
    this.needMeasure = true;
    this.schedule();
  }

  getCount() {
    return this.count;
  }

  refresh() {
    this.needMeasure = true;
    this.schedule();
  }

  rerender() {
    this.schedule();
  }

  redraw() {
    for (const el of this.rows.values()) el.remove();
    this.rows.clear();
    this.schedule();
  }

  refreshIndex(i) {
    const el = this.rows.get(i);
    if (!el || this.create) return;
    this.render(i, el);
    // A measured row keeps the height read at its last pass; what it shows now (a note's first
    // snippet after a save) may need another, so the next pass measures it again.
    if (this.rowKey) this.schedule();
  }

  dispose() {
    this.scroller.removeEventListener('scroll', this.onScroll);
    this.observer.disconnect();
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = 0;
  }

  // The height row i takes: its measured one when it has a key and was measured.
  heightOf(i) {
    if (this.rowKey) {
      const key = this.rowKey(i);
      if (key != null && this.heights.has(key)) return this.heights.get(key);
    }
    return Number(this.rowHeight(i) || 0);
  }

  rowElement(i) {
    return this.rows.get(i) || null;
  }

  presentRows() {
    return [...this.rows];
  }

  // Offsets for the current count, rebuilt first when they are due or missing.
  ensureOffsets() {
    if (this.needMeasure || !this.offsets || this.offsets.length !== this.count + 1) this.measure();
    return this.offsets;
  }

  // Offsets again, keeping the row at the top of the view the top row, with its top edge where it
  // was. When its own height changed so that the part above the view is now all of it, its bottom
  // edge stays instead (a stand-in at the top that became a shorter card), or, when even that
  // would show a row above it, its top goes to the top of the view.
  // `from`: the first row whose height may differ (the rows above it keep their offsets).
  measure(topRowChanged = false, from = 0) {
    this.needMeasure = false;
    const scroller = this.scroller;
    let keep = null;
    if (scroller.scrollTop > 0 && this.offsets && this.offsets.length > 1) {
      const row = this.rowAt(scroller.scrollTop);
      let into = scroller.scrollTop - this.offsets[row];
      if (topRowChanged) {
        const shown = this.offsets[row + 1] - this.offsets[row] - into;
        const height = this.heightOf(row);
        if (into >= height) into = Math.max(0, height - shown);
      }
      keep = { row, into };
    }
    const n = this.count;
    const reuse = this.offsets && this.offsets.length === n + 1;
    const offsets = reuse ? this.offsets : new Float64Array(n + 1);
    offsets[0] = 0;
    for (let i = reuse ? Math.max(0, Math.min(from, n)) : 0; i < n; i++) offsets[i + 1] = offsets[i] + this.heightOf(i);
    this.offsets = offsets;
    this.spacer.style.height = `${offsets[n]}px`;
    if (keep) scroller.scrollTop = offsets[Math.min(keep.row, n)] + keep.into;
  }

  // The first row whose bottom lies below y.
  rowAt(y) {
    const offsets = this.offsets;
    const n = offsets.length - 1;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return Math.max(0, Math.min(lo, n - 1));
  }

  topIndex() {
    if (this.count === 0) return -1;
    this.ensureOffsets();
    return this.rowAt(this.scroller.scrollTop);
  }

  offsetOf(i) {
    const offsets = this.ensureOffsets();
    const at = Math.max(0, Math.min(this.count, Math.floor(Number(i) || 0)));
    return offsets[at];
  }

  scrollTop() {
    this.scrollToOffset(0);
  }

  scrollToOffset(y) {
    this.scroller.scrollTop = Math.max(0, Number(y) || 0);
    this.schedule();
  }

  viewHeight() {
    return this.scroller.clientHeight || window.innerHeight;
  }

  scrollToIndex(i) {
    if (!(i >= 0 && i < this.count)) return;
    const offsets = this.ensureOffsets();
    const top = offsets[i];
    const bottom = offsets[i + 1];
    const view = this.scroller.scrollTop;
    const height = this.viewHeight();
    if (top < view) this.scrollToOffset(top);
    else if (bottom > view + height) this.scrollToOffset(bottom - height);
  }

  update() {
    if (this.count === 0) {
      for (const el of this.rows.values()) el.remove();
      this.rows.clear();
      return;
    }
    let range = this.place(false);
    let settled = false;
    for (let round = 1; round < MEASURE_ROUNDS && !settled; round++) {
      const changed = this.takeHeights();
      if (!changed) {
        settled = true;
        break;
      }
      this.measure(changed.has(this.rowAt(this.scroller.scrollTop)), Math.min(...changed));
      range = this.place(round === MEASURE_ROUNDS - 1);
    }
    // Rows that came into view in the last round stand at the height the offsets give them (so the
    // page shows what the offsets say) until the next pass measures them.
    if (!settled) this.schedule();
    const [first, end] = range;
    if (end > first && this.onRange) this.onRange(first, end);
  }

  // Puts the rows of the view (and the overscan) in the page at their offsets; answers [first, end).
  // `final`: no measuring follows in this pass, so measured rows too get the offsets' height.
  place(final) {
    const offsets = this.ensureOffsets();
    const top = this.scroller.scrollTop;
    const visibleFirst = this.rowAt(top);
    const visibleLast = this.rowAt(top + this.viewHeight());
    const first = Math.max(0, visibleFirst - this.overscan);
    const end = Math.min(this.count, visibleLast + 1 + this.overscan);
    for (const [i, el] of this.rows) {
      if (i < first || i >= end) {
        el.remove();
        this.rows.delete(i);
      }
    }
    const fresh = new Set();
    for (let i = first; i < end; i++) {
      let el = this.rows.get(i);
      if (!el) {
        el = this.create ? this.create(i) : document.createElement('div');
        if (!this.create) el.className = this.rowClass ? `vrow ${this.rowClass}` : 'vrow';
        el.dataset.index = String(i);
        this.rows.set(i, el);
        fresh.add(i);
      }
      el.style.transform = `translateY(${offsets[i]}px)`;
      // A measured row is as tall as what it shows (read in takeHeights, which then sets it); the
      // others get the height the offsets give.
      const measured = this.rowKey && this.rowKey(i) != null;
      el.style.height = measured && !final ? '' : `${offsets[i + 1] - offsets[i]}px`;
      if (!this.create) this.render(i, el);
    }
    // New rows go before the next present row, so the page holds the rows in their order.
    let after = null;
    for (let i = end - 1; i >= first; i--) {
      const el = this.rows.get(i);
      if (fresh.has(i)) this.scroller.insertBefore(el, after);
      after = el;
    }
    return [first, end];
  }

  // Reads the heights of the present measured rows; answers the rows whose height differs from the
  // one in force (the offsets are then due), or null.
  takeHeights() {
    if (!this.rowKey) return null;
    const changed = new Set();
    const read = [];
    for (const [i, el] of this.rows) {
      const key = this.rowKey(i);
      if (key == null) continue;
      // Whole pixels keep rows on the pixel grid and scroll positions exact.
      const height = Math.ceil(el.getBoundingClientRect().height);
      if (!(height > 0)) continue;
      read.push([el, height]);
      const before = this.offsets ? this.offsets[i + 1] - this.offsets[i] : -1;
      this.heights.set(key, height);
      if (height !== before) changed.add(i);
    }
    // All read first, then written: one layout for the whole pass.
    for (const [el, height] of read) el.style.height = `${height}px`;
    if (!changed.size) return null;
    this.needMeasure = true;
    return changed;
  }
}
