// `npm run preview`: serves web/dist on http://127.0.0.1:1420/ under the production policy. Outside
// the shell the page runs without the bridge (later: against the built-in preview back end).
import { DEFAULT_OUT_DIR } from './build.mjs';
import { startPageServer } from './serve.mjs';

const port = Number(process.env.PORT || 1420);
const server = await startPageServer({ root: DEFAULT_OUT_DIR, port });
process.stdout.write(`Serving web/dist at ${server.url} (Ctrl+C stops)\n`);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => server.close().then(() => process.exit(0)));
}
