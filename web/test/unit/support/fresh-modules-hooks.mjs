// Module-resolution hooks (registered by dom.mjs through node:module's register): a module under
// web/src imported with "?fresh=<n>" passes the same query to every web/src module it imports, so
// a test gets a whole new instance of the module graph, with the flags modules fix at load.
const SRC = new URL('../../../src/', import.meta.url).href;

export async function resolve(specifier, context, next) {
  const resolved = await next(specifier, context);
  const parent = context.parentURL || '';
  const fresh = parent.startsWith(SRC) ? new URL(parent).searchParams.get('fresh') : null;
  if (fresh && resolved.url.startsWith(SRC) && !resolved.url.includes('?')) {
    return { ...resolved, url: `${resolved.url}?fresh=${fresh}` };
  }
  return resolved;
}
