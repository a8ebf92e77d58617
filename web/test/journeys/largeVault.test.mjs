// The main window on a large vault, on demand: ORVIK_JOURNEY_LARGE_VAULT names a vault folder (one
// written by orvik-bench, say; the program writes into it as into any vault it opens, so give it a
// copy). The first start opens it and builds its index, unmeasured; the program is then started
// again, as a user starts it every day, and the journey prints the time from the program's start
// to the first card of the list with the steps between, read from the page's timing marks. Once
// the start's background work is over, it searches a word, a phrase, a tag and a notebook typed
// into the search field, each a few times (ORVIK_JOURNEY_LARGE_RUNS, 5 by default) from the list of
// all notes, and prints the medians from Enter to the first new card drawn beside the back end's
// own time for the same search (timed through orvik-cmd once the program has ended). No time is
// asserted; without the variable the journey is skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { BUILD_DIR, indexCaughtUp, mainStarted, startDesktop } from './support/desktop.mjs';

const VAULT = process.env.ORVIK_JOURNEY_LARGE_VAULT || '';
const RUNS = Math.max(1, Number(process.env.ORVIK_JOURNEY_LARGE_RUNS) || 5);
// Bounds for a hung step on a loaded machine, not goals: building the index of a large vault
// takes minutes.
const BUILD_BOUND_MS = 60 * 60 * 1000;
const STEP_BOUND_MS = 10 * 60 * 1000;
// The notes read to choose the queries: enough for words and names that many notes share.
const SAMPLE_NOTES = 300;
const ORVIK_CMD = path.join(BUILD_DIR, 'tests', 'tools', 'orvik-cmd');
// The clock ticks of /proc, 100 a second for user space on every Linux architecture.
const USER_HZ = 100;
// The ticks of a second in which the program counts as quiet.
const QUIET_TICKS = USER_HZ / 20;

// The page's marks (web/src/core/timingMarks.js).
const MARK = {
  vaultOpened: 'orvik:vault-opened',
  enter: 'orvik:search-enter',
  sent: 'orvik:list-search-sent',
  answered: 'orvik:list-search-answered',
  drawn: 'orvik:list-card-drawn',
};

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => `${Math.round(value)} ms`;

// Polls the page until `fn` answers truthy, within `boundMs`.
async function waitLong(session, boundMs, fn, ...args) {
  const deadline = Date.now() + boundMs;
  for (;;) {
    const value = await session.execute(fn, ...args).catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`the page never answered ${fn}`);
    await sleep(250);
  }
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8').replace(/^\uFEFF/, ''));
  } catch {
    return null;
  }
}

function textOf(node, out = []) {
  if (!node || typeof node !== 'object') return out;
  if (typeof node.text === 'string') out.push(node.text);
  if (Array.isArray(node.content)) for (const child of node.content) textOf(child, out);
  return out;
}

function mostCommon(counts) {
  let best = null;
  for (const [key, n] of counts) if (!best || n > best[1]) best = [key, n];
  return best ? best[0] : null;
}

const quoted = (text) => `"${String(text).replace(/"/g, '')}"`;

// Queries that many notes of the vault answer: its commonest word and pair of words among a sample
// of notes, and the tag and the notebook most of the sample carry.
function chooseQueries(vault) {
  const words = new Map();
  const pairs = new Map();
  const tags = new Map();
  const notebooks = new Map();
  const add = (map, key) => map.set(key, (map.get(key) || 0) + 1);
  let read = 0;
  const notesDir = path.join(vault, 'notes');
  for (const shard of fs.readdirSync(notesDir).sort()) {
    const shardDir = path.join(notesDir, shard);
    if (!fs.statSync(shardDir).isDirectory()) continue;
    for (const id of fs.readdirSync(shardDir).sort()) {
      const note = readJson(path.join(shardDir, id, 'note.json'));
      if (!note || note.locked) continue;
      const tokens = `${note.title || ''} ${textOf(note.doc).join(' ')}`.toLowerCase().match(/\p{L}+/gu) || [];
      tokens.forEach((word, k) => {
        if (word.length >= 5) add(words, word);
        if (k > 0 && word.length >= 4 && tokens[k - 1].length >= 4 && word !== tokens[k - 1]) add(pairs, `${tokens[k - 1]} ${word}`);
      });
      for (const tag of note.tags || []) add(tags, tag);
      if (note.notebook) add(notebooks, note.notebook);
      read += 1;
      if (read >= SAMPLE_NOTES) break;
    }
    if (read >= SAMPLE_NOTES) break;
  }
  const tag = readJson(path.join(vault, 'tags', `${mostCommon(tags)}.json`));
  const notebook = readJson(path.join(vault, 'notebooks', `${mostCommon(notebooks)}.json`));
  return [
    ['word', mostCommon(words)],
    ['phrase', pairs.size ? quoted(mostCommon(pairs)) : null],
    ['tag', tag ? `tag:${quoted(tag.name)}` : null],
    ['notebook', notebook ? `notebook:${quoted(notebook.name)}` : null],
  ].filter(([, query]) => query);
}

