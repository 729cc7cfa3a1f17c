// The SQL L2 top-10 of rows of little contrast, through the official MCP SDK client
// against the server, checked against DuckDB's array_distance over the same rows.
//
//   node low_contrast_recall.mjs <source dir> <server> <work dir> [rows] [queries]
//
// For each shape (as tests/core/index/test_data.h draws them: norms spread over
// 0.02-50 with a few zero vectors, a dense blob among scattered rows, runs of equal
// rows, a quarter zero vectors) a table of `rows` rows of 32 values is loaded in calls
// of 5,000 rows with an HNSW index and searched by `queries` vectors of the same
// shape in both forms (`ORDER BY embedding <-> q` and `ORDER BY l2_distance(embedding,
// q)`, LIMIT 10) as loaded (a segment a call), then again once OPTIMIZE TABLE has
// merged it into one segment (its index built anew). Prints one JSON object: per
// shape, state and form the mean and least recall@10 (a
// row counts when DuckDB puts it at most at the exact 10th distance: of equal rows
// any may be answered), the distances that differ from DuckDB's by more than 1e-4
// of their value, rows answered twice, answers out of order and answers short of 10.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sourceDir, server, work, rowsArg, queriesArg] = process.argv.slice(2);
const rows = Number(rowsArg ?? 30000);
const nQueries = Number(queriesArg ?? 40);
const DIM = 32;
const K = 10;
const require = createRequire(path.join(sourceDir, 'tests/interop/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { DuckDBInstance } = await import(pathToFileURL(require.resolve('@duckdb/node-api')).href);

// A seeded generator (mulberry32) and normal draws (Box-Muller).
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const normal = () => Math.sqrt(-2 * Math.log(1 - next())) * Math.cos(2 * Math.PI * next());
  return { next, normal };
}

// n vectors of one shape, every value a float32.
function draw(shape, n, seed) {
  const g = generator(seed);
  const wide = () => {
    const v = Array.from({ length: DIM }, g.normal);
    const norm = Math.hypot(...v);
    const length = 0.02 * Math.pow(50 / 0.02, g.next());
    return v.map((x) => Math.fround((x * length) / norm));
  };
  const zero = () => new Array(DIM).fill(0);
  const out = [];
  if (shape === 'wide_norms') {
    for (let i = 0; i < n; ++i) out.push(g.next() < 0.01 ? zero() : wide());
  } else if (shape === 'blob_and_scattered') {
    const centre = Array.from({ length: DIM }, g.normal);
    for (let i = 0; i < n; ++i) {
      out.push(g.next() < 0.9 ? centre.map((c) => Math.fround(c + 0.01 * g.normal()))
                              : Array.from({ length: DIM }, () => Math.fround(20 * g.next() - 10)));
    }
  } else if (shape === 'duplicates') {
    const distinct = Array.from({ length: 40 }, wide);
    for (let i = 0; i < n; ++i) out.push(g.next() < 0.25 ? wide() : distinct[Math.floor(g.next() * 40)]);
  } else {
    for (let i = 0; i < n; ++i) out.push(g.next() < 0.25 ? zero() : wide());
  }
  return out;
}

const literal = (v) => `[${v.map((x) => (x === 0 ? '0' : x.toPrecision(9))).join(', ')}]`;

const env = { ...process.env, NO_COLOR: '1' };
for (const name of ['ROZU_EMBEDDING_URL', 'ROZU_WAREHOUSE', 'ROZU_MCP_CONFIG']) delete env[name];
const client = new Client({ name: 'low-contrast-recall', version: '1.0.0' });
await client.connect(new StdioClientTransport({
  command: server, args: ['--warehouse', path.join(work, 'wh')], env, stderr: 'ignore',
}));
const tool = async (name, args) => {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
  const text = r.content?.[0]?.text ?? '';
  if (r.isError) throw new Error(`${name}: ${text.slice(0, 400)}`);
  return text;
};
const sql = (query) => tool('execute_sql', { query });
const answerRows = (text) => text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));

const duck = await (await DuckDBInstance.create(':memory:')).connect();
const result = {};
const shapes = ['wide_norms', 'blob_and_scattered', 'duplicates', 'many_zeros'];
for (const [s, shape] of shapes.entries()) {
  const all = draw(shape, rows + nQueries, 61 + s);
  const data = all.slice(0, rows);
  const queries = all.slice(rows);
  const table = `scratch.${shape}`;
  await sql(`CREATE TABLE ${table} (id BIGINT, embedding FLOAT[${DIM}])`);
  await sql(`CREATE INDEX ${shape}_vec ON ${table} (embedding) USING hnsw`);
  for (let i = 0; i < rows; i += 5000) {
    const records = data.slice(i, i + 5000).map((embedding, j) => ({ id: i + j, embedding }));
    await tool('ingest_records', { table_name: table, records });
  }
  const file = path.join(work, `${shape}.jsonl`);
  fs.writeFileSync(file, data.map((embedding, id) => JSON.stringify({ id, embedding })).join('\n'));
  await duck.run(`CREATE TABLE ${shape} AS SELECT id::BIGINT AS id, embedding::FLOAT[${DIM}] AS embedding
                  FROM read_json('${file}', columns = {id: 'BIGINT', embedding: 'FLOAT[]'})`);
  const count = answerRows(await sql(`SELECT count(*) AS n FROM ${table}`))[0].n;

  for (const phase of ['loaded', 'merged']) {
    // As loaded: a segment a call (their indexes built after each flush); merged: one
    // segment whose index OPTIMIZE built anew.
    if (phase === 'merged') await sql(`OPTIMIZE TABLE ${table}`);
    for (const form of ['<->', 'l2_distance']) {
      let total = 0, least = 1, wrongDistances = 0, repeated = 0, unordered = 0, short = 0;
      for (const q of queries) {
        const v = literal(q);
        const measure = form === '<->' ? `embedding <-> ${v}` : `l2_distance(embedding, ${v})`;
        const got = answerRows(await sql(`SELECT id, ${measure} AS d FROM ${table} ORDER BY ${measure} LIMIT ${K}`));
        const exact = new Map();
        const reader = await duck.runAndReadAll(
          `SELECT id, array_distance(embedding, ${v}::FLOAT[${DIM}])::DOUBLE AS d FROM ${shape}`);
        for (const [id, d] of reader.getRows()) exact.set(Number(id), d);
        const kth = [...exact.values()].sort((a, b) => a - b)[K - 1];
        const seen = new Set();
        let hit = 0;
        for (const [j, r] of got.entries()) {
          const id = Number(r.id);
          if (seen.has(id)) ++repeated;
          seen.add(id);
          const d = exact.get(id);
          if (d === undefined || Math.abs(Number(r.d) - d) > 1e-4 * Math.max(1, d)) ++wrongDistances;
          if (j > 0 && Number(got[j - 1].d) > Number(r.d)) ++unordered;
          if (d !== undefined && d <= kth * (1 + 1e-6)) ++hit;
        }
        if (got.length < K) ++short;
        const recall = Math.min(hit, K) / K;
        total += recall;
        least = Math.min(least, recall);
      }
      result[`${shape} ${phase} ${form}`] = {
        rows: Number(count), recall: total / queries.length, least, wrongDistances, repeated, unordered, short,
      };
    }
  }
}
await client.close();
console.log(JSON.stringify(result));
