// Serves file:// URLs from the local disk to readers that fetch tables over HTTP
// (whole objects, ranges and HEAD requests); any other request is refused.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

export function installLocalFetch() {
  globalThis.fetch = async (url, init) => {
    const text = String(url);
    if (!text.startsWith('file://')) throw new Error(`refused request to ${text}`);
    const path = fileURLToPath(text);
    if (!fs.existsSync(path)) return new Response(null, { status: 404 });
    const bytes = fs.readFileSync(path);
    const range = new Headers(init?.headers).get('range');
    if (init?.method === 'HEAD') {
      return new Response(null, { status: 200, headers: { 'content-length': String(bytes.length) } });
    }
    if (range) {
      const m = /bytes=(\d+)-(\d+)?/.exec(range);
      const start = Number(m[1]);
      const end = m[2] !== undefined ? Number(m[2]) + 1 : bytes.length;
      return new Response(bytes.subarray(start, end), { status: 206 });
    }
    return new Response(bytes, { status: 200, headers: { 'content-length': String(bytes.length) } });
  };
}
