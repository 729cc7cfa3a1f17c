// Reads a table through its Iceberg metadata with icebird, an independent Iceberg
// reader, and prints its rows as JSON: an array of objects with the given columns
// (missing values as null), sorted by the first column.
//
//   node read_rows.mjs <table location (file://...)> <column>[,<column>...]
//
// The table lies on the local disk: file:// URLs are served from it; any other
// request is refused.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { icebergRead } from 'icebird';

const [tableUrl, columnList] = process.argv.slice(2);
const columns = columnList.split(',');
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
const rows = await icebergRead({ tableUrl });
const out = rows.map((r) => {
  const o = {};
  for (const c of columns) {
    const v = r[c];
    o[c] = v === undefined || v === null ? null : typeof v === 'bigint' ? Number(v) : v;
  }
  return o;
});
out.sort((a, b) => a[columns[0]] - b[columns[0]]);
console.log(JSON.stringify(out));
