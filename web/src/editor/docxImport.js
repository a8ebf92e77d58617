// Word .docx files into note content. mammoth turns the file into HTML (loaded on first use, in its
// own chunk); every picture it meets is stored as an attachment through the caller's store
// function and written as an image that names its blob; the HTML is then parsed inertly by
// htmlToJSON. Pictures in a format the window cannot show become file attachments.
//
// Exports:
//   INLINE_IMAGE_TYPES
//   convertDocx(bytes, fileName, storePicture) -> {nodes, resources, images, asFiles, warnings}
//     storePicture(base64, mime, name) -> {sha256, md5, size, width, height}
import { htmlToJSON } from './enmlConverter.js';

export const INLINE_IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp', 'image/svg+xml']);

let mammothLoad = null;

function loadMammoth() {
  if (!mammothLoad) {
    mammothLoad = import('mammoth').then((m) => m.default || m).catch((error) => {
      mammothLoad = null;
      throw error;
    });
  }
  return mammothLoad;
}

function pictureExtension(mime) {
  const subtype = String(mime).split('/')[1] || 'bin';
  return subtype.replace(/^x-/, '').replace(/\+xml$/, '');
}

function toArrayBuffer(bytes) {
  if (bytes instanceof ArrayBuffer) return bytes;
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  return view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength);
}

function replaceFileImages(node, asFiles) {
  if (!node || typeof node !== 'object') return node;
  if (node.type === 'image' && node.attrs && asFiles.has(node.attrs.blob)) {
    const file = asFiles.get(node.attrs.blob);
    return { type: 'attachment', attrs: { blob: file.sha256, name: file.name, mime: file.mime, size: file.size } };
  }
  if (Array.isArray(node.content)) node.content = node.content.map((child) => replaceFileImages(child, asFiles));
  return node;
}

export async function convertDocx(bytes, fileName, storePicture) {
  const mammoth = await loadMammoth();
  const base = String(fileName ?? 'document').split(/[/\\]/).pop().replace(/\.[^.]*$/, '') || 'document';
  const resources = [];
  const seen = new Set();
  const asFiles = new Map();
  let images = 0;

  const convertImage = mammoth.images.imgElement(async (image) => {
    images += 1;
    const mime = image.contentType || 'application/octet-stream';
    const name = `${base}-${String(images).padStart(3, '0')}.${pictureExtension(mime)}`;
    const data = await image.read('base64');
    const stored = await storePicture(data, mime, name);
    const sha256 = stored.sha256;
    if (!seen.has(sha256)) {
      seen.add(sha256);
      resources.push({
        sha256,
        md5: stored.md5 || '',
        mime,
        name,
        size: Number(stored.size) || 0,
        width: stored.width ?? null,
        height: stored.height ?? null,
        missing: false,
        ocr: null,
      });
    }
    if (!INLINE_IMAGE_TYPES.has(mime)) asFiles.set(sha256, { sha256, name, mime, size: Number(stored.size) || 0 });
    // The address stays empty: the picture is shown from its blob, never fetched from the file.
    return { src: '', 'data-blob': sha256, alt: image.altText || '' };
  });

  const input = toArrayBuffer(bytes);
  // The page's build reads `arrayBuffer`; mammoth's Node build (the unit tests) reads `buffer`.
  const result = await mammoth.convertToHtml(
    { arrayBuffer: input, buffer: input },
    { styleMap: ['u => u', 'strike => s'], convertImage },
  );
  // mammoth writes the picture's attributes itself; the blob attribute is kept, the address empty.
  const html = String(result.value).replace(/<img\b[^>]*>/g, (tag) => {
    const blob = /data-blob="([^"]*)"/.exec(tag);
    const alt = /alt="([^"]*)"/.exec(tag);
    return `<img src="" data-blob="${blob ? blob[1] : ''}"${alt ? ` alt="${alt[1]}"` : ''}>`;
  });
  const doc = htmlToJSON(html);
  const nodes = (doc.content || []).map((node) => replaceFileImages(node, asFiles));
  return {
    nodes,
    resources,
    images,
    asFiles: asFiles.size,
    warnings: (result.messages || []).map((m) => String(m.message ?? m)),
  };
}
