// Placeholder of the note pane. The layout calls mountNotePane once with the `section.note-col`;
// the editor replaces this module with the real pane, keeping the signature.
//
// Exports:
//   mountNotePane(noteColumn) -> {settle, freeze} | null
//     The pane's pending-edit hooks, which the layout registers with `registerEditor`:
//     settle() -> null | error text (may be async), freeze(on). Null: nothing to register.
//   Until then the column stays empty and there is nothing to save.

export function mountNotePane(noteColumn) {
  void noteColumn;
  return null;
}
