// Journeys through the real program: build/orvik-archive on a private X display (Xvfb) with a
// private D-Bus session and a temporary HOME, driven through WebKitGTK's WebDriver
// (WebKitWebDriver), which starts the program with the test automation switch.
//
//   const desktop = await startDesktop(t, { automation = true, program = PROGRAM, env = {}, whatsNewSeen = true })
//       `program`: the executable the driver starts (a copy placed inside a bundle, say);
//       `env` adds variables to the program's environment (a stand-in server's address). Null
//       when Xvfb, dbus-daemon, WebKitWebDriver or the program is missing (the test is skipped
//       with a message; under CI=true that is a failure). Everything it started is stopped
//       when the test ends, the program first; the program's output is kept as
//       build/test-artifacts/<test name>.log. With whatsNewSeen the first launch stores this
//       version's what's-new window as handled (WHATS_NEW_SEEN) before the page does anything
//       else, so the window does not cover the journey.
//   desktop.home, desktop.dataDir                  the temporary HOME and the program's data folder
//   await desktop.launch({ timeoutMs })            starts the program through a WebDriver session;
//                                                  answers the session (see webdriver.mjs) once
//                                                  the main window's page answers scripts
//   await desktop.launchMain({ timeoutMs })        the same, answered once the main window's page
//                                                  has run its entry module (mainStarted)
//   await desktop.waitFor(mainStarted)             once the main window's page (again, after a
//                                                  reload) has run its entry module
//   desktop.programPid                             the program's process, once the driver started it
//                                                  (the latest launch's)
//   await desktop.waitFor(fn, ...args)             polls fn in the page until it answers truthy (a
//                                                  script error counts as "not yet"; a lost session
//                                                  fails at once)
//   await desktop.waitFor(indexCaughtUp)           once the boot's catch-up of the index is over
//   await waitUntil(check, what)                   polls check() in node until it answers truthy
//                                                  (files the program writes, its processes)
//   await desktop.fireEvent(event, payload)        an event from the shell to every page, through
//                                                  the bridge ("plugin:event|emit")
//   await desktop.answerDialog(path, { title, screenshot })  answers the native GTK file dialog
//                                                  titled `title` ("Open"): types the path, Enter
//                                                  (xdotool); `screenshot` names a display shot
//                                                  taken before Enter, once the dialog shows the
//                                                  whole path
//   await desktop.answerFolderDialog(path, { title, screenshot })  answers GTK's folder chooser
//                                                  with that folder and waits until it closes;
//                                                  `screenshot` names a display shot taken with
//                                                  the whole path typed
//   await desktop.waitForWindow(title, { except })  the X window id of a visible window titled
//                                                  `title` (a regular expression's text) that is
//                                                  not one of the ids `except`
//   await desktop.waitForStillWindow(id, { unlike })  waits until the window is drawn and its
//                                                  picture holds still (and differs from the raw
//                                                  picture `unlike`); answers that picture
//   await desktop.windowPicture(id)                the window's picture as raw RGB bytes
//   await desktop.whileStopped(fn)                 runs fn with the program stopped (SIGSTOP), so
//                                                  input sent meanwhile is handled all at once
//   await desktop.screenshot(name)                 the main window as the display shows it ->
//                                                  build/test-artifacts/<name>.png
//   await desktop.screenshotDisplay(name)          the whole X display (dialogs included)
//   await desktop.shownWindows()                   the ids of every window the display shows
//   await desktop.waitForOnlyWindows(ids)          waits until the display shows no window but
//                                                  those (a tooltip that went, a closed menu)
//   desktop.log()                                  the program's (and the driver's) output so far
//   await desktop.exitProgram()                    ends the program (closing its main window only
//                                                  hides it) and waits until it is gone
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { REPO_ROOT } from '../../../build.mjs';
import { WebDriverClient, WebDriverError } from './webdriver.mjs';
import { WHATS_NEW_SEEN } from '../../support/whatsNewSeen.mjs';

