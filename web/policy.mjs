// The content-security policy of our pages as the shell serves it, for the page tests' server and
// `npm run preview`. The directives come from web/policy.json, the one source that CMake also
// compiles into the program; the text is assembled as the shell assembles it: directives in
// name order, "<directive> <sources>" joined by "; ", the page's inline-script hashes (from the
// build's script-hashes.json) appended to script-src. A journey compares this text with the
// header the real program serves, so the two cannot drift apart unnoticed.
//
// Exports: policyDirectives(), pagePolicy(page, scriptHashes).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const POLICY_FILE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'policy.json');

export function policyDirectives() {
  return JSON.parse(fs.readFileSync(POLICY_FILE, 'utf8'));
}

// `scriptHashes` is the parsed script-hashes.json of the build ({page: ["'sha256-…'"]}).
export function pagePolicy(page, scriptHashes = {}) {
  const directives = policyDirectives();
  const hashes = scriptHashes[page] || [];
  return Object.keys(directives)
    .sort()
    .map((name) => {
      const sources = name === 'script-src' && hashes.length ? `${directives[name]} ${hashes.join(' ')}` : directives[name];
      return `${name} ${sources}`;
    })
    .join('; ');
}
