// The conflict list and the header's conflicts indicator. Not built yet: the list does not open and
// the indicator stays hidden.
//
// Exports: openConflictList(), refreshConflictIndicator(element).

export async function openConflictList() {}

export async function refreshConflictIndicator(element) {
  void element;
}
