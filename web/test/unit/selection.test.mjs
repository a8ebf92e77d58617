// The selection set and engine against a fake host: a list of ids in pages, loaded on request,
// whose generation, membership answers and failures the test controls.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SelectionEngine, SelectionSet, takeTicket, ticketHolds } from '../../src/library/selection.js';

function fakeHost({ total = 100, pageSize = 100, loaded = [0] } = {}) {
  const host = {
    ids: Array.from({ length: total }, (_, i) => `n${i}`),
    pageSize: () => pageSize,
    pages: new Set(loaded),
    generation: 1,
    loads: [],
    reports: [],
    members: null,
    allIds: null,
    failPages: new Set(),
    gen: () => host.generation,
    total: () => host.ids.length,
    hasPage: (p) => host.pages.has(p),
    indexOfId: (id) => {
      const i = host.ids.indexOf(id);
      return i >= 0 && host.pages.has(Math.floor(i / pageSize)) ? i : -1;
    },
    idAt: (i) => (host.pages.has(Math.floor(i / pageSize)) ? host.ids[i] ?? null : null),
    loadPage: async (p) => {
      host.loads.push(p);
      await null;
      if (host.failPages.has(p)) return 'failed';
      host.pages.add(p);
      return 'complete';
    },
    fetchAllIds: async () => (host.allIds ? host.allIds() : [...host.ids]),
    membership: async (ids) => {
      if (host.members instanceof Error) throw host.members;
      return ids.filter((id) => (host.members ? host.members.has(id) : true));
    },
    refresh: async () => {},
    sleep: async () => {},
    changed: () => {},
    report: (kind, detail) => host.reports.push(detail === undefined ? kind : `${kind}: ${detail}`),
  };
  return host;
}

test('selection set: toggles, ranges that replace each other, retain and drag', () => {
  const s = new SelectionSet();
  assert.equal(s.toggle('a'), true);
  assert.equal(s.anchor, 'a');
  s.add('z');
  s.range(['a', 'b', 'c', 'd']);
  assert.deepEqual([...s.ids], ['a', 'z', 'b', 'c', 'd']);
  s.range(['a', 'b']);
  assert.deepEqual([...s.ids], ['a', 'z', 'b'], 'a nearer range shrinks the last one back');
  assert.deepEqual(s.retain((id) => id !== 'a'), ['a']);
  assert.equal(s.anchor, null);
  s.drag(new Set(['q']), ['x', 'y'], true);
  assert.deepEqual([...s.ids], ['q', 'x', 'y']);
  s.drag(new Set(['q', 'x']), ['x'], false);
  assert.deepEqual([...s.ids], ['q']);
  assert.equal(s.toggle('q'), false);
  assert.equal(s.size, 0);
});

test('a 3000-row range loads the pages between and selects the span; a nearer one shrinks it', async () => {
  const host = fakeHost({ total: 5000, loaded: [0] });
  const engine = new SelectionEngine(host);
  engine.sel.add('n4900'); // picked earlier, not loaded
  engine.sel.toggle('n10');
  engine.anchorHint = 10;
  assert.equal(await engine.chooseRange(3010), 'complete');
  assert.equal(engine.sel.size, 3001 + 1);
  assert.ok(engine.sel.has('n10') && engine.sel.has('n3010') && engine.sel.has('n1500'));
  assert.deepEqual(new Set(host.loads), new Set([...Array(31).keys()].filter((p) => p > 0)));
  assert.equal(new Set(host.loads).size, host.loads.length, 'no page loaded twice');
  assert.equal(await engine.chooseRange(20), 'complete');
  assert.equal(engine.sel.size, 11 + 1);
  assert.ok(engine.sel.has('n4900'), 'earlier picks stay');
  assert.ok(!engine.sel.has('n21'));
});

test('range without an anchor selects the target alone; a lost anchor selects nothing', async () => {
  const host = fakeHost({ total: 1000, loaded: [0] });
  const engine = new SelectionEngine(host);
  assert.equal(await engine.chooseRange(5), 'complete');
  assert.deepEqual([...engine.sel.ids], ['n5']);
  assert.equal(engine.sel.anchor, 'n5');

  const lost = new SelectionEngine(host);
  lost.sel.setAnchor('gone');
  lost.anchorHint = 5;
  assert.equal(await lost.chooseRange(7), 'cancelled');
  assert.deepEqual(host.reports, ['anchor-lost']);
  assert.equal(lost.sel.size, 0);
});

