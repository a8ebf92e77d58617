// A vault's files as the program leaves them, read by journeys that check what it wrote.
//
//   noteFile(vault, id)   the path of the note's note.json (in whatever folder holds it), or null
//   readNote(vault, id)   that file parsed, or null while there is none
import fs from 'node:fs';
import path from 'node:path';

export function noteFile(vault, id) {
  const stack = [vault];
  while (stack.length) {
    const dir = stack.pop();
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name === id && fs.existsSync(path.join(full, 'note.json'))) return path.join(full, 'note.json');
        stack.push(full);
      }
    }
  }
  return null;
}

// Notes are written whole and renamed into place, so a read never sees half a file.
export function readNote(vault, id) {
  const file = noteFile(vault, id);
  return file ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}