const run = promisify(execFile);
export const BUILD_DIR = path.resolve(REPO_ROOT, process.env.ORVIK_BUILD_DIR || 'build');
export const PROGRAM = path.join(BUILD_DIR, 'orvik-archive');
export const ARTIFACTS = path.join(BUILD_DIR, 'test-artifacts');

// Every wait below is for a condition; these are the bounds after which it is given up, generous
// for the slowest machine a test may run on (2 cores at full load), never speed goals.
export const WAIT_MS = 120000;
// The bound of a whole journey: on 2 cores at full load the longest took under 3 minutes.
export const JOURNEY_MS = 600000;
// The bound of one orvik-cmd run that writes a journey's vault (300 notes, say).
export const ORVIK_CMD_MS = 300000;
const POLL_MS = 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` (sync or async) until it answers truthy and answers that; fails after `timeoutMs`
// with `what` (a text, or a function answering one) in the message.
export async function waitUntil(check, what, { timeoutMs = WAIT_MS } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(POLL_MS);
  }
}

function which(name) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(':')) {
    const file = path.join(dir || '.', name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // keep looking
    }
  }
  return null;
}

// In the page: whether the boot's catch-up of the index is over (the header's status line keeps
// its run mark; its text clears itself a few seconds after the end).
export const indexCaughtUp = () => document.getElementById('sync-status')?.dataset.run === 'over';

// In the page: whether the main window's entry module has run (the page marks itself started).
export const mainStarted = () => document.documentElement.getAttribute('data-started') === 'main';

// What is missing for a journey, or null.
export function desktopMissing() {
  const missing = ['Xvfb', 'dbus-daemon', 'WebKitWebDriver', 'xdotool'].filter((tool) => !which(tool));
  if (!fs.existsSync(PROGRAM)) missing.push(`${PROGRAM} (run scripts/build)`);
  if (!missing.length) return null;
  const why = `journeys need ${missing.join(', ')} (scripts/install-deps installs the tools)`;
  if (process.env.CI === 'true') throw new Error(why);
  return why;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Reads the first line a process writes to `stream`.
function firstLine(stream, what, timeoutMs = WAIT_MS) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what} said nothing`)), timeoutMs);
    stream.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, nl).trim());
      }
    });
  });
}

// Whether process `pid` holds a socket listening on TCP `port`.
function listensOn(pid, port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[1].endsWith(`:${hexPort}`) && fields[3] === '0A') inodes.add(fields[9]);
    }
  }
  if (!inodes.size) return false;
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return inodes.has(/^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1]);
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
  } catch {
    return false;
  }
};

// Whether raw RGB bytes hold a single colour.
function flat(rgb) {
  for (let i = 3; i < rgb.length; i += 3) {
    if (rgb[i] !== rgb[0] || rgb[i + 1] !== rgb[1] || rgb[i + 2] !== rgb[2]) return false;
  }
  return true;
}

async function stopProcess(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  try {
    process.kill(-child.pid, signal);
  } catch {
    child.kill(signal);
  }
  // A process that does not end on SIGTERM within the bound is killed.
  let timer;
  const late = new Promise((r) => {
    timer = setTimeout(() => r('late'), 20000);
  });
  const outcome = await Promise.race([exited, late]);
  clearTimeout(timer);
  if (outcome === 'late') {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      child.kill('SIGKILL');
    }
    await exited;
  }
}

// WebDriver errors after which no answer will come.
const SESSION_GONE = new Set(['invalid session id', 'no such window', 'session not created']);

function safeName(text) {
  return text.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-|-$/g, '').slice(0, 80) || 'journey';
}

// In the page: stores the given web-storage entries where none is stored yet; false until the main
// window's own page (not the blank one before it) answers.
const storeOnce = (entries) => {
  if (!location.href.startsWith('vessa://localhost/')) return false;
  for (const [key, value] of Object.entries(entries)) {
    if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
  }
  return true;
};

