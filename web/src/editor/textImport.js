// Text and Markdown files into note content: the file-kind tests, the title rules and the
// conversion of text into note nodes. Markdown goes through marked's lexer only; its HTML output is
// never produced, so nothing in a file can become markup the page would run.
//
// Exports:
//   isTextFile(name, mime), isMarkdownFile(name), isDocumentFile(name), isDocx(name) -> boolean
//   fileKindLabel(mime, name)          the kind label of an attachment card ("PDF document", …)
//   titleFromText(text), titleFromNodes(nodes), markdownTitle(text, fileName) -> title text
//   leadingHeading(text)               the text of an opening "# " heading, else ''
//   fileTitle(fileName)                the file name without extension, underscores as blanks
//   textToNodes(text, fileName, dropLeadingHeading) -> note nodes (never empty)
//   nodeText(node)                     the plain text of a node (hard breaks as line feeds)
//   fitNodes(nodes, schema)            each node checked against the schema; one that fails
//                                      becomes paragraphs of its plain text
//   insertNodes(editor, nodes) -> boolean   an empty note is replaced, a full one extended at the end
import { marked } from 'marked';
import { tr, trKey } from '../core/i18n.js';
import { docSchema } from '../document/schema.js';

const extensionOf = (name) => {
  const match = /\.([^./\\]+)$/.exec(String(name ?? ''));
  return match ? match[1].toLowerCase() : '';
};

const MARKDOWN_EXTENSIONS = new Set(['md', 'markdown', 'mdown', 'mkd']);
const TEXT_EXTENSIONS = new Set([...MARKDOWN_EXTENSIONS, 'txt', 'text']);
const DOCUMENT_EXTENSIONS = new Set(['doc', 'docx', 'rtf', 'odt']);

export function isMarkdownFile(name) {
  return MARKDOWN_EXTENSIONS.has(extensionOf(name));
}

export function isTextFile(name, mime) {
  const type = String(mime ?? '').toLowerCase();
  return TEXT_EXTENSIONS.has(extensionOf(name)) || type === 'text/markdown' || type === 'text/plain';
}

export function isDocumentFile(name) {
  return DOCUMENT_EXTENSIONS.has(extensionOf(name));
}

export function isDocx(name) {
  return extensionOf(name) === 'docx';
}

// First match wins; a rule matches by extension or by a piece of the type.
const KIND_RULES = [
  [trKey('PDF document'), ['pdf'], (t) => t === 'application/pdf'],
  [trKey('Word document'), ['doc', 'docx'], (t) => t.includes('wordprocessingml') || t.includes('msword')],
  [trKey('RTF document'), ['rtf'], (t) => t.includes('rtf')],
  [trKey('OpenDocument text'), ['odt'], (t) => t.includes('opendocument.text')],
  [trKey('Excel spreadsheet'), ['xls', 'xlsx'], (t) => t.includes('spreadsheetml') || t.includes('ms-excel')],
  [trKey('PowerPoint presentation'), ['ppt', 'pptx'], (t) => t.includes('presentationml') || t.includes('ms-powerpoint')],
  [trKey('ZIP archive'), ['zip'], (t) => t.includes('zip')],
  [trKey('Audio'), [], (t) => t.startsWith('audio/')],
  [trKey('Video'), [], (t) => t.startsWith('video/')],
  [trKey('Image'), [], (t) => t.startsWith('image/')],
];

export function fileKindLabel(mime, name) {
  const type = String(mime ?? '').toLowerCase();
  const ext = extensionOf(name);
  for (const [label, extensions, byType] of KIND_RULES) {
    if (extensions.includes(ext) || byType(type)) return tr(label);
  }
  return ext ? ext.toUpperCase() : String(mime ?? '');
}

// ---- Titles ----

