// The header's activity indicator: a status line that names the slow work in progress. Work
// that ends within its delay never shows, so quick answers do not make the header flicker.
//
// Exports:
//   activityElement()                       the indicator's span (created once); the layout places it
//   trackActivity(label, work, delay = 300) work is a promise or a function answering one (or a
//                                           value); answers that promise. The label shows after the
//                                           delay while the work still runs (0 shows at once).
//   activityText()                          the text the span shows now ("" when idle)

let span = null;
let nextTask = 1;
// Shown labels by task number, in order of insertion.
const shown = new Map();

export function activityElement() {
  if (!span) {
    span = document.createElement('span');
    span.className = 'activity';
    span.setAttribute('role', 'status');
    span.setAttribute('aria-live', 'polite');
    span.hidden = true;
    render();
  }
  return span;
}

export function activityText() {
  const labels = [...shown.values()];
  if (!labels.length) return '';
  const others = labels.length - 1;
  return `⟳ ${labels[labels.length - 1]}${others ? ` (+${others})` : ''}`;
}

function render() {
  if (!span) return;
  const text = activityText();
  span.textContent = text;
  span.hidden = !text;
}

export function trackActivity(label, work, delay = 300) {
  let promise;
  try {
    promise = Promise.resolve(typeof work === 'function' ? work() : work);
  } catch (error) {
    promise = Promise.reject(error);
  }
  const task = nextTask++;
  let settled = false;
  const show = () => {
    if (settled) return;
    shown.set(task, label);
    render();
  };
  const timer = delay > 0 ? setTimeout(show, delay) : null;
  if (!timer) show();
  const done = () => {
    settled = true;
    if (timer) clearTimeout(timer);
    if (shown.delete(task)) render();
  };
  promise.then(done, done);
  return promise;
}
