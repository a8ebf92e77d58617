// The note document model, fixed once for every place that reads, writes or converts a note's body:
// the editor, the importers, the export and the clip converter. A document is ProseMirror's JSON
// form ({"type": "doc", "content": [...]}); it carries no schema version of its own.
//
// Exports:
//   docExtensions()        a fresh list of the twelve configured tiptap extensions, in a fixed order
//   BlobImage, Attachment, Encrypted   the three node types of our own (image, attachment, encrypted)
//   DOC_SCHEMA_VERSION     1
//   docSchema()            the ProseMirror schema of docExtensions(), built once
//   isUnsafeLinkTarget(address)   true for an address whose scheme may run code (javascript,
//                          vbscript, data), as a browser would read it
//   docFitsSchema(doc, schema = docSchema())   true when the stored JSON is a document the schema
//                          accepts as it is (known nodes and marks, content where it is allowed)
//   cleanDoc(doc, extensionsOrSchema = docSchema())   schema cleaning: a copy without the nodes
//                          (with everything inside them) and marks whose type the schema does not
//                          know; {"type": "doc", "content": []} when the root itself goes
//
// This module keeps no editor or pane state: importers and the export use it without an editor.
import { Node, getSchema, mergeAttributes } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { TextStyleKit } from '@tiptap/extension-text-style';
import Highlight from '@tiptap/extension-highlight';
import { TableKit } from '@tiptap/extension-table';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import TextAlign from '@tiptap/extension-text-align';
import Subscript from '@tiptap/extension-subscript';
import Superscript from '@tiptap/extension-superscript';
import Image from '@tiptap/extension-image';
import { tr } from '../core/i18n.js';

export const DOC_SCHEMA_VERSION = 1;

// A browser drops tabs and line feeds anywhere in an address and trims C0 controls and spaces
// around it before it reads the scheme, so the check does the same.
export function isUnsafeLinkTarget(address) {
  if (address == null) return false;
  const cleaned = String(address).replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+/, '');
  return /^(?:javascript|vbscript|data):/i.test(cleaned);
}

const digitsOnly = (text) => (text != null && /^\d+$/.test(String(text)) ? Number(text) : null);

export const BlobImage = Image.extend({
  // A stored picture is written with its blob and no address, and must read back the same way.
  parseHTML() {
    return [...(this.parent?.() || []), { tag: 'img[data-blob]:not([src])' }];
  },
  addAttributes() {
    return {
      ...this.parent?.(),
      // A stored picture has a blob and no address: an empty src reads as none.
      src: { default: null, parseHTML: (el) => el.getAttribute('src') || null },
      blob: {
        default: null,
        parseHTML: (el) => el.getAttribute('data-blob') || null,
        renderHTML: (attrs) => (attrs.blob ? { 'data-blob': attrs.blob } : {}),
      },
    };
  },
});

export const Attachment = Node.create({
  name: 'attachment',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  draggable: true,
  addAttributes() {
    return {
      blob: { default: null, parseHTML: (el) => el.getAttribute('data-blob'), renderHTML: () => ({}) },
      name: { default: null, parseHTML: (el) => el.getAttribute('data-name'), renderHTML: () => ({}) },
      mime: { default: null, parseHTML: (el) => el.getAttribute('data-mime'), renderHTML: () => ({}) },
      size: { default: null, parseHTML: (el) => digitsOnly(el.getAttribute('data-size')), renderHTML: () => ({}) },
    };
  },
  parseHTML() {
    return [{ tag: 'span[data-attachment]' }];
  },
  renderHTML({ node, HTMLAttributes }) {
    const data = { 'data-attachment': '' };
    for (const key of ['blob', 'name', 'mime', 'size']) {
      if (node.attrs[key] != null) data[`data-${key}`] = String(node.attrs[key]);
    }
    return ['span', mergeAttributes(HTMLAttributes, data), node.attrs.name || 'attachment'];
  },
  renderText({ node }) {
    return node.attrs.name || 'attachment';
  },
});

export const Encrypted = Node.create({
  name: 'encrypted',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  addAttributes() {
    return {
      cipher: { default: null, parseHTML: (el) => el.getAttribute('data-cipher'), renderHTML: () => ({}) },
      hint: { default: null, parseHTML: (el) => el.getAttribute('data-hint'), renderHTML: () => ({}) },
      text: { default: '', parseHTML: (el) => el.textContent || '', renderHTML: () => ({}) },
    };
  },
  parseHTML() {
    return [{ tag: 'span[data-encrypted]' }];
  },
  renderHTML({ node, HTMLAttributes }) {
    const data = { 'data-encrypted': '' };
    if (node.attrs.cipher != null) data['data-cipher'] = node.attrs.cipher;
    if (node.attrs.hint != null) data['data-hint'] = node.attrs.hint;
    // The cipher text stays in the document; the page only ever shows the marker.
    return ['span', mergeAttributes(HTMLAttributes, data), '[encrypted]'];
  },
  renderText() {
    return '[encrypted]';
  },
});