// The program's process start as a wall-clock time: its start in clock ticks since boot, against
// the time since boot now.
function processStartMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const now = Date.now();
  return now - (uptime - startTicks / USER_HZ) * 1000;
}

// The processor time (clock ticks) the program and the processes it started have used so far.
function treeTicks(pid) {
  const children = new Map();
  let own = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let fields;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    } catch {
      continue;  // gone meanwhile
    }
    const ticks = Number(fields[11]) + Number(fields[12]);
    if (Number(entry) === pid) own = ticks;
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push([Number(entry), ticks]);
  }
  const below = (p) => (children.get(p) || []).reduce((sum, [child, ticks]) => sum + ticks + below(child), 0);
  return own + below(pid);
}

// Waits until the program's background work after a start (the index catch-up, the tidy pass,
// the scan for sync conflicts) is over: a whole second in which it and its web processes used
// less than a twentieth of one processor.
async function waitForQuiet(pid) {
  const deadline = Date.now() + STEP_BOUND_MS;
  let last = treeTicks(pid);
  for (;;) {
    await sleep(1000);
    const now = treeTicks(pid);
    if (now - last < QUIET_TICKS) return;
    if (Date.now() > deadline) throw new Error('the program never went quiet');
    last = now;
  }
}

// In the page: the wall-clock times of its load and of the boot's marks, once the first card is
// drawn.
function bootTimes(marks) {
  const at = (name) => {
    const entry = performance.getEntriesByName(name, 'mark').pop();
    return entry ? performance.timeOrigin + entry.startTime : null;
  };
  const drawn = at(marks.drawn);
  if (drawn == null) return null;
  const nav = performance.getEntriesByType('navigation')[0];
  const loaded = nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : performance.timing.domContentLoadedEventEnd;
  return { navigation: performance.timeOrigin, loaded, vaultOpened: at(marks.vaultOpened), answered: at(marks.answered), drawn };
}

// In the page: runs `act`, then answers the marks of the full load it sets off once its first card
// is drawn. `act` is "all" (the sidebar's All notes) or a text typed into the search field as the
// keyboard does; Enter follows once the typed text has been drawn, as a user's Enter comes after
// the typing.
async function searchOnce(act, marks) {
  const startOf = (name) => performance.getEntriesByName(name, 'mark').pop()?.startTime ?? null;
  const before = startOf(marks.drawn);
  const field = document.querySelector('.query-input');
  if (act !== 'all') {
    field.focus();
    field.value = act;
    field.dispatchEvent(new InputEvent('input', { bubbles: true }));
    await new Promise((drawn) => requestAnimationFrame(() => setTimeout(drawn, 0)));
  }
  const started = performance.now();
  return new Promise((resolve) => {
    const finish = () => {
      const enter = startOf(marks.enter);
      const drawn = startOf(marks.drawn);
      if (drawn == null || drawn === before || drawn < started) return false;
      resolve({ enter, sent: startOf(marks.sent), answered: startOf(marks.answered), drawn, count: document.querySelector('.list-col .list-count')?.textContent ?? '' });
      return true;
    };
    const observer = new PerformanceObserver(() => {
      if (finish()) observer.disconnect();
    });
    observer.observe({ type: 'mark' });
    if (act === 'all') document.querySelector('.sidebar-list .side-item[data-key="all"]').click();
    else field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  });
}

// The back end's own time for each search: orvik-cmd opens the vault with the program's data
// folder and runs the same command as the page, the first answer of each query left out.
async function backEndTimes(env, vault, queries, runs) {
  const child = spawn(ORVIK_CMD, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => {
    if (!line.startsWith('{')) return;
    const answer = JSON.parse(line);
    if (('ok' in answer || 'err' in answer) && waiting.length) waiting.shift()(answer);
  });
  const send = (cmd, args) => new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
  });
  try {
    const opened = await send('vault_open', { path: vault });
    assert.ok(!('err' in opened), `vault_open: ${opened.err}`);
    const out = new Map();
    for (const [kind, query] of queries) {
      const times = [];
      for (let run = 0; run <= runs; run++) {
        const start = performance.now();
        const answer = await send('search', { query, sort: 'updated', desc: true, offset: 0, limit: 100 });
        if (run > 0) times.push(performance.now() - start);
        assert.ok(!('err' in answer), `search ${query}: ${answer.err}`);
      }
      out.set(kind, median(times));
    }
    return out;
  } finally {
    child.stdin.end();
    await new Promise((r) => child.once('exit', r));
  }
}

