// Filtered vector search through the server, as an agent calls it: the SQL vector
// top-10 with a WHERE clause on an indexed integer column, on the index road against
// the flat search of the same statement, at filters keeping 1 %, 10 % and 50 % of rows.
//
//   node bench/vector/filtered_bench.mjs --server <binary> [--rows 1000000] [--queries 100]
//        [--flat-queries 30] [--threads 1,4,8] [--cuts 1,10,50] [--chunk 10000]
//        [--keep] [--warehouse <dir>] [--roads index,flat]
//
// Rows: id, embedding (128 floats: 100 clusters of intrinsic dimension 16, as
// bench/vector) and bucket = id % 100 (so every segment keeps its share of each
// filter), from a fixed seed, ingested with `ingest_records` `--chunk` rows per call
// into `scratch.fbench` with an HNSW index on embedding and a bitmap index on bucket.
// Queries are drawn like the data and not inserted. Each thread count runs that many
// calls in flight at once; the figures are queries per second, p50 and p99 latency
// and recall@10 against the exact nearest allowed rows (computed here). The flat
// road is the same statement with the sort key `l2_distance(...) + 0.0`, which the
// nearest-neighbour rewrite does not take (the engine scans, filters and sorts).
// --keep leaves the warehouse and names it; --warehouse <dir> searches a kept one
// again (same --rows) without ingesting.
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clusteredSource, mcpSdk, option, startServer } from './corpus.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');
const { Client, StdioClientTransport } = mcpSdk();
const flag = (name) => process.argv.includes(`--${name}`);
const serverPath = option('server', path.join(source, 'build/bench/contrib/zirodovodora-mcp/zirodovodora-mcp'));
const rows = Number(option('rows', '1000000'));
const nQueries = Number(option('queries', '100'));
const nFlat = Number(option('flat-queries', '30'));
const threadCounts = option('threads', '1,4,8').split(',').map(Number);
const cuts = option('cuts', '1,10,50').split(',').map(Number);
const roads = option('roads', 'index,flat').split(',');
const chunk = Number(option('chunk', '10000'));
const DIM = 128, K = 10;

// ---- Data, from a fixed seed, held flat.
const { rand, gauss, CLUSTERS, RANK, centres, bases } = clusteredSource(7, DIM);
function vectorInto(out, at) {
  const c = Math.floor(rand() * CLUSTERS);
  const z = Array.from({ length: RANK }, gauss);
  for (let j = 0; j < DIM; ++j) {
    let x = centres[c][j] + 0.01 * gauss();
    for (let r = 0; r < RANK; ++r) x += bases[c][r * DIM + j] * z[r];
    out[at + j] = x;
  }
}
const vectors = new Float32Array(rows * DIM);
for (let i = 0; i < rows; ++i) vectorInto(vectors, i * DIM);
const bucket = (id) => id % 100;
const queries = [];
for (let i = 0; i < nQueries; ++i) {
  const q = new Float32Array(DIM);
  vectorInto(q, 0);
  queries.push(q);
}

// The K nearest ids among rows with bucket < cut, by squared L2.
function exact(q, cut) {
  const best = [];
  let worst = Infinity;
  for (let id = 0; id < rows; ++id) {
    if (bucket(id) >= cut) continue;
    let s = 0;
    const at = id * DIM;
    for (let j = 0; j < DIM && s < worst; ++j) { const d = q[j] - vectors[at + j]; s += d * d; }
    if (s >= worst) continue;
    best.push([s, id]);
    best.sort((x, y) => x[0] - y[0]);
    if (best.length > K) best.pop();
    if (best.length === K) worst = best[K - 1][0];
  }
  return best.map((x) => x[1]);
}
const recallOf = (found, truth) => truth.filter((t) => found.includes(t)).length / truth.length;

function load() { return os.loadavg().map((x) => x.toFixed(1)).join(' '); }
function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}
// Calls 0..n-1 with `threads` in flight.
async function measure(threads, n, call) {
  const lat = [];
  let next = 0;
  const start = performance.now();
  await Promise.all(Array.from({ length: threads }, async () => {
    while (next < n) {
      const i = next++;
      const t = performance.now();
      await call(i);
      lat.push(performance.now() - t);
    }
  }));
  const secs = (performance.now() - start) / 1000;
  return { qps: n / secs, p50: percentile(lat, 0.5), p99: percentile(lat, 0.99) };
}
const fmt = (m) => `${m.qps.toFixed(2)} q/s, p50 ${m.p50.toFixed(1)} ms, p99 ${m.p99.toFixed(1)} ms`;
const ids = (text) => text.split('\n').filter((l) => l.trim()).map((l) => Number(JSON.parse(l).id));
const vectorSql = (v) => `[${Array.from(v, (x) => x.toPrecision(9)).join(', ')}]`;

