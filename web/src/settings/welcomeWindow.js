// The first-run welcome window. Not built yet: showing it does nothing.
//
// Exports: showWelcomeWindow() -> promise settled when the window is done.

export async function showWelcomeWindow() {}