test('the main window on a large vault: the first card after a start, and searches', { skip: !VAULT && 'ORVIK_JOURNEY_LARGE_VAULT is not set', timeout: BUILD_BOUND_MS + 6 * STEP_BOUND_MS }, async (t) => {
  const vault = path.resolve(VAULT);
  assert.ok(fs.existsSync(path.join(vault, 'vault.json')), `${vault} holds no vault`);
  const queries = chooseQueries(vault);
  const desktop = await startDesktop(t);
  if (!desktop) return;

  // The first start: the vault opened from the setup screen, its index built.
  let session = await desktop.launchMain();
  const first = await desktop.waitFor(() => (document.querySelector('header.header') ? 'layout' : document.querySelector('.setup') ? 'setup' : null));
  if (first === 'setup') {
    const opened = await session.execute(async (p) => window.__VESSA_INTERNALS__.invoke('vault_open', { path: p }).then((v) => v, (e) => ({ err: String(e) })), vault);
    assert.ok(opened && !opened.err, JSON.stringify(opened));
    await session.refresh();
  }
  const building = Date.now();
  await waitLong(session, BUILD_BOUND_MS, indexCaughtUp);
  console.log(`large vault: first start, index built and caught up in ${((Date.now() - building) / 1000).toFixed(1)} s`);
  await desktop.exitProgram();

  // The measured start.
  const launched = Date.now();
  session = await desktop.launch({ timeoutMs: STEP_BOUND_MS });
  const processStart = processStartMs(desktop.programPid);
  await desktop.waitFor(mainStarted);
  const boot = await waitLong(session, STEP_BOUND_MS, bootTimes, MARK);
  const since = (time) => (time == null ? 'n/a' : ms(time - processStart));
  console.log([
    `large vault: program start to first card drawn ${since(boot.drawn)} (${os.loadavg().map((l) => l.toFixed(2)).join(' ')} load)`,
    `  process started ${ms(processStart - launched)} after the launch was asked`,
    `  page navigation ${since(boot.navigation)}, page loaded ${since(boot.loaded)}`,
    `  vault open ${since(boot.vaultOpened)}, first page of the search answered ${since(boot.answered)}, first card drawn ${since(boot.drawn)}`,
  ].join('\n'));
  await waitLong(session, STEP_BOUND_MS, indexCaughtUp);
  console.log(`  the start's index catch-up over ${ms(Date.now() - processStart)} after the start`);

  const quiet = Date.now();
  await waitForQuiet(desktop.programPid);
  console.log(`  quiet ${ms(Date.now() - processStart)} after the start (waited ${ms(Date.now() - quiet)})`);

  // Searches, each from the list of all notes.
  const page = new Map();
  for (const [kind, query] of queries) {
    const runs = [];
    for (let run = 0; run < RUNS; run++) {
      await session.execute(searchOnce, 'all', MARK);
      runs.push(await session.execute(searchOnce, query, MARK));
    }
    page.set(kind, runs);
  }
  await desktop.screenshot('journey-large-vault-search');
  await session.execute(searchOnce, 'all', MARK);
  await desktop.screenshot('journey-large-vault-list');
  await desktop.exitProgram();

  const backEnd = await backEndTimes(desktop.env, vault, queries, RUNS);
  console.log(`large vault: searches, medians of ${RUNS} runs (${os.loadavg().map((l) => l.toFixed(2)).join(' ')} load)`);
  for (const [kind, query] of queries) {
    const runs = page.get(kind);
    const total = median(runs.map((r) => r.drawn - r.enter));
    const own = backEnd.get(kind);
    console.log([
      `  ${kind} ${query} (${runs[0].count} notes): Enter to first card ${ms(total)}; back end ${ms(own)}; page's share ${ms(total - own)}`,
      `    Enter to sent ${ms(median(runs.map((r) => r.sent - r.enter)))}, sent to answered ${ms(median(runs.map((r) => r.answered - r.sent)))}, answered to drawn ${ms(median(runs.map((r) => r.drawn - r.answered)))}`,
    ].join('\n'));
  }
});