// Elements outside the HTML namespace (a `td` inside MathML, in jsdom) carry no `style`, and the
// attribute readers of the tiptap extensions read `element.style.<property>` unguarded: such an
// element is shown to them with an empty style, so an imported document with one still converts.
const NO_STYLE = Object.freeze({ getPropertyValue: () => '', cssText: '', length: 0 });

function withStyle(element) {
  if (element == null || typeof element !== 'object' || element.style != null) return element;
  return new Proxy(element, {
    get(target, key) {
      if (key === 'style') return NO_STYLE;
      const value = Reflect.get(target, key, target);
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
}

function styleTolerantAttributes(attributes) {
  if (attributes == null || typeof attributes !== 'object') return attributes;
  const out = {};
  for (const [name, spec] of Object.entries(attributes)) {
    out[name] =
      spec != null && typeof spec.parseHTML === 'function'
        ? { ...spec, parseHTML: (element) => spec.parseHTML(withStyle(element)) }
        : spec;
  }
  return out;
}

// The extension with every attribute reader (its own, its global ones and those of the extensions
// it bundles) given an element that has a `style`.
function styleTolerant(extension) {
  return extension.extend({
    addAttributes() {
      return styleTolerantAttributes(this.parent?.() ?? {});
    },
    addGlobalAttributes() {
      return (this.parent?.() ?? []).map((group) => ({ ...group, attributes: styleTolerantAttributes(group.attributes) }));
    },
    addExtensions() {
      return (this.parent?.() ?? []).map(styleTolerant);
    },
  });
}

export function docExtensions() {
  return configuredExtensions().map(styleTolerant);
}

function configuredExtensions() {
  return [
    StarterKit.configure({
      undoRedo: { depth: 100, newGroupDelay: 500 },
      link: {
        openOnClick: false,
        autolink: true,
        linkOnPaste: true,
        // Any other scheme stays a link (note links among them); opening one is the pane's decision.
        isAllowedUri: (url) => !isUnsafeLinkTarget(url),
      },
    }),
    TextStyleKit,
    Highlight.configure({ multicolor: true }),
    TableKit.configure({ table: { resizable: true } }),
    TaskList,
    TaskItem.configure({
      nested: true,
      // The checkbox's accessible name, in the interface language.
      a11y: { checkboxLabel: (node) => tr('Task item checkbox for {0}', node.textContent || tr('empty task item')) },
    }),
    TextAlign.configure({ types: ['heading', 'paragraph'] }),
    Subscript,
    Superscript,
    BlobImage.configure({ inline: true, allowBase64: true }),
    Attachment,
    Encrypted,
  ];
}

let schema = null;

export function docSchema() {
  if (!schema) schema = getSchema(docExtensions());
  return schema;
}

function schemaOf(extensionsOrSchema) {
  if (!extensionsOrSchema) return docSchema();
  return Array.isArray(extensionsOrSchema) ? getSchema(extensionsOrSchema) : extensionsOrSchema;
}

export function docFitsSchema(doc, extensionsOrSchema) {
  try {
    const node = schemaOf(extensionsOrSchema).nodeFromJSON(doc);
    node.check();
    return node.type.name === 'doc';
  } catch {
    return false;
  }
}

const EMPTY_DOC = () => ({ type: 'doc', content: [] });

function isObject(value) {
  return value != null && typeof value === 'object' && !Array.isArray(value);
}

function cleanNode(node, known) {
  if (!isObject(node) || typeof node.type !== 'string' || !known.nodes[node.type]) return null;
  const copy = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === 'content' || key === 'marks') continue;
    copy[key] = value === undefined ? value : JSON.parse(JSON.stringify(value));
  }
  if (Array.isArray(node.marks)) {
    const marks = node.marks.filter((m) => isObject(m) && typeof m.type === 'string' && known.marks[m.type]);
    if (marks.length) copy.marks = JSON.parse(JSON.stringify(marks));
  }
  if (Array.isArray(node.content)) {
    const content = node.content.map((child) => cleanNode(child, known)).filter(Boolean);
    if (content.length) copy.content = content;
  }
  return copy;
}

// Kept nodes keep their attributes and text exactly; only what the schema cannot name goes, so a
// cleaned copy shows everything that can be shown without inventing anything.
export function cleanDoc(doc, extensionsOrSchema) {
  const target = schemaOf(extensionsOrSchema);
  const cleaned = cleanNode(doc, target);
  if (!cleaned) return EMPTY_DOC();
  if (cleaned.type !== 'doc') return { type: 'doc', content: [cleaned] };
  if (!cleaned.content) cleaned.content = [];
  return cleaned;
}
