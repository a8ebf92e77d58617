// The texts of moves into, out of and between encrypted notebooks: the question before notes leave
// encryption, the failure line and the result lines.
//
// Exports:
//   moveOutQuestion(count, targetName) -> {title, lines, button}
//   moveErrorText(error)                "⚠ The move did not finish: …"
//   moveResultLine(result, targetName, into) -> {text, err}   result as normaliseMove gives it
import { tr } from '../core/i18n.js';
import { lockedNotebookOf } from '../core/secureApi.js';
import { errText, fmtCount } from '../core/uiHelpers.js';
import { notesWord } from '../core/names.js';

export const LOCKED_NOTEBOOK_TEXT = 'The notebook is locked. Open it with its password first.';

export function moveOutQuestion(count, targetName) {
  const first = count === 1
    ? tr('The note will be stored unencrypted in "{0}".', targetName)
    : tr('The {0} notes will be stored unencrypted in "{1}".', count, targetName);
  return {
    title: tr('Move out of the encrypted notebook'),
    lines: [first, tr('Anyone who can open the vault folder can read them.')],
    button: tr('Move'),
  };
}

export function moveErrorText(error) {
  const why = lockedNotebookOf(error) ? tr(LOCKED_NOTEBOOK_TEXT) : errText(error);
  return tr('⚠ The move did not finish: {0}', why);
}

export function moveResultLine(result, targetName, into) {
  const moved = result.moved.length;
  const refused = result.refused.length;
  const firstReason = refused ? result.refused[0].reason : '';
  if (!moved) return { text: firstReason ? tr('Nothing was moved: {0}', firstReason) : tr('Nothing was moved'), err: true };
  let text = into
    ? tr('{0} {1} moved to "{2}". The originals are in Trash.', fmtCount(moved), notesWord(moved), targetName)
    : tr('{0} {1} moved to "{2}"', fmtCount(moved), notesWord(moved), targetName);
  if (refused) text += firstReason ? tr(', {0} not moved ({1})', refused, firstReason) : tr(', {0} not moved', refused);
  return { text, err: refused > 0 };
}
