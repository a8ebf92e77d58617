// Placeholder of the Empty Trash flow that the native menu starts (`menu-empty-trash`). The library
// replaces this module with the real flow, keeping the export; until then it does nothing.
//
// Exports: emptyTrash() -> promise settled when the flow is over.

export async function emptyTrash() {}
