#!/usr/bin/env node
// The clip converter outside a web view, for the headless command runner (orvik-cmd): reads one
// `clipper-convert` request per line on standard input ({id, html, images}) and answers each it
// takes up with one line on standard output, {id, doc} or {id, error}, exactly as the hidden
// converter page would send them with `clipper_convert_done` (a repeated id gets no line).
// The HTML is parsed by jsdom's DOMParser into a document that is never shown.
//
//   node web/scripts/clip-convert-child.mjs
import readline from 'node:readline';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body><div id="log"></div></body></html>', { url: 'http://localhost/clip-convert.html' });
const { window } = dom;
for (const name of ['window', 'document', 'navigator', 'localStorage', 'sessionStorage', 'DOMParser', 'Node', 'Element',
  'HTMLElement', 'Text', 'DocumentFragment']) {
  if (!(name in globalThis) || name === 'navigator') {
    Object.defineProperty(globalThis, name, { value: name === 'window' ? window : window[name], configurable: true, writable: true });
  }
}

const { converterPage } = await import('../src/clipper/clipConvert.js');

const handle = converterPage({
  invoke: async (_name, args) => {
    process.stdout.write(`${JSON.stringify(args)}\n`);
  },
  log: window.document.getElementById('log'),
});

const lines = readline.createInterface({ input: process.stdin, terminal: false });
let queue = Promise.resolve();
lines.on('line', (line) => {
  if (!line.trim()) return;
  let payload;
  try {
    payload = JSON.parse(line);
  } catch (e) {
    process.stderr.write(`clip-convert-child: ${e.message}\n`);
    return;
  }
  queue = queue.then(() => handle(payload)).catch((e) => process.stderr.write(`clip-convert-child: ${e.message}\n`));
});
