// A scrolling list that keeps only the rows near the visible part in the page; every other row is
// height in a spacer. It knows nothing of what the rows show: the owner says how many rows there
// are, how tall each is and how to fill a row element, and hears which rows are present.
//
// Exports:
//   new VirtualList(scroller, options)
//     options: rowHeight(i) -> CSS pixels, render(i, element), rowClass (extra class of every row),
//              overscan (rows beyond each edge, 6), onRange(first, end) (end exclusive)
//   list.setCount(n), getCount(), refresh() (heights may have changed), rerender(),
//   refreshIndex(i), scrollToIndex(i), scrollTop(), topIndex() (-1 without rows), offsetOf(i),
//   scrollToOffset(y), flush() (run the pending pass now), rowElement(i) (the present element or null)
//
// Work happens in one pass per animation frame or, when frames do not come (a hidden or throttled
// window), 150 ms after it was asked for, whichever is first. Offsets are rebuilt only when row
// heights may have changed: a width change or refresh(), never a plain scroll or a height change.

const FALLBACK_MS = 150;

export class VirtualList {
  constructor(scroller, options = {}) {
    this.scroller = scroller;
    this.rowHeight = options.rowHeight;
    this.render = options.render;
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
    scroller.addEventListener('scroll', () => this.schedule(), { passive: true });
    this.observer = new ResizeObserver((entries) => this.sizeChanged(entries));
    this.observer.observe(scroller);
  }

  sizeChanged(entries) {
    const entry = entries[entries.length - 1];
    const rect = entry && entry.contentRect;
    const width = Math.round(rect ? rect.width : this.scroller.clientWidth);
    const height = Math.round(rect ? rect.height : this.scroller.clientHeight);
    if (width === this.lastWidth && height === this.lastHeight) return;
    if (width !== this.lastWidth) this.needMeasure = true;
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

  refreshIndex(i) {
    const el = this.rows.get(i);
    if (el) this.render(i, el);
  }

  rowElement(i) {
    return this.rows.get(i) || null;
  }

  // Offsets for the current count, rebuilt first when they are due or missing.
  ensureOffsets() {
    if (this.needMeasure || !this.offsets || this.offsets.length !== this.count + 1) this.measure();
    return this.offsets;
  }

  measure() {
    this.needMeasure = false;
    const scroller = this.scroller;
    let keep = null;
    if (scroller.scrollTop > 0 && this.offsets && this.offsets.length > 1) {
      const row = this.rowAt(scroller.scrollTop);
      keep = { row, into: scroller.scrollTop - this.offsets[row] };
    }
    const n = this.count;
    const offsets = this.offsets && this.offsets.length === n + 1 ? this.offsets : new Float64Array(n + 1);
    offsets[0] = 0;
    for (let i = 0; i < n; i++) offsets[i + 1] = offsets[i] + Number(this.rowHeight(i) || 0);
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
    for (let i = first; i < end; i++) {
      let el = this.rows.get(i);
      const fresh = !el;
      if (fresh) {
        el = document.createElement('div');
        el.className = this.rowClass ? `vrow ${this.rowClass}` : 'vrow';
        el.dataset.index = String(i);
        this.rows.set(i, el);
      }
      el.style.transform = `translateY(${offsets[i]}px)`;
      el.style.height = `${offsets[i + 1] - offsets[i]}px`;
      this.render(i, el);
      if (fresh) this.scroller.append(el);
    }
    if (end > first && this.onRange) this.onRange(first, end);
  }
}
