// A local HTTP server that only records what is asked of it (127.0.0.1, a free port), for tests
// that prove a page or a parser fetched nothing. Closed when the test ends.
//
//   const log = await startRequestLog(t)   log.url(path) → an address on it; log.requests → paths asked
import http from 'node:http';

export async function startRequestLog(t) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.end('x');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { requests, url: (p) => `http://127.0.0.1:${server.address().port}${p}` };
}
