// A fake shell for unit tests in jsdom, installed as the page's `__VESSA_INTERNALS__`.
//   installShell(t, env, answers) -> shell
//     answers: command -> a value, a function (args) -> value or promise, or an Error to fail with
//     its message (a promise may also settle with an Error to fail later); a command without an
//     answer fails as the shell refuses it: "Command <name> not found". Every call is recorded.
//   shell.calls, shell.count(cmd), shell.args(cmd) (the argument objects of that command's calls)
//   shell.emit(event, payload)   to every listener of the event
//   shell.held(cmd) -> {release(value), releaseNewest(value), fail(text), waiting()}: the command's
//     next calls wait until the test settles them (release and fail end the oldest waiting call,
//     releaseNewest the newest)
export function installShell(t, env, answers = {}) {
  const calls = [];
  const listeners = new Map();
  const holds = new Map();
  const shell = {
    calls,
    answers,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    args: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const hold = holds.get(cmd);
      if (hold) return new Promise((resolve, reject) => hold.push({ resolve, reject }));
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
      try {
        const answer = typeof answers[cmd] === 'function' ? answers[cmd](args) : answers[cmd];
        if (answer instanceof Error) return Promise.reject(answer.message);
        if (typeof answer?.then !== 'function') return Promise.resolve(answer === undefined ? null : answer);
        return Promise.resolve(answer).then((value) => {
          if (value instanceof Error) throw value.message;
          return value === undefined ? null : value;
        });
      } catch (error) {
        return Promise.reject(error instanceof Error ? error.message : error);
      }
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) || [])]) callback({ payload });
    },
    listening: (event) => (listeners.get(event) || new Set()).size,
    held(cmd) {
      const waiting = [];
      holds.set(cmd, waiting);
      return {
        waiting: () => waiting.length,
        release: (value) => waiting.shift().resolve(value),
        releaseNewest: (value) => waiting.pop().resolve(value),
        fail: (text) => waiting.shift().reject(text),
      };
    },
  };
  env.window.__VESSA_INTERNALS__ = shell;
  globalThis.__VESSA_INTERNALS__ = shell;
  t.after(() => delete globalThis.__VESSA_INTERNALS__);
  return shell;
}
