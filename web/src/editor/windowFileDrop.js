// Placeholder of the window-wide file drop (files dragged onto the window or opened with the
// program become an import request). The layout calls installWindowFileDrop once; the editor
// replaces this module with the real drop, keeping the export. Until then drops do nothing.
//
// Exports: installWindowFileDrop().

export function installWindowFileDrop() {}