let commit = '';
try { commit = execSync('git rev-parse --short HEAD', { cwd: source }).toString().trim(); } catch { /* not a checkout */ }
console.log(`filtered bench: ${rows} rows x ${DIM}, ${nQueries} queries (flat ${nFlat}), commit ${commit}, ` +
            `${new Date().toISOString()}, load ${load()}`);

const reuse = option('warehouse', '');
const warehouse = reuse || fs.mkdtempSync(path.join(os.tmpdir(), 'filtered-bench-'));
const { client, tool, sql } = await startServer({ Client, StdioClientTransport }, serverPath,
                                               path.join(warehouse, 'wh'), 'filtered-bench');

let t = performance.now();
if (!reuse) {
  await sql(`CREATE TABLE scratch.fbench (id BIGINT, embedding FLOAT[${DIM}], bucket BIGINT)`);
  await sql('CREATE INDEX fbench_vec ON scratch.fbench (embedding) USING hnsw');
  await sql('CREATE INDEX fbench_bucket ON scratch.fbench (bucket) USING bitmap');
  for (let i = 0; i < rows; i += chunk) {
    const records = [];
    for (let id = i; id < Math.min(rows, i + chunk); ++id) {
      records.push({ id, embedding: Array.from(vectors.subarray(id * DIM, (id + 1) * DIM)), bucket: bucket(id) });
    }
    await tool('ingest_records', { table_name: 'scratch.fbench', records });
  }
  console.log(`ingested ${rows} rows in ${((performance.now() - t) / 1000).toFixed(1)} s (load ${load()})`);
} else {
  const count = await sql('SELECT count(*) AS n FROM scratch.fbench');
  if (!count.includes(String(rows))) throw new Error(`${reuse} does not hold ${rows} rows: ${count}`);
}
// The index builds run after the flushes, in the background: wait until the
// filtered top-10 stops getting faster.
t = performance.now();
const probe = `SELECT id FROM scratch.fbench WHERE bucket < 10 ORDER BY l2_distance(embedding, ${vectorSql(queries[0])}) LIMIT 10`;
let last = Infinity;
for (let round = 0; round < 900; ++round) {
  const s = performance.now();
  await sql(probe);
  const took = performance.now() - s;
  if (took > 0.8 * last && round > 5) break;
  last = Math.min(last, took);
  await new Promise((r) => setTimeout(r, 2000));
}
console.log(`indexes ready after ${((performance.now() - t) / 1000).toFixed(1)} s; ` +
            `plan: ${(await sql(`EXPLAIN ${probe}`)).replace(/\s+/g, ' ').slice(0, 400)}`);

for (const cut of cuts) {
  t = performance.now();
  const truth = queries.map((q) => exact(q, cut));
  console.log(`exact answers for ${cut} % computed in ${((performance.now() - t) / 1000).toFixed(1)} s`);
  for (const road of roads) {
    const n = road === 'flat' ? Math.min(nFlat, nQueries) : nQueries;
    for (const threads of threadCounts) {
      const recalls = [];
      const before = load();
      const m = await measure(threads, n, async (i) => {
        const key = road === 'index' ? `l2_distance(embedding, ${vectorSql(queries[i])})`
                                     : `l2_distance(embedding, ${vectorSql(queries[i])}) + 0.0`;
        const text = await sql(`SELECT id FROM scratch.fbench WHERE bucket < ${cut} ORDER BY ${key} LIMIT ${K}`);
        const found = ids(text);
        if (found.length === 0) throw new Error(`no rows for ${cut} % on the ${road} road`);
        recalls.push(recallOf(found, truth[i]));
      });
      const recall = recalls.reduce((a, b) => a + b, 0) / recalls.length;
      console.log(`filtered ${cut} % ${road} threads ${threads}: ${fmt(m)}, recall@10 ${recall.toFixed(3)} ` +
                  `(load ${before} -> ${load()})`);
    }
  }
}
await client.close();
if (!flag('keep') && !reuse) fs.rmSync(warehouse, { recursive: true, force: true });
else console.log(`kept ${warehouse}`);
