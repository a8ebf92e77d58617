// A small static server for the built pages, bound to 127.0.0.1, that serves them as the shell
// does: the right content types and, on every page, the production content-security policy of
// policy.mjs with that page's inline-script hashes (from the folder's script-hashes.json). Used by
// `npm run preview` and by the page tests.
//
//   const server = await startPageServer({ root, port = 0, mounts = {} })
//     root    the folder served at "/" (web/dist); "/" itself is index.html
//     mounts  {"/prefix/": folder}: further folders (the page tests' fixture pages)
//   server.url ("http://127.0.0.1:<port>/"), server.policyFor(urlPath), await server.close()
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { pagePolicy } from './policy.mjs';

export const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.wasm': 'application/wasm',
  '.pdf': 'application/pdf',
  '.txt': 'text/plain; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
  '.bcmap': 'application/octet-stream',
  '.map': 'application/json',
};

function readHashes(folder) {
  try {
    return JSON.parse(fs.readFileSync(path.join(folder, 'script-hashes.json'), 'utf8'));
  } catch {
    return {};
  }
}

// The folder and the file a request path names, when it lies inside one of the served folders.
function locate(roots, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  const mount = Object.keys(roots).filter((prefix) => decoded.startsWith(prefix)).sort((a, b) => b.length - a.length)[0];
  if (mount === undefined) return null;
  let rel = decoded.slice(mount.length);
  if (rel === '' || rel.endsWith('/')) rel += 'index.html';
  const folder = path.resolve(roots[mount]);
  const file = path.resolve(folder, rel);
  if (!file.startsWith(folder + path.sep)) return null;
  return { folder, file, page: path.relative(folder, file).split(path.sep).join('/') };
}

export async function startPageServer({ root, port = 0, mounts = {} }) {
  const roots = { ...mounts, '/': root };
  const policyOf = (found) => pagePolicy(found.page, readHashes(found.folder));
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const found = locate(roots, url.pathname);
    let body = null;
    if (found && (req.method === 'GET' || req.method === 'HEAD')) {
      try {
        body = fs.readFileSync(found.file);
      } catch {
        body = null;
      }
    }
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('not found');
      return;
    }
    const type = CONTENT_TYPES[path.extname(found.file).toLowerCase()] || 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policyOf(found);
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const { port: bound } = server.address();
  return {
    url: `http://127.0.0.1:${bound}/`,
    policyFor(urlPath) {
      const found = locate(roots, urlPath);
      return found ? policyOf(found) : null;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
