// The fake shell of the page tests: an init script that defines `__VESSA_INTERNALS__` before any
// page script runs, with the surface of the real bridge (src/app_context.hpp):
//   invoke(cmd, args = {})         -> Promise of the answer; rejects with the error text
//   listen(event, handler)         -> Promise of an unlisten function; handler gets {event, payload}
//   convertFileSrc(path, protocol = "asset") -> "<protocol>://localhost/<encoded path>"
//   metadata.currentWindow.label   -> the window's label ("main" unless the test says otherwise)
// Answers come from the test's table; a name without an answer is refused as the shell refuses
// it: "Command <name> not found". A fixture page may answer commands itself by setting
// `window.__fakeShellRoute` to a function (name, args) → an answer or a promise of one, or
// undefined to leave the call to the table; a failure set by the test still comes first. Dialog commands take their answers from a queue (null when it
// is empty: the user cancelled). "plugin:event|emit" reaches the page's own listeners, as the
// shell emits to every window. Every call is recorded.
//
// The test drives it through window.__fakeShell (see browser.mjs: session.shell).

// Commands named in `held` wait, once called, until the test releases them (`release(name)`);
// they then answer from the table as it stands at the release.
//
// Runs in the page (serialised by Playwright); `config` = {label, answers, errors, dialogs, held}.
export function fakeShellInit(config) {
  const calls = [];
  const listeners = new Map();
  const answers = new Map(Object.entries(config.answers || {}));
  const errors = new Map(Object.entries(config.errors || {}));
  const dialogs = [...(config.dialogs || [])];
  const held = new Set(config.held || []);
  const waiting = new Map();
  let nextListener = 1;
  const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const emit = (event, payload) => {
    const set = listeners.get(String(event));
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event: String(event), payload: clone(payload) });
      } catch (e) {
        console.error(e);
      }
    }
  };
  const invoke = (cmd, args) => {
    const name = String(cmd);
    const body = args === undefined ? {} : clone(args);
    calls.push({ cmd: name, args: body });
    if (held.has(name)) {
      return new Promise((resolve) => {
        if (!waiting.has(name)) waiting.set(name, []);
        waiting.get(name).push(resolve);
      }).then(() => answer(name, body));
    }
    return answer(name, body);
  };
  const answer = (name, body) => {
    if (errors.has(name)) return Promise.reject(errors.get(name));
    if (typeof window.__fakeShellRoute === 'function') {
      const routed = window.__fakeShellRoute(name, body);
      if (routed !== undefined) return Promise.resolve(routed).then(clone);
    }
    if (answers.has(name)) return Promise.resolve(clone(answers.get(name)));
    if (/^plugin:dialog\|(open|save|message|ask|confirm)$/.test(name)) {
      return Promise.resolve(dialogs.length ? dialogs.shift() : null);
    }
    if (name === 'plugin:event|emit') {
      emit(body.event, body.payload);
      return Promise.resolve(null);
    }
    return Promise.reject(`Command ${name} not found`);
  };
  const listen = (event, handler) => {
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  };
  const internals = Object.freeze({
    invoke,
    listen,
    convertFileSrc: (path, protocol = 'asset') => `${protocol}://localhost/${encodeURIComponent(path)}`,
    metadata: Object.freeze({ currentWindow: Object.freeze({ label: config.label || 'main' }) }),
  });
  Object.defineProperty(window, '__VESSA_INTERNALS__', { value: internals, writable: false, configurable: false });
  Object.defineProperty(window, '__fakeShell', {
    value: Object.freeze({
      calls: () => clone(calls),
      emit,
      answer: (name, value) => { errors.delete(name); answers.set(name, value); },
      fail: (name, text) => { answers.delete(name); errors.set(name, text); },
      queueDialog: (answer) => dialogs.push(answer),
      waiting: (name) => (waiting.get(name) || []).length,
      release: (name) => {
        held.delete(name);
        for (const resolve of waiting.get(name) || []) resolve();
        waiting.delete(name);
      },
      listenerCount: (event) => (listeners.get(event) ? listeners.get(event).size : 0),
    }),
  });
}
