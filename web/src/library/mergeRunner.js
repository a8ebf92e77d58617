// The merge runner's hold on the open note. A merge, a move or a lock of notes must not race an
// edit of one of them: the runner freezes the note pane, saves what is typed, and seals the editor
// until it releases the hold.
//
// Exports:
//   holdOpenNote(port, ids, kind)  port: the note pane's {open, freeze, inflight, flush, seal,
//                                  unsaved, retire}; answers a hold {release()} or the text that
//                                  says why the notes cannot be held (an unsaved edit)

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function holdOpenNote(port, ids, kind = 'merge') {
  void kind;
  const open = port.open();
  port.freeze(true);
  const release = () => {
    port.seal(false);
    port.freeze(false);
  };
  if (!open || !ids.includes(open.id)) return { release };
  while (port.inflight()) await sleep(50);
  await port.flush();
  const why = port.unsaved();
  if (why) {
    release();
    return why;
  }
  port.seal(true);
  return { release, retire: () => port.retire() };
}
