// The editor extensions' rules in jsdom: internal link lines, video references, the resize clamp,
// the merge seal, links from pasted lines and "Linked from".
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openWindow } from './support/dom.mjs';

const para = (value) => ({ type: 'paragraph', content: value ? [{ type: 'text', text: value }] : [] });

test('internal link lines: 8 or more id characters, any case, trailing white space', async (t) => {
  const env = await openWindow(t);
  const { isInternalLinkLine, linkLineIds } = await env.importModule('editor/noteLinks.js');
  const cases = [
    ['t4vlen://note/abcd1234', true],
    ['T4VLEN://NOTE/ABCD-1234', true],
    ['t4vlen://note/abcd1234   \t', true],
    ['  t4vlen://note/abcd1234', true],
    ['t4vlen://note/abc1234', false],
    ['t4vlen://note/abcd1234 and more', false],
    ['t4vlen://note/abcd_1234', false],
    ['https://note/abcd1234', false],
  ];
  for (const [line, expected] of cases) assert.equal(isInternalLinkLine(line), expected, line);
  assert.deepEqual(linkLineIds('t4vlen://note/aaaaaaaa\n\n  t4vlen://note/bbbbbbbb  \n'), ['aaaaaaaa', 'bbbbbbbb']);
  assert.equal(linkLineIds('t4vlen://note/aaaaaaaa\nsome text'), null);
  assert.equal(linkLineIds('   \n'), null);
});

test('video references: every address form, start times in seconds and in h/m/s', async (t) => {
  const env = await openWindow(t);
  const { videoReference, embedAddress, loopbackPlayer, watchAddress } = await env.importModule('editor/youtubePlayers.js');
  const id = 'dQw4w9WgXcQ';
  const cases = [
    [`https://www.youtube.com/watch?v=${id}`, { id, start: 0 }],
    [`https://youtube.com/watch?feature=share&v=${id}&t=90`, { id, start: 90 }],
    [`https://m.youtube.com/watch?v=${id}&t=1h2m3s`, { id, start: 3723 }],
    [`https://www.youtube.com/embed/${id}?start=42`, { id, start: 42 }],
    [`https://www.youtube.com/shorts/${id}`, { id, start: 0 }],
    [`https://www.youtube.com/live/${id}?t=2m`, { id, start: 120 }],
    [`https://www.youtube.com/v/${id}`, { id, start: 0 }],
    [`https://youtu.be/${id}?t=15s`, { id, start: 15 }],
    [`youtu.be/${id}`, { id, start: 0 }],
    [`https://youtu.be/${id}?t=soon`, { id, start: 0 }],
    [`https://www.youtube.com/watch?v=short`, null],
    [`https://www.youtube.com/channel/${id}`, null],
    [`https://vimeo.com/${id}`, null],
    [`https://youtube.com.evil.example/watch?v=${id}`, null],
    ['plain words', null],
  ];
  for (const [address, expected] of cases) assert.deepEqual(videoReference(address), expected, address);
  const embed = new URL(embedAddress(id, 42));
  assert.equal(embed.origin, 'https://www.youtube-nocookie.com');
  assert.equal(embed.searchParams.get('autoplay'), '1');
  assert.equal(embed.searchParams.get('rel'), '0');
  assert.equal(embed.searchParams.get('start'), '42');
  assert.equal(new URL(embedAddress(id, 0)).searchParams.has('start'), false);
  assert.equal(loopbackPlayer(8123, id, 5), `http://127.0.0.1:8123/yt?v=${id}&t=5`);
  assert.equal(loopbackPlayer(8123, id, 0), `http://127.0.0.1:8123/yt?v=${id}`);
  assert.equal(watchAddress(id, 30), `https://www.youtube.com/watch?v=${id}&t=30s`);
});