test('a page that keeps failing gives up after its third failure', async () => {
  const host = fakeHost({ total: 1000, loaded: [0] });
  host.failPages.add(3);
  const engine = new SelectionEngine(host);
  engine.sel.toggle('n1');
  engine.anchorHint = 1;
  assert.equal(await engine.chooseRange(350), 'failed');
  assert.deepEqual(host.loads.filter((p) => p === 3).length, 3);
  assert.deepEqual(host.reports, ['range-failed']);
  assert.deepEqual([...engine.sel.ids], ['n1'], 'the selection stays as it was');
});

test('select all: replaces the selection; an id list with a repeat gives up after its rounds', async () => {
  const host = fakeHost({ total: 300, loaded: [0] });
  const engine = new SelectionEngine(host);
  assert.equal(await engine.chooseAll(), 'complete');
  assert.equal(engine.sel.size, 300);

  let rounds = 0;
  host.allIds = () => { rounds++; return ['a', 'b', 'a']; };
  const again = new SelectionEngine(host);
  assert.equal(await again.chooseAll(), 'failed');
  assert.equal(rounds, 8);
  assert.deepEqual(host.reports, ['select-failed']);
  assert.equal(again.sel.size, 0);

  host.allIds = () => { throw new Error('index busy'); };
  assert.equal(await new SelectionEngine(host).chooseAll(), 'failed');
  assert.deepEqual(host.reports.at(-1), 'select-failed: index busy');
});

test('tickets: invalid after a second click even with the same notes, and while not ready', () => {
  const host = fakeHost();
  const engine = new SelectionEngine(host);
  engine.listFresh();
  engine.gesture();
  engine.sel.toggle('n1');
  const ticket = takeTicket(engine);
  assert.equal(ticket.valid, true);
  engine.gesture();
  engine.sel.toggle('n1');
  engine.sel.toggle('n1');
  assert.deepEqual([...engine.sel.ids], ['n1']);
  assert.equal(ticket.valid, false);
  let complained = 0;
  assert.equal(ticketHolds(ticket, () => complained++), false);
  assert.equal(ticketHolds(null, () => complained++), true);
  assert.equal(complained, 1);
  host.generation++;
  assert.equal(engine.check, 'checking');
  assert.equal(takeTicket(engine), null);
});

test('a check drops a selected unloaded note that left the search and keeps one that matches', async () => {
  const host = fakeHost({ total: 1000, loaded: [0] });
  const engine = new SelectionEngine(host);
  engine.listFresh();
  engine.sel.addAll(['n1', 'n500', 'n600']);
  host.members = new Set(['n600']);
  const rev = engine.rev;
  await engine.reconcile();
  assert.deepEqual([...engine.sel.ids], ['n1', 'n600']);
  assert.equal(engine.state, 'idle');
  assert.ok(engine.rev > rev, 'the removal moves the revision on');

  host.members = new Error('disk gone');
  await engine.reconcile();
  assert.equal(engine.state, 'error');
  assert.equal(host.reports.at(-1), 'check-failed: disk gone');

  const empty = new SelectionEngine(host);
  empty.listFailed();
  assert.equal(empty.state, 'idle', 'a failed load with nothing selected stays idle');
  assert.equal(empty.check, 'error');
  empty.listFresh();
  assert.equal(empty.check, 'idle');
});

test('a drag selects from its anchor to each target over its base set', async () => {
  const host = fakeHost({ total: 1000, loaded: [0] });
  const engine = new SelectionEngine(host);
  engine.sel.add('n90');
  const drag = engine.startDrag('n5', 5, true);
  drag.move(8);
  for (let i = 0; i < 20; i++) await null;
  assert.deepEqual([...engine.sel.ids], ['n90', 'n5', 'n6', 'n7', 'n8']);
  drag.move(6);
  for (let i = 0; i < 20; i++) await null;
  assert.deepEqual([...engine.sel.ids], ['n90', 'n5', 'n6']);
});