export async function startDesktop(t, { automation = true, program = PROGRAM, env: extraEnv = {}, whatsNewSeen = true } = {}) {
  const missing = desktopMissing();
  if (missing) {
    t.skip(missing);
    return null;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-journey-'));
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'run');
  for (const d of [home, path.join(home, '.local/share'), path.join(home, '.cache'), path.join(home, '.config')]) {
    fs.mkdirSync(d, { recursive: true });
  }
  fs.mkdirSync(runtime, { mode: 0o700 });
  // A caret that does not blink lets a window's picture hold still, so a shot can wait for that.
  fs.mkdirSync(path.join(home, '.config', 'gtk-3.0'));
  fs.writeFileSync(path.join(home, '.config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink = false\n');
  const logFile = path.join(dir, 'program.log');
  const processes = [];
  let session = null;
  let programPid = null;
  let mainWindowId = null;

  const cleanup = async () => {
    if (session) await desktop.exitProgram().catch(() => {});
    for (const child of processes.reverse()) await stopProcess(child);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    if (fs.existsSync(logFile)) fs.copyFileSync(logFile, path.join(ARTIFACTS, `${safeName(t.name)}.log`));
    fs.rmSync(dir, { recursive: true, force: true });
  };
  t.after(cleanup);

  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    detached: true,
  });
  processes.push(xvfb);
  const display = `:${await firstLine(xvfb.stdio[3], 'Xvfb')}`;
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    detached: true,
    env: { PATH: '/usr/bin:/bin' },
  });
  processes.push(bus);
  const busAddress = await firstLine(bus.stdout, 'dbus-daemon');

  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_RUNTIME_DIR: runtime,
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    LANG: 'C.UTF-8',
    NO_AT_BRIDGE: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    ...(automation ? { ORVIK_TEST_AUTOMATION: '1' } : {}),
    ...extraEnv,
  };
  // The free port may be taken by another program (another journey's driver, say) before the
  // driver binds it: the driver then ends at once, and an answer on the port would not be its own.
  let driver;
  let port;
  for (let attempt = 1; ; attempt += 1) {
    port = await freePort();
    const log = fs.openSync(logFile, 'a');
    driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', log, log], detached: true, env });
    fs.closeSync(log);
    const child = driver;
    await waitUntil(() => child.exitCode !== null || child.signalCode !== null || listensOn(child.pid, port), () => `WebKitWebDriver to listen on ${port}`);
    if (listensOn(child.pid, port)) break;
    if (attempt === 3) throw new Error(`WebKitWebDriver did not start\n${fs.readFileSync(logFile, 'utf8')}`);
  }
  processes.push(driver);
  const client = new WebDriverClient(`http://127.0.0.1:${port}`);
  await client.waitUntilReady();

  const xdotool = (args, timeoutMs = 30000) => run('xdotool', args, { env, timeout: timeoutMs });
  // WebDriver moves a pointer of its own inside the page, but GTK places a tooltip at the display's
  // pointer: parked in the corner, beside the main window, tooltips stay out of its shots.
  await xdotool(['mousemove', '1399', '899']);

  const desktop = {
    home,
    dataDir: path.join(home, '.local/share', 'biz.orvik.archive'),
    display,
    env,
    get session() {
      return session;
    },
    get programPid() {
      return programPid;
    },
    log: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : ''),

    // Rejects when no session starts within `timeoutMs`; `desktop.programPid` tells whether the
    // driver had started the program meanwhile.
    async launch({ timeoutMs = 120000 } = {}) {
      // A launch after an exit starts another process: the ended one's id may by now be another's.
      programPid = null;
      const findProgram = () => {
        programPid ??= childrenOf(driver.pid).find((pid) => {
          try {
            return fs.readlinkSync(`/proc/${pid}/exe`).endsWith('orvik-archive');
          } catch {
            return false;
          }
        }) ?? null;
      };
      const watch = setInterval(findProgram, 200);
      try {
        session = await client.newSession({ 'webkitgtk:browserOptions': { binary: program, args: [] } }, { timeoutMs });
      } finally {
        clearInterval(watch);
        findProgram();
      }
      // The page looks at these 2.5 s after its layout, which follows the vault's opening: this is
      // the first script the journey runs in it.
      if (whatsNewSeen) await desktop.waitFor(storeOnce, WHATS_NEW_SEEN);
      return session;
    },

    // Every journey's start: the program started, and its main window's page loaded.
    async launchMain(options) {
      const started = await this.launch(options);
      await this.waitFor(mainStarted);
      return started;
    },

    async waitFor(fn, ...args) {
      const deadline = Date.now() + WAIT_MS;
      let failure = null;
      for (;;) {
        let value = null;
        try {
          value = await session.execute(fn, ...args);
          failure = null;
        } catch (error) {
          // A script that throws has not found what it looks for yet; a session or a driver that
          // is gone will not answer later either.
          if (!(error instanceof WebDriverError) || SESSION_GONE.has(error.code)) throw new Error(`${error.message}\n${desktop.log()}`);
          failure = error.message;
        }
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`the page never answered ${fn}${failure ? ` (last: ${failure})` : ''}\n${desktop.log()}`);
        await sleep(POLL_MS);
      }
    },

    fireEvent(event, payload = null) {
      return session.execute((e, p) => window.__VESSA_INTERNALS__.invoke('plugin:event|emit', { event: e, payload: p }), event, payload);
    },

    async answerDialog(filePath, { title = 'Open', screenshot } = {}) {
      const id = await desktop.waitForWindow(title);
      await xdotool(['windowfocus', '--sync', id]);
      // Ctrl+L shows the location field. Keys that reach the field before it is drawn are lost (GTK
      // drops them on a widget not yet realized), so the path is typed once the field shows: the
      // program is stopped while the key goes in, and the first picture that changes after is drawn
      // with the field.
      const plain = await desktop.whileStopped(async () => {
        const picture = await desktop.windowPicture(id);
        await xdotool(['key', '--clearmodifiers', 'ctrl+l']);
        return picture;
      });
      await desktop.waitForStillWindow(id, { unlike: plain });
      // Likewise the whole path goes in at once, so a shot shows all of it.
      const empty = await desktop.whileStopped(async () => {
        const picture = await desktop.windowPicture(id);
        await xdotool(['type', '--delay', '20', filePath]);
        return picture;
      });
      if (screenshot) {
        await desktop.waitForStillWindow(id, { unlike: empty });
        await desktop.screenshotDisplay(screenshot);
      }
      await xdotool(['key', 'Return']);
      return id;
    },

    // GTK's folder chooser opens on "Recent", where its accept button stays off and Return on a
    // typed folder only completes the name. Alt+Home makes it browse HOME first; then the folder's
    // path typed with a trailing "/" and Return answer that folder (its list of subfolders, if
    // shown, goes away with the same Return). Waits until the dialog has gone.
    async answerFolderDialog(folder, { title, screenshot } = {}) {
      const id = await desktop.waitForWindow(title);
      await xdotool(['windowfocus', '--sync', id]);
      const recent = await desktop.waitForStillWindow(id);
      await desktop.whileStopped(() => xdotool(['key', '--clearmodifiers', 'alt+Home']));
      const home = await desktop.waitForStillWindow(id, { unlike: recent });
      // Keys that reach the location field before it is drawn are lost, hence a wait between.
      await desktop.whileStopped(() => xdotool(['key', '--clearmodifiers', 'ctrl+l']));
      const field = await desktop.waitForStillWindow(id, { unlike: home });
      await desktop.whileStopped(() => xdotool(['type', '--delay', '20', `${folder.replace(/\/+$/, '')}/`]));
      await desktop.waitForStillWindow(id, { unlike: field });
      if (screenshot) await desktop.screenshotDisplay(screenshot);
      await xdotool(['key', 'Return']);
      await waitUntil(async () => !(await desktop.shownWindows()).includes(id), () => `the dialog ${title} to close on ${folder}`);
    },

    // Runs `fn` with the program stopped (SIGSTOP): input sent meanwhile waits in its queue, and
    // it draws nothing until it is continued.
    async whileStopped(fn) {
      if (!programPid) throw new Error('the program\'s process is not known: was it launched?');
      process.kill(programPid, 'SIGSTOP');
      try {
        return await fn();
      } finally {
        process.kill(programPid, 'SIGCONT');
      }
    },

    async waitForWindow(title, { except = [] } = {}) {
      return waitUntil(async () => {
        const found = await xdotool(['search', '--onlyvisible', '--name', `^${title}$`]).catch(() => ({ stdout: '' }));
        return found.stdout.split('\n').map((id) => id.trim()).find((id) => id && !except.includes(id));
      }, () => `a window titled ${title}\n${desktop.log()}`);
    },

    async shownWindows() {
      const found = await xdotool(['search', '--onlyvisible', '--name', '']).catch(() => ({ stdout: '' }));
      return found.stdout.split('\n').map((id) => id.trim()).filter(Boolean);
    },

    async waitForOnlyWindows(ids) {
      let extra = [];
      await waitUntil(async () => {
        extra = (await desktop.shownWindows()).filter((id) => !ids.includes(id));
        return !extra.length;
      }, () => `windows ${extra.join(', ')} to go`);
    },

    async windowPicture(windowId) {
      const { stdout } = await run('import', ['-display', display, '-window', String(windowId), '-depth', '8', 'rgb:-'], { env, timeout: 30000, encoding: 'buffer', maxBuffer: 64 << 20 });
      return stdout;
    },

    // A window that is not drawn yet shows one flat colour; a drawn one holds still between two
    // pictures once its changes (and any animation) are over.
    async waitForStillWindow(windowId, { unlike } = {}) {
      let previous = null;
      return waitUntil(async () => {
        const picture = await desktop.windowPicture(windowId);
        const still = previous && picture.equals(previous) && !(unlike && picture.equals(unlike)) && !flat(picture);
        previous = picture;
        return still && picture;
      }, `a still picture of window ${windowId}`);
    },

    // Screenshots come from the X display, not from WebDriver: WebKit's WebDriver screenshot waits
    // for the next repaint, which a page that does not change never makes.
    // The main window is looked up once: a shot that must follow a short-lived state (a toast's
    // Undo) spends no time on it.
    async screenshot(name) {
      if (mainWindowId) {
        const shot = await desktop.screenshotDisplay(name, mainWindowId).catch(() => null);
        if (shot) return shot;
      }
      const found = await xdotool(['search', '--onlyvisible', '--name', '^ORVIK Archive$']).catch(() => ({ stdout: '' }));
      mainWindowId = found.stdout.trim().split('\n')[0] || null;
      return desktop.screenshotDisplay(name, mainWindowId || 'root');
    },

    async screenshotDisplay(name, windowId = 'root') {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, `${name}.png`);
      await run('import', ['-display', display, '-window', windowId, file], { env, timeout: 30000 });
      return file;
    },

    async exitProgram() {
      if (!session) return;
      const ending = session;
      session = null;
      await ending
        .execute(() => {
          setTimeout(() => window.__VESSA_INTERNALS__.invoke('plugin:process|exit', { code: 0 }), 0);
          return true;
        })
        .catch(() => {});
      const deadline = Date.now() + WAIT_MS;
      while (programPid && alive(programPid) && Date.now() < deadline) await sleep(POLL_MS);
      if (programPid && alive(programPid)) {
        process.kill(programPid, 'SIGKILL');
        throw new Error(`the program did not exit when asked\n${desktop.log()}`);
      }
      await ending.delete().catch(() => {});
    },
  };
  desktop.client = client;
  return desktop;
}
