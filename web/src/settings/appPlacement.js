// The check of where the application bundle lives, with the offer to move it (macOS only). Not
// built yet: it checks nothing.
//
// Exports: checkAppPlacement().

export async function checkAppPlacement() {}
