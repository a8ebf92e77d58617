// The share inbox of phone hosts: shares queued by the system's share sheet become notes. It runs
// only inside a phone shell; on the desktop both calls do nothing.
//
// Exports: startShareInbox(), resumeShareInbox().

export function startShareInbox() {}

export function resumeShareInbox() {}
