// A short summary of the open note, written by the AI service chosen in the settings: shown,
// copied, or put at the top of the note as one undoable step. When the service cannot answer,
// the dialog says what is missing and offers the way to the settings.
//
// Exports: openSummaryDialog(editor, options) — options: {title (else the pane's title field),
//          commands: {aiSummarize, aiConfigGet, aiConfigSet} replacing the wrappers (tests)}
import * as api from '../core/api.js';
import { currentLang, keyLabel, tr } from '../core/i18n.js';
import { openSettings } from '../core/settings.js';
import { copyText, errText, h, openModal, toast } from '../core/uiHelpers.js';
import { fitNodes, textToNodes } from './textImport.js';

const SHORT_TEXT = 200;

function inlineElements(nodes) {
  const out = [];
  for (const node of nodes || []) {
    if (node.type === 'hardBreak') {
      out.push(h('br'));
      continue;
    }
    if (node.type !== 'text') continue;
    let el = document.createTextNode(node.text || '');
    const marks = (node.marks || []).map((m) => m.type);
    if (marks.includes('italic')) el = h('em', null, el);
    if (marks.includes('bold')) el = h('strong', null, el);
    out.push(el);
  }
  return out;
}

function blockElements(nodes) {
  return (nodes || []).map((node) => {
    if (node.type === 'bulletList' || node.type === 'orderedList' || node.type === 'taskList') {
      return h(node.type === 'orderedList' ? 'ol' : 'ul', null,
        ...(node.content || []).map((item) => h('li', null, ...blockElements(item.content).flatMap((el) => (el.tagName === 'P' ? [...el.childNodes] : [el])))));
    }
    if (node.type === 'heading') return h('div', { class: 'sum-head' }, ...inlineElements(node.content));
    if (Array.isArray(node.content) && node.content.some((c) => c.type !== 'text' && c.type !== 'hardBreak')) {
      return h('p', null, ...blockElements(node.content).flatMap((el) => [...el.childNodes]));
    }
    return h('p', null, ...inlineElements(node.content));
  });
}

export function openSummaryDialog(editor, options = {}) {
  const commands = options.commands || {};
  const summarize = commands.aiSummarize || api.aiSummarize;
  const configGet = commands.aiConfigGet || api.aiConfigGet;
  const configSet = commands.aiConfigSet || api.aiConfigSet;
  const titleField = document.querySelector('.np-title');
  const title = String(options.title ?? (titleField ? titleField.value : '')).trim();
  const text = editor.getText({ blockSeparator: '\n' });

  const body = h('div', { class: 'summary-body' });
  const hint = h('div', { class: 'summary-hint', hidden: true });
  let summary = '';
  const closeButton = h('button', { type: 'button', class: 'btn secondary', onclick: () => finish(true) }, tr('Close'));
  const copyButton = h('button', { type: 'button', class: 'btn secondary', disabled: true, onclick: () => copyText(summary, tr('Summary')) }, tr('Copy'));
  const insertButton = h('button', { type: 'button', class: 'btn', disabled: true, onclick: () => insert() }, tr('Insert into the note'));
  const actions = h('span', { class: 'summary-actions' }, closeButton, copyButton, insertButton);
  const dialog = openModal({ title: tr('Summary'), body: [body, hint], actions: [actions], cancel: () => finish(true) });
  dialog.modal.classList.add('summary-dialog');

  function finish(giveFocus) {
    dialog.close();
    if (giveFocus && !editor.isDestroyed) editor.commands.focus();
  }

  function insert() {
    const nodes = fitNodes([
      { type: 'paragraph', content: [{ type: 'text', text: tr('Summary'), marks: [{ type: 'bold' }] }] },
      ...textToNodes(summary, 'summary.md', false),
    ], editor.schema);
    if (editor.isDestroyed) return;
    editor.chain().focus('start').insertContentAt(0, nodes).run();
    finish(false);
    toast(keyLabel(tr('✓ Summary added at the top, ⌘Z undoes it')));
  }

  function settingsButton() {
    return h('button', { type: 'button', class: 'btn', onclick: () => {
      finish(false);
      openSettings('ai');
    } }, tr('Open AI settings'));
  }

  async function explainFailure(error) {
    copyButton.remove();
    insertButton.remove();
    body.replaceChildren(h('div', { class: 'summary-error' }, errText(error)));
    let config = null;
    try {
      config = await configGet();
    } catch {
      config = null;
    }
    const c = config || {};
    if (c.needsKey && !c.hasKey) {
      body.append(h('p', null, tr('Summary needs an AI service with your key.')));
      hint.textContent = tr('Summary sends this note to an AI service (Groq, Anthropic, OpenAI or your own) and shows the short summary it writes. Add the key in Settings → AI → Change… → Your API key.');
      hint.hidden = false;
      actions.append(settingsButton());
      return;
    }
    if (config && c.sendText === false) {
      const provider = (c.providers || []).find((p) => p && p.key === c.provider);
      const label = provider ? provider.label : String(c.provider ?? '');
      body.append(h('p', null, tr('Sending the note text is off.')));
      hint.textContent = tr('Summary sends the text of this note to {0} and shows the short summary it writes. The switch stays in Settings → AI → Send the note text.', label);
      hint.hidden = false;
      const send = h('button', { type: 'button', class: 'btn' }, tr('Send to {0} and summarize', label));
      send.addEventListener('click', async () => {
        send.disabled = true;
        try {
          await configSet({ sendText: true });
        } catch (failure) {
          send.disabled = false;
          toast(errText(failure), 'err');
          return;
        }
        send.remove();
        actions.append(copyButton, insertButton);
        run();
      });
      actions.append(send);
      return;
    }
    if (text.length >= SHORT_TEXT) {
      hint.textContent = tr('Summary asks the AI service chosen in Settings → AI to read this note and write a short summary of it.');
      hint.hidden = false;
      actions.append(settingsButton());
    }
  }

  async function run() {
    body.replaceChildren(tr('Reading the note…'));
    hint.hidden = true;
    copyButton.disabled = true;
    insertButton.disabled = true;
    try {
      const answer = await summarize(title, text, currentLang);
      summary = String((answer && answer.summary) ?? '');
      body.replaceChildren(...blockElements(textToNodes(summary, 'summary.md', false)));
      if (Number(answer && answer.parts) > 1) {
        hint.textContent = tr('The note was read in {0} parts and summed up into one answer.', answer.parts);
        hint.hidden = false;
      }
      copyButton.disabled = false;
      insertButton.disabled = false;
    } catch (error) {
      await explainFailure(error);
    }
  }

  run();
  return dialog;
}
