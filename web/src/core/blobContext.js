// The note context that every attachment write carries, so the back end stores the bytes where
// the note lives: beside an ordinary note, in the locked store of a note shown unlocked, or sealed
// inside an encrypted notebook.
//
// Exports:
//   blobContextOf(note) -> {note, secureNb} | {note, locked: true} | {note}
//   blobArgs(context)   -> the argument keys sent with blob_put and blob_put_path:
//                          {note, locked, secureNb (only when the context names one)}
//   isSecureNote(note)  -> the note belongs to an encrypted notebook

export function isSecureNote(note) {
  return !!note && note.lockKind === 'secure';
}

export function blobContextOf(note) {
  if (isSecureNote(note)) return { note: note.id, secureNb: note.notebook };
  if (note && note.lockedView) return { note: note.id, locked: true };
  return { note: note ? note.id : null };
}

export function blobArgs(context) {
  const ctx = context || {};
  const secure = ctx.secureNb != null && ctx.secureNb !== '';
  const args = { note: ctx.note ?? null, locked: ctx.locked === true && !secure };
  if (secure) args.secureNb = ctx.secureNb;
  return args;
}
