// The interface's translation tables, one per language other than English, keyed by the exact
// English text; a plural key "one|many" holds the language's forms joined by "|".
//
// Exports: uiTranslations ({ro, ru}). The language runtime (core/i18n.js) reads a table at each
// call, so a test may replace `uiTranslations.ro` / `.ru` with a small table of its own before
// the first translation of a back-end message (whose patterns are built once).
import ro from './ro.json' with { type: 'json' };
import ru from './ru.json' with { type: 'json' };

export const uiTranslations = { ro, ru };
