// The live data files of a table's newest manifest version and their rows:
//   node bench/vector/segments.mjs <warehouse>/wh/scratch/bench
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../tests/interop/package.json'));
const avro = require('avsc');
const dir = process.argv[2];
const versions = fs.readdirSync(path.join(dir, '_manifest')).filter((f) => /^v\d+\.json$/.test(f))
  .sort((a, b) => Number(a.slice(1, -5)) - Number(b.slice(1, -5)));
const latest = JSON.parse(fs.readFileSync(path.join(dir, '_manifest', versions.at(-1))));
const read = (p) => new Promise((res, rej) => {
  const out = [];
  avro.createFileDecoder(p).on('data', (r) => out.push(r)).on('end', () => res(out)).on('error', rej);
});
// Manifest lists and manifests lie under the table's _manifest directory.
const rel = (p) => { const i = p.lastIndexOf('_manifest/'); return path.join(dir, i >= 0 ? p.slice(i) : p); };
const lists = await read(rel(latest.manifest_list_path));
let live = 0, rows = 0; const sizes = [];
for (const m of lists) {
  for (const e of await read(rel(m.manifest_path))) {
    if (e.status === 2) continue;
    if (e.data_file.content !== 0) continue;
    live++; rows += Number(e.data_file.record_count); sizes.push(Number(e.data_file.record_count));
  }
}
sizes.sort((a, b) => a - b);
console.log(`version ${latest.version}: ${live} data files, ${rows} rows, rows per file min ${sizes[0]} median ${sizes[sizes.length >> 1]} max ${sizes.at(-1)}`);
