// WebKitGTK hands a picture pasted from the system clipboard to the page as markup with an image
// on a page-local "blob:" address and no clipboard files. Such a picture is taken out of the
// pasted content, drawn into a PNG and stored like any pasted file; an address that does not
// load is dropped.
//
// Exports:
//   pagePictureTransform(addFiles) -> transformPasted(slice)   for the editor's props;
//     addFiles(files) stores the PNG files at the caret
import { Fragment, Slice } from '@tiptap/pm/model';

const isPageAddress = (node) => node.type.name === 'image' && !node.attrs.blob && /^blob:/i.test(node.attrs.src || '');

function strip(fragment, found) {
  const kept = [];
  let changed = false;
  fragment.forEach((node) => {
    if (isPageAddress(node)) {
      found.push(node.attrs.src);
      changed = true;
    } else if (node.content.size) {
      const inner = strip(node.content, found);
      if (inner !== node.content) changed = true;
      kept.push(inner === node.content ? node : node.copy(inner));
    } else {
      kept.push(node);
    }
  });
  return changed ? Fragment.fromArray(kept) : fragment;
}

async function pngFile(src) {
  const img = new Image();
  img.src = src;
  const canvas = document.createElement('canvas');
  try {
    await img.decode();
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext('2d').drawImage(img, 0, 0);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    return blob ? new File([blob], '', { type: 'image/png' }) : null;
  } catch {
    return null;
  } finally {
    img.removeAttribute('src');
    canvas.width = 0;
    canvas.height = 0;
  }
}

export function pagePictureTransform(addFiles) {
  return (slice) => {
    const found = [];
    const content = strip(slice.content, found);
    if (!found.length) return slice;
    Promise.all(found.map(pngFile)).then((files) => {
      const ready = files.filter(Boolean);
      if (ready.length) addFiles(ready);
    });
    return new Slice(content, slice.openStart, slice.openEnd);
  };
}
