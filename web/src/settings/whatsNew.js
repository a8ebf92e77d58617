// The notice of what changed since the last version the user saw. Not built yet: it shows nothing.
//
// Exports: showWhatsNew().

export async function showWhatsNew() {}
