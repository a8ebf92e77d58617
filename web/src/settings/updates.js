// The updater's check and the confirmation of an update that has just been installed. Not built
// yet: the check finds nothing and there is never an installed update to confirm.
//
// Exports:
//   checkForUpdates(interactive)   silent for the timed checks, interactive for the menu item
//   updateTxnConfirm({vaultOpened, metaError})   confirms or rolls back a just-installed update

export async function checkForUpdates(interactive) {
  void interactive;
}

export async function updateTxnConfirm({ vaultOpened, metaError } = {}) {
  void vaultOpened;
  void metaError;
}