test('a video address gets a card; pressing it puts the player with the start time in its place', async (t) => {
  const env = await openWindow(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const { createYoutubePlayers } = await env.importModule('editor/youtubePlayers.js');
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  const asked = [];
  const videos = createYoutubePlayers({ clipperStatus: async () => { asked.push(true); return { running: true, port: 4242 }; } });
  const linked = { type: 'text', text: 'watch this', marks: [{ type: 'link', attrs: { href: 'https://youtu.be/dQw4w9WgXcQ?t=70' } }] };
  const editor = new Editor({ element: host, extensions: [...docExtensions(), videos.extension], content: { type: 'doc', content: [{ type: 'paragraph', content: [linked] }, para('no video')] } });
  const card = host.querySelector('.yt-card');
  assert.ok(card, 'a card after the link');
  assert.match(card.textContent, /▶.*Play here.*dQw4w9WgXcQ/);
  card.querySelector('.yt-play').click();
  const frame = host.querySelector('.yt-card iframe');
  assert.equal(frame.getAttribute('src'), 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&rel=0&start=70');
  assert.equal(frame.getAttribute('allow'), 'autoplay; encrypted-media; picture-in-picture; fullscreen');
  assert.match(host.querySelector('.yt-outside').textContent, /Open on YouTube/);
  for (let i = 0; i < 5; i++) await Promise.resolve();
  assert.equal(frame.getAttribute('src'), 'http://127.0.0.1:4242/yt?v=dQw4w9WgXcQ&t=70', 'the clipper server plays it when it runs');
  editor.commands.insertContentAt(editor.state.doc.content.size - 1, ' more');
  assert.ok(host.querySelector('.yt-card iframe'), 'a played video stays a player when the cards are drawn again');
  editor.destroy();
});

test('without a running clipper server the frame keeps the embed address', async (t) => {
  const env = await openWindow(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const { createYoutubePlayers } = await env.importModule('editor/youtubePlayers.js');
  const statuses = [async () => { throw new Error('mock: unknown command clipper_status'); }, async () => ({ running: false, port: 0 })];
  for (const clipperStatus of statuses) {
    const host = env.window.document.createElement('div');
    env.window.document.body.append(host);
    const videos = createYoutubePlayers({ clipperStatus });
    const editor = new Editor({ element: host, extensions: [...docExtensions(), videos.extension], content: { type: 'doc', content: [para('https://www.youtube.com/shorts/dQw4w9WgXcQ')] } });
    host.querySelector('.yt-play').click();
    for (let i = 0; i < 5; i++) await Promise.resolve();
    assert.equal(host.querySelector('iframe').getAttribute('src'), 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&rel=0');
    editor.destroy();
  }
});

test('the resize clamp: 32 pixels at least, the text width at most, the natural proportions', async (t) => {
  const env = await openWindow(t);
  const { dragWidth, resizedSize } = await env.importModule('editor/imageResize.js');
  assert.equal(dragWidth(200, 50, 'se', 600), 250);
  assert.equal(dragWidth(200, 50, 'sw', 600), 150, 'west corners grow to the left');
  assert.equal(dragWidth(200, -500, 'ne', 600), 32);
  assert.equal(dragWidth(200, 900, 'ne', 600), 600);
  const cases = [
    [{ width: 10.4, textWidth: 600, naturalWidth: 400, naturalHeight: 200 }, { width: 32, height: 16 }],
    [{ width: 300.6, textWidth: 600, naturalWidth: 400, naturalHeight: 300 }, { width: 301, height: 226 }],
    [{ width: 900, textWidth: 600, naturalWidth: 100, naturalHeight: 100 }, { width: 600, height: 600 }],
    [{ width: 100, textWidth: 10, naturalWidth: 0, naturalHeight: 0, shownWidth: 50, shownHeight: 25 }, { width: 32, height: 16 }],
    [{ width: 100, textWidth: 600, oldHeight: 77 }, { width: 100, height: 77 }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(resizedSize(input), expected, JSON.stringify(input));
});

test('a sealed editor refuses changes but keeps selection changes', async (t) => {
  const env = await openWindow(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const { createMergeSeal } = await env.importModule('editor/mergeSeal.js');
  let sealed = true;
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  let updates = 0;
  const editor = new Editor({ element: host, extensions: [...docExtensions(), createMergeSeal(() => sealed)], content: { type: 'doc', content: [para('fixed')] }, onUpdate: () => { updates += 1; } });
  editor.commands.insertContent('x');
  editor.commands.setTextSelection(3);
  assert.equal(editor.getText(), 'fixed');
  assert.equal(editor.state.selection.from, 3);
  assert.equal(updates, 0);
  sealed = false;
  editor.commands.insertContent('x');
  assert.equal(editor.getText(), 'fixxed');
  editor.destroy();
});

test('pasted link lines make a bulleted list of links titled from their notes', async (t) => {
  const env = await openWindow(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const { createNoteLinks } = await env.importModule('editor/noteLinks.js');
  const titles = { aaaaaaaa: 'First', bbbbbbbb: '' };
  const links = createNoteLinks({ noteId: () => 'self0000', commands: { noteGet: async (id) => ({ id, title: titles[id] }) } });
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  const editor = new Editor({ element: host, extensions: [...docExtensions(), links.extension], content: { type: 'doc', content: [para('')] } });
  const paste = (value) => {
    const event = new env.window.Event('paste', { bubbles: true, cancelable: true });
    event.clipboardData = { getData: (type) => (type === 'text/plain' ? value : ''), types: ['text/plain'], files: [] };
    editor.view.dom.dispatchEvent(event);
  };
  paste('t4vlen://note/aaaaaaaa\nt4vlen://note/bbbbbbbb\n');
  for (let i = 0; i < 10; i++) await Promise.resolve();
  const list = editor.getJSON().content.find((node) => node.type === 'bulletList');
  assert.ok(list, JSON.stringify(editor.getJSON()));
  const items = list.content.map((item) => item.content[0].content[0]);
  assert.deepEqual(items.map((node) => node.text), ['First', 'Untitled']);
  assert.deepEqual(items.map((node) => node.marks[0].attrs.href), ['t4vlen://note/aaaaaaaa', 't4vlen://note/bbbbbbbb']);

  assert.equal(await links.insertLinks(editor, ['self0000'], 1), false, 'the open note is never linked to itself');
  editor.destroy();
});

test('"Linked from": 45 notes show 30 buttons and "+15"; none or a failure hides it', async (t) => {
  const env = await openWindow(t);
  const { subscribe } = await env.importModule('core/appContext.js');
  const { createLinkedFrom } = await env.importModule('editor/noteLinks.js');
  const answers = {
    many: Array.from({ length: 45 }, (_, i) => ({ id: `n${i}`, title: i === 0 ? '' : `Note ${i}`, updated: 100 - i })),
    none: [],
  };
  const strip = createLinkedFrom({ commands: { noteBacklinks: async (id) => {
    if (id === 'bad') throw new Error('index busy');
    return answers[id];
  } } });
  await strip.load('many');
  assert.equal(strip.el.hidden, false);
  const buttons = strip.el.querySelectorAll('button');
  assert.equal(buttons.length, 30);
  assert.equal(buttons[0].textContent, 'Untitled');
  assert.equal(buttons[0].title, 'Open');
  assert.equal(strip.el.querySelector('.linked-from-more').textContent, '+15');
  const opened = [];
  subscribe('open', (id) => opened.push(id));
  buttons[2].click();
  assert.deepEqual(opened, ['n2']);
  await strip.load('none');
  assert.equal(strip.el.hidden, true);
  await strip.load('bad');
  assert.equal(strip.el.hidden, true);
});

test('the picture caret guard: with a pen a typing key moves the caret past a selected picture; a mouse is left alone', async (t) => {
  const env = await openWindow(t);
  const { Editor } = await import('@tiptap/core');
  const { docExtensions } = await env.importModule('document/schema.js');
  const { createImageCaretGuard, typesText } = await env.importModule('editor/imageCaretGuard.js');
  const host = env.window.document.createElement('div');
  env.window.document.body.append(host);
  const picture = { type: 'image', attrs: { src: 'data:image/png;base64,AAAA' } };
  const editor = new Editor({
    element: host,
    extensions: [...docExtensions(), createImageCaretGuard()],
    content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'ab' }, picture, { type: 'text', text: 'cd' }] }] },
  });
  const pointer = (pointerType) => {
    const event = new env.window.Event('pointerdown', { bubbles: true });
    Object.assign(event, { pointerType, clientX: 0, clientY: 0, isPrimary: true });
    editor.view.dom.dispatchEvent(event);
  };
  const key = (keyName, extra = {}) => editor.view.dom.dispatchEvent(new env.window.KeyboardEvent('keydown', { key: keyName, bubbles: true, cancelable: true, ...extra }));
  const pictureSelected = () => editor.state.selection.node?.type.name === 'image';

  pointer('mouse');
  editor.commands.setNodeSelection(3);
  key('x');
  assert.ok(pictureSelected(), 'a mouse user keeps the selection as it is');

  pointer('pen');
  editor.commands.setNodeSelection(3);
  key('c', { ctrlKey: true });
  assert.ok(pictureSelected(), 'a shortcut is not typing');
  key('x');
  assert.ok(!pictureSelected());
  assert.equal(editor.state.selection.from, 4, 'the caret stands just after the picture');
  editor.commands.setNodeSelection(3);
  key('Enter');
  assert.equal(editor.state.selection.from >= 4, true);
  assert.equal(editor.state.doc.textContent.length, 4, 'the picture and the text are still there');

  const cases = [[{ key: 'a' }, true], [{ key: 'Enter' }, true], [{ key: 'ArrowLeft' }, false], [{ key: 'a', metaKey: true }, false], [{ key: 'é', altKey: true }, false], [{ key: 'Ж' }, true]];
  for (const [event, expected] of cases) assert.equal(typesText(event), expected, JSON.stringify(event));
  editor.destroy();
});

test('table of contents and Copy source URL', async (t) => {
  const env = await openWindow(t);
  const { createTableOfContents, copySourceUrl } = await env.importModule('links/linkNotes.js');
  const saved = [];
  const notes = { aaaaaaaa: { id: 'aaaaaaaa', title: 'Alpha', source: { url: 'https://example.org/a' } }, bbbbbbbb: { id: 'bbbbbbbb', title: '  ', source: { url: null } } };
  const commands = {
    noteGet: async (id) => {
      if (!notes[id]) throw new Error('note not found');
      return notes[id];
    },
    noteCreate: async (notebook) => ({ id: 'toc00000', notebook, title: '', doc: null }),
    noteSave: async (note) => {
      saved.push(note);
      return note;
    },
  };
  assert.equal(await createTableOfContents(['aaaaaaaa', 'bbbbbbbb', 'missing0'], 'nb1', commands), 'toc00000');
  assert.equal(saved[0].title, 'Table of contents');
  assert.equal(saved[0].notebook, 'nb1');
  const items = saved[0].doc.content[0].content.map((item) => item.content[0].content[0]);
  assert.deepEqual(items.map((node) => [node.text, node.marks[0].attrs.href]), [
    ['Alpha', 't4vlen://note/aaaaaaaa'], ['Untitled', 't4vlen://note/bbbbbbbb'], ['Untitled', 't4vlen://note/missing0'],
  ]);
  const toast = () => env.window.document.querySelector('#toast').textContent;
  assert.equal(await createTableOfContents(['aaaaaaaa'], 'nb1', { ...commands, noteCreate: async () => { throw new Error('vault is read-only'); } }), undefined);
  assert.equal(toast(), 'Table of contents not created: vault is read-only');

  await copySourceUrl('bbbbbbbb', commands);
  assert.equal(toast(), 'This note has no source URL');
  const copied = [];
  Object.defineProperty(env.window.navigator, 'clipboard', { value: { writeText: async (value) => copied.push(value) }, configurable: true });
  await copySourceUrl('aaaaaaaa', commands);
  assert.deepEqual(copied, ['https://example.org/a']);
  assert.equal(toast(), '✓ Source URL copied');
});
