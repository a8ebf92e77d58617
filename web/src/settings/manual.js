// The manual viewer. Not built yet: opening it does nothing.
//
// Exports: openManual().

export function openManual() {}
