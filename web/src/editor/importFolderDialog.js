// Placeholder of the folder import that the native menu starts (`menu-import-folder`). The editor
// replaces this module with the real dialog, keeping the export; until then it does nothing.
//
// Exports: chooseImportFolder().

export async function chooseImportFolder() {}