const TITLE_LIMIT = 200;
const LEADING_MARKER = /^(?:#{1,6} |[-*+](?: \[[ xX]\])? ?|> ?|\d+[.)] )/;

export function titleFromText(text) {
  const lines = String(text ?? '').replace(/^\uFEFF/, '').split(/\r?\n/);
  for (const line of lines) {
    const stripped = line.trim().replace(LEADING_MARKER, '').replace(/[*_`]/g, '').trim();
    if (!stripped) continue;
    if (stripped.length > TITLE_LIMIT) return `${stripped.slice(0, TITLE_LIMIT).trimEnd()}…`;
    return stripped;
  }
  return '';
}

export function nodeText(node) {
  if (!node || typeof node !== 'object') return '';
  if (node.type === 'text') return String(node.text ?? '');
  if (node.type === 'hardBreak') return '\n';
  if (!Array.isArray(node.content)) return '';
  const inline = node.content.every((child) => child && (child.type === 'text' || child.type === 'hardBreak' || child.type === 'image' || child.type === 'attachment'));
  return node.content.map(nodeText).join(inline ? '' : '\n');
}

export function titleFromNodes(nodes) {
  const list = Array.isArray(nodes) ? nodes : [];
  for (const node of list.slice(0, 15)) {
    if (node && node.type === 'heading') {
      const title = titleFromText(nodeText(node));
      if (title) return title;
    }
  }
  for (const node of list) {
    const title = titleFromText(nodeText(node));
    if (title) return title;
  }
  return '';
}

export function fileTitle(fileName) {
  const base = String(fileName ?? '').split(/[/\\]/).pop();
  return base.replace(/\.[^.]*$/, '').replace(/_/g, ' ').trim();
}

const FIRST_HEADING = /^\s*#[ \t]+([^\n]*)/;

// The title of a first-level heading that opens the text (white space alone before it, within
// the first 2000 characters), else the empty text.
export function leadingHeading(text) {
  const head = String(text ?? '').replace(/^\uFEFF/, '').slice(0, 2000);
  const match = FIRST_HEADING.exec(head);
  return match ? match[1].trim() : '';
}

export function markdownTitle(text, fileName) {
  return leadingHeading(text) || fileTitle(fileName);
}

// ---- Text into nodes ----

const paragraph = (content) => (content && content.length ? { type: 'paragraph', content } : { type: 'paragraph' });

function linesWithBreaks(text) {
  const content = [];
  String(text).split('\n').forEach((line, index) => {
    if (index > 0) content.push({ type: 'hardBreak' });
    if (line) content.push({ type: 'text', text: line });
  });
  return content;
}

// The line end a text file closes with ends its last line; it starts no empty one.
function plainTextNodes(text) {
  return text.replace(/\r\n?/g, '\n').replace(/\n+$/, '').split(/\n{2,}/).map((piece) => paragraph(linesWithBreaks(piece)));
}

const unescapeAttr = (value) => String(value).replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&amp;/g, '&');

function styleDeclarations(style) {
  const out = {};
  for (const part of String(style ?? '').split(';')) {
    const at = part.indexOf(':');
    if (at <= 0) continue;
    out[part.slice(0, at).trim().toLowerCase()] = part.slice(at + 1).trim();
  }
  return out;
}

function attributeOf(tag, name) {
  const match = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`, 'i').exec(tag);
  return match ? (match[1] ?? match[2]) : null;
}

const MARK_TAGS = new Set(['mark', 'u', 'sub', 'sup', 'span']);

// One opening or closing tag of a mark-giving element, else null.
function markTag(raw) {
  const match = /^<(\/?)([a-z]+)(\s[^<>]*)?>$/i.exec(String(raw).trim());
  if (!match || !MARK_TAGS.has(match[2].toLowerCase())) return null;
  const name = match[2].toLowerCase();
  if (match[1]) return { close: true, name };
  const attrs = match[3] || '';
  let mark = null;
  if (name === 'mark') {
    const color = attributeOf(attrs, 'data-color');
    mark = { type: 'highlight', attrs: { color: color == null ? null : unescapeAttr(color) } };
  } else if (name === 'u') mark = { type: 'underline' };
  else if (name === 'sub') mark = { type: 'subscript' };
  else if (name === 'sup') mark = { type: 'superscript' };
  else {
    const style = styleDeclarations(unescapeAttr(attributeOf(attrs, 'style') ?? ''));
    const textStyle = { color: style.color || null, fontSize: style['font-size'] || null, fontFamily: style['font-family'] || null };
    mark = textStyle.color || textStyle.fontSize || textStyle.fontFamily ? { type: 'textStyle', attrs: textStyle } : null;
  }
  return { close: false, name, mark };
}

// Marks of a text: each type once, the innermost wins.
function withMarks(text, marks) {
  const byType = new Map();
  for (const mark of marks) if (mark) byType.set(mark.type, mark);
  const node = { type: 'text', text };
  if (byType.size) node.marks = [...byType.values()].map((m) => (m.attrs ? { type: m.type, attrs: { ...m.attrs } } : { type: m.type }));
  return node;
}

class InlineWalk {
  constructor() {
    this.out = [];
    this.open = []; // raw-HTML tags opened: {name, mark}
  }

  text(text, marks) {
    if (!text) return;
    this.out.push(withMarks(text, [...marks, ...this.open.map((t) => t.mark)]));
  }

  walk(tokens, marks) {
    for (const token of tokens || []) this.token(token, marks);
  }

  token(token, marks) {
    switch (token.type) {
      case 'strong': return this.walk(token.tokens, [...marks, { type: 'bold' }]);
      case 'em': return this.walk(token.tokens, [...marks, { type: 'italic' }]);
      case 'del': return this.walk(token.tokens, [...marks, { type: 'strike' }]);
      case 'codespan':
        if (token.text) this.out.push({ type: 'text', text: token.text, marks: [{ type: 'code' }] });
        return undefined;
      case 'link': return this.walk(token.tokens, [...marks, { type: 'link', attrs: { href: token.href } }]);
      case 'image': return this.text(token.text || token.href, [...marks, { type: 'link', attrs: { href: token.href } }]);
      case 'br':
        this.out.push({ type: 'hardBreak' });
        return undefined;
      case 'escape': return this.text(token.text, marks);
      case 'text':
        if (Array.isArray(token.tokens) && token.tokens.length) return this.walk(token.tokens, marks);
        return this.text(token.text, marks);
      case 'html': return this.html(token.raw ?? token.text, marks);
      case 'checkbox': return undefined;
      default: return this.text(token.raw, marks);
    }
  }

  html(raw, marks) {
    const tag = markTag(raw);
    if (!tag) return this.text(raw, marks);
    if (!tag.close) {
      this.open.push(tag);
      return undefined;
    }
    // A closing tag closes the innermost open tag of its name; a lone one changes nothing.
    for (let i = this.open.length - 1; i >= 0; i--) {
      if (this.open[i].name === tag.name) {
        this.open.splice(i, 1);
        break;
      }
    }
    return undefined;
  }
}

function inlineNodes(tokens) {
  const walk = new InlineWalk();
  walk.walk(tokens, []);
  return walk.out;
}

function listItemContent(tokens) {
  const content = blockNodes((tokens || []).filter((t) => t.type !== 'checkbox'));
  if (!content.length || content[0].type !== 'paragraph') content.unshift(paragraph());
  return content;
}

function listNodes(token) {
  const runs = [];
  for (const item of token.items || []) {
    const task = !!item.task;
    if (!runs.length || runs[runs.length - 1].task !== task) runs.push({ task, items: [] });
    runs[runs.length - 1].items.push(item);
  }
  return runs.map((run) => {
    if (run.task) {
      return { type: 'taskList', content: run.items.map((item) => ({ type: 'taskItem', attrs: { checked: !!item.checked }, content: listItemContent(item.tokens) })) };
    }
    const items = run.items.map((item) => ({ type: 'listItem', content: listItemContent(item.tokens) }));
    if (token.ordered) return { type: 'orderedList', attrs: { start: Number(token.start) || 1 }, content: items };
    return { type: 'bulletList', content: items };
  });
}

function tableNode(token) {
  const cell = (type, c) => ({ type, content: [paragraph(inlineNodes(c.tokens))] });
  const rows = [{ type: 'tableRow', content: token.header.map((c) => cell('tableHeader', c)) }];
  for (const row of token.rows || []) rows.push({ type: 'tableRow', content: row.map((c) => cell('tableCell', c)) });
  return { type: 'table', content: rows };
}

function blockNodes(tokens) {
  const out = [];
  for (const token of tokens || []) {
    switch (token.type) {
      case 'heading':
        out.push({ type: 'heading', attrs: { level: Math.min(6, Math.max(1, Number(token.depth) || 1)) }, content: inlineNodes(token.tokens) });
        break;
      case 'paragraph':
      case 'text':
        out.push(paragraph(inlineNodes(token.tokens && token.tokens.length ? token.tokens : [{ type: 'text', text: token.text }])));
        break;
      case 'code':
        out.push({ type: 'codeBlock', attrs: { language: token.lang || null }, content: token.text ? [{ type: 'text', text: token.text }] : [] });
        break;
      case 'blockquote': {
        const inner = blockNodes(token.tokens);
        out.push({ type: 'blockquote', content: inner.length ? inner : [paragraph()] });
        break;
      }
      case 'hr':
        out.push({ type: 'horizontalRule' });
        break;
      case 'list':
        out.push(...listNodes(token));
        break;
      case 'table':
        out.push(tableNode(token));
        break;
      case 'space':
      case 'def':
        break;
      default: {
        const raw = String(token.raw ?? '').trim();
        if (raw) out.push(paragraph([{ type: 'text', text: raw }]));
      }
    }
  }
  // Empty content arrays are left out: the schema reads a missing list as empty.
  return out.map(function strip(node) {
    if (Array.isArray(node.content)) {
      if (!node.content.length) delete node.content;
      else node.content.forEach(strip);
    }
    return node;
  });
}

export function textToNodes(text, fileName, dropLeadingHeading = false) {
  let body = String(text ?? '').replace(/^\uFEFF/, '');
  if (dropLeadingHeading) body = body.replace(/^[ \t]*#[ \t]+[^\n]*(?:\n|$)/, '');
  const nodes = isMarkdownFile(fileName) ? blockNodes(marked.lexer(body, { gfm: true })) : plainTextNodes(body);
  return nodes.length ? nodes : [paragraph()];
}

// ---- Into the editor ----

function textParagraphs(node) {
  return [paragraph(linesWithBreaks(nodeText(node)))];
}

export function fitNodes(nodes, schema = docSchema()) {
  const out = [];
  for (const node of Array.isArray(nodes) ? nodes : []) {
    try {
      const built = schema.nodeFromJSON(node);
      built.check();
      // Only what may stand at the top of a document goes in as it is.
      if (!schema.topNodeType.contentMatch.matchType(built.type)) throw new Error('not a block');
      out.push(node);
    } catch {
      out.push(...textParagraphs(node));
    }
  }
  return out;
}

export function insertNodes(editor, nodes) {
  const fitted = fitNodes(nodes, editor.schema);
  if (!fitted.length) return false;
  const doc = editor.state.doc;
  const empty = doc.childCount === 1 && doc.firstChild.type.name === 'paragraph' && doc.firstChild.content.size === 0;
  if (empty) {
    editor.commands.setContent({ type: 'doc', content: fitted }, { emitUpdate: true });
    return true;
  }
  return editor.chain().focus('end').insertContentAt(editor.state.doc.content.size, fitted).run();
}
