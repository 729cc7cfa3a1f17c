// recall@10 of the SQL vector top-10 on each vector index kind, through the server as
// an agent calls it, against the exact top-10 computed here.
//
//   node bench/vector/quantized_recall.mjs --server <binary> [--rows 9961] [--dim 64]
//        [--queries 100] [--data clusters|normal] [--kinds hnsw,hnsw_tq8,hnsw_tq4,hnsw_pq]
//
// Rows (fixed seed): `clusters` draws each vector about one of 50 unit-normal centres
// with a spread of 0.5 per coordinate, `normal` draws unit-normal vectors; queries are
// drawn the same way and not inserted. Each kind gets a table of its own
// (scratch.v_<kind>), loaded by `ingest_records` (2,500 rows a call), merged into one
// segment by OPTIMIZE TABLE and indexed by CREATE INDEX ... USING <kind>. The figures:
// hits of the true top-10 over all queries, recall@10, and the least hits of one query.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { mcpSdk, option, startServer } from './corpus.mjs';

const serverPath = option('server', path.resolve('build/bench/contrib/zirodovodora-mcp/zirodovodora-mcp'));
const rows = Number(option('rows', '9961'));
const dim = Number(option('dim', '64'));
const nQueries = Number(option('queries', '100'));
const shape = option('data', 'clusters');
const kinds = option('kinds', 'hnsw,hnsw_tq8,hnsw_tq4,hnsw_pq').split(',');

let seed = 12345;
const rand = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const gauss = () => Math.sqrt(-2 * Math.log(rand() || 1e-9)) * Math.cos(2 * Math.PI * rand());
const centres = Array.from({ length: 50 }, () => Array.from({ length: dim }, gauss));
const draw = () => {
  if (shape === 'normal') return Array.from({ length: dim }, () => Math.fround(gauss()));
  const c = centres[Math.floor(rand() * centres.length)];
  return c.map((x) => Math.fround(x + 0.5 * gauss()));
};
const data = Array.from({ length: rows }, draw);
const queries = Array.from({ length: nQueries }, draw);
const l2 = (a, b) => a.reduce((s, x, i) => s + (x - b[i]) ** 2, 0);
const truth = queries.map((q) =>
  data.map((v, i) => [l2(q, v), i]).sort((a, b) => a[0] - b[0]).slice(0, 10).map(([, i]) => i));

const warehouse = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-quantized-recall-'));
const server = await startServer(mcpSdk(), serverPath, warehouse, 'quantized-recall');
console.log(`${rows} x ${dim}, ${shape}, ${nQueries} queries`);
for (const kind of kinds) {
  const table = `scratch.v_${kind}`;
  await server.sql(`CREATE TABLE ${table} (id BIGINT, e FLOAT[${dim}])`);
  for (let s = 0; s < rows; s += 2500) {
    await server.tool('ingest_records', { table_name: table, records: data.slice(s, s + 2500).map((e, j) => ({ id: s + j, e })) });
  }
  await server.sql(`OPTIMIZE TABLE ${table}`);
  await server.sql(`CREATE INDEX ix_${kind} ON ${table} USING ${kind} (e)`);
  // The index is built in the background and the rows are searched exactly until it
  // is in place: the queries are run again until two rounds find the same rows.
  const round = async () => {
    const per = [];
    for (let i = 0; i < nQueries; ++i) {
      const text = await server.sql(`SELECT id FROM ${table} ORDER BY l2_distance(e, [${queries[i].join(',')}]) LIMIT 10`);
      per.push(text);
    }
    return per;
  };
  let answers = await round();
  for (let again = 0; again < 60; ++again) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const next = await round();
    const same = next.every((text, i) => text === answers[i]);
    answers = next;
    if (same) break;
  }
  let hits = 0, least = 10;
  answers.forEach((text, i) => {
    const found = text.trim().split('\n').map((line) => JSON.parse(line).id);
    const h = found.filter((id) => truth[i].includes(id)).length;
    hits += h;
    least = Math.min(least, h);
  });
  console.log(`${kind}: ${hits} of ${10 * nQueries}, recall@10 ${(hits / (10 * nQueries)).toFixed(3)}, least ${least}`);
}
await server.client.close();
fs.rmSync(warehouse, { recursive: true, force: true });
