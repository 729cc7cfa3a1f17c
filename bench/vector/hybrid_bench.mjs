// Hybrid and vector search through the server, as an agent calls it, against
// LanceDB's hybrid search (FTS + vector, limit 10) on the same rows and queries.
//
//   node bench/vector/hybrid_bench.mjs --server <binary> [--rows 200000] [--queries 200]
//        [--threads 1,4,8] [--skip-lance] [--skip-ours] [--filtered] [--data clustered|uniform]
//        [--keep] [--warehouse <dir>] [--answers <file>] [--chunk 5000] [--optimize] [--sql-forms]
//        [--dump <prefix>] [--passes 1] [--warm 4] [--lance <dir>]
//
// --chunk sets the rows of one ingest_records call (5,000: a 1,000,000-row table is
// loaded in 200 calls). --optimize runs OPTIMIZE TABLE after the load (or on the kept
// warehouse) and times it. --sql-forms adds the SQL top-10 written with `<->`, with
// cosine_distance and with a WHERE keeping half of the rows (l2_distance, `<->`, then
// cosine_distance), each with its recall against its own exact answer (--forms 0,2,3
// runs only those of the five: 0 `<->`, 1 cosine, 2 l2 WHERE, 3 `<->` WHERE, 4 cosine
// WHERE). Every measured line of ours ends with the server's
// resident memory, LanceDB's with the bench process's (LanceDB runs in it). In
// brackets: the server's own time of the line's calls from its log (queued + tool,
// p50 / p99, and p99 with the wait of an answer for the ones before it), and this
// process's CPU a call, its event loop's longest stall and its heap's collections
// within the line: what of the client's p99 is the client's own.
//
// The rows: id, content (documents of 20 to 80 words drawn with a skewed
// distribution from a 20,000-word vocabulary, as bench/inverted) and embedding (128
// floats: 100 clusters of intrinsic dimension 16, as bench/vector; --data uniform:
// uniform in [-1, 1], the hardest case for a clustered index), from a fixed
// seed. Queries: two words of frequent and mid-frequency ranks and a vector drawn
// like the data, not inserted. Each thread count runs that many calls in flight at
// once on each side; the figures are queries per second, p50 and p99 latency, and
// recall@10 of the vector half against the exact nearest rows (computed here).
// --filtered adds the server's filtered SQL vector search on an integer column
// `bucket` (0..99) with filters keeping 1 %, 10 % and 50 % of rows, against the
// same statement with the index road switched off (the flat search), recall against
// the exact answer on the allowed rows (--roads index: the index road alone).
// --keep leaves our warehouse in place and names it; --warehouse <dir> searches such
// a kept warehouse (same --rows and --data) without ingesting again, for profiling.
// LanceDB's vector search alone (limit 10, the ids) is timed as the peer of the SQL
// vector top-10.
// --answers <file> writes, per query, the ranked ids of hybrid_search, of the
// keyword search alone (hybrid_search without a query vector, top 30), of the vector
// half alone (a query text no row holds) and of the SQL vector top-10, one JSON line
// each, so two builds' answers can be compared with `cmp`.
import { createRequire } from 'node:module';
import { execSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PerformanceObserver, constants as perfConstants, monitorEventLoopDelay } from 'node:perf_hooks';
import { clusteredSource, mcpSdk, option, serverBreakdown, startServer } from './corpus.mjs';

// The calls measured share this process's event loop, and a collection of its heap
// holds up every call in flight. So the bench runs with a young generation of 16 MiB a
// half (after the idle wait for a load's merges V8 shrinks it to 1 MiB and then collects
// it every few milliseconds) and collects the whole heap before each measurement (else
// the first full collection due after the load falls within a line of a few hundred
// calls): each line's client stall max says what is left.
if (!process.execArgv.includes('--expose-gc')) {
  const args = ['--expose-gc', '--min-semi-space-size=16', ...process.execArgv, ...process.argv.slice(1)];
  process.exit(spawnSync(process.execPath, args, { stdio: 'inherit' }).status ?? 1);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');
const require = createRequire(path.join(source, 'tests/interop/package.json'));
const { Client, StdioClientTransport } = mcpSdk();
const flag = (name) => process.argv.includes(`--${name}`);
const serverPath = option('server', path.join(source, 'build/bench/contrib/zirodovodora-mcp/zirodovodora-mcp'));
const rows = Number(option('rows', '200000'));
const nQueries = Number(option('queries', '200'));
const threadCounts = option('threads', '1,4,8').split(',').map(Number);
const DIM = 128, K = 10;

// ---- Data, from a fixed seed.
const { rand, gauss, CLUSTERS, RANK, centres, bases } = clusteredSource(42, DIM);
const uniform = option('data', 'clustered') === 'uniform';
function vector() {
  if (uniform) return Float32Array.from({ length: DIM }, () => rand() * 2 - 1);
  const c = Math.floor(rand() * CLUSTERS);
  const z = Array.from({ length: RANK }, gauss);
  const v = new Float32Array(DIM);
  for (let j = 0; j < DIM; ++j) {
    let x = centres[c][j] + 0.01 * gauss();
    for (let r = 0; r < RANK; ++r) x += bases[c][r * DIM + j] * z[r];
    v[j] = x;
  }
  return v;
}
const VOCAB = 20000;
const words = Array.from({ length: VOCAB }, (_, i) => {
  let w = '', n = i + 1;
  while (n > 0) { w += String.fromCharCode(97 + (n % 26)); n = Math.floor(n / 26); }
  return w + 'x';
});
// Zipf-like: rank r drawn with probability about 1 / (r + 10).
const zipf = () => Math.min(VOCAB - 1, Math.floor(Math.exp(rand() * Math.log(VOCAB + 10)) - 10 + 0.5) | 0);
function documentText() {
  const n = 20 + Math.floor(rand() * 61);
  const out = [];
  for (let i = 0; i < n; ++i) out.push(words[Math.max(0, zipf())]);
  return out.join(' ');
}

const data = [];
for (let i = 0; i < rows; ++i) data.push({ id: i, content: documentText(), embedding: vector(), bucket: i % 100 });
const queries = [];
for (let i = 0; i < nQueries; ++i) {
  const a = words[20 + Math.floor(rand() * 200)], b = words[300 + Math.floor(rand() * 3000)];
  queries.push({ text: `${a} ${b}`, vector: vector() });
}

function l2(a, b) {
  let s = 0;
  for (let j = 0; j < DIM; ++j) { const d = a[j] - b[j]; s += d * d; }
  return s;
}
function cosine(a, b) {
  let d = 0, na = 0, nb = 0;
  for (let j = 0; j < DIM; ++j) { d += a[j] * b[j]; na += a[j] * a[j]; nb += b[j] * b[j]; }
  return 1 - d / Math.sqrt(na * nb);
}
function exact(q, allowed, distance = l2) {
  const best = [];
  for (const r of data) {
    if (allowed && !allowed(r)) continue;
    const d = distance(q, r.embedding);
    if (best.length < K || d < best[best.length - 1][0]) {
      best.push([d, r.id]);
      best.sort((x, y) => x[0] - y[0]);
      if (best.length > K) best.pop();
    }
  }
  return best.map((x) => x[1]);
}
// --dump <prefix>: the rows' vectors as the index build reads them (<prefix>.records:
// magic, dimension, then per row its id, the count and the floats) and the query
// vectors (<prefix>.queries: count, dimension, floats), for vv_hnsw_ivf_search_bench;
// nothing is searched.
if (option('dump', '')) {
  const prefix = option('dump', '');
  const head = Buffer.alloc(8);
  head.writeUInt32LE(0x48535631, 0);
  head.writeUInt32LE(DIM, 4);
  const records = [head];
  for (const r of data) {
    const b = Buffer.alloc(8 + 4 * DIM);
    b.writeUInt32LE(r.id, 0);
    b.writeUInt32LE(DIM, 4);
    for (let j = 0; j < DIM; ++j) b.writeFloatLE(r.embedding[j], 8 + 4 * j);
    records.push(b);
  }
  fs.writeFileSync(`${prefix}.records`, Buffer.concat(records));
  const q = Buffer.alloc(8 + 4 * DIM * queries.length);
  q.writeUInt32LE(queries.length, 0);
  q.writeUInt32LE(DIM, 4);
  queries.forEach((query, i) => query.vector.forEach((x, j) => q.writeFloatLE(x, 8 + 4 * (i * DIM + j))));
  fs.writeFileSync(`${prefix}.queries`, q);
  console.log(`wrote ${rows} vectors to ${prefix}.records and ${queries.length} queries to ${prefix}.queries`);
  process.exit(0);
}
const recallOf = (found, truth) => truth.filter((t) => found.includes(t)).length / truth.length;
const truths = queries.map((q) => exact(q.vector));
// The exact answers of the --sql-forms forms, worked out before any server runs: made
// between two measured forms, they left the server idle for minutes while this
// process grew by gigabytes, and the next form's first calls met the pages the kernel
// took back from the server meanwhile.
const formsPicked = option('forms', '');  // e.g. --forms 0,2: only those of the list
const formWanted = (n) => !formsPicked || formsPicked.split(',').map(Number).includes(n);
const half = (r) => r.bucket < 50;
const formTruths = flag('sql-forms') ? {
  cosine: formWanted(1) ? queries.map((q) => exact(q.vector, null, cosine)) : [],
  half: formWanted(2) || formWanted(3) ? queries.map((q) => exact(q.vector, half)) : [],
  halfCosine: formWanted(4) ? queries.map((q) => exact(q.vector, half, cosine)) : [],
} : null;

const nodeRss = () => `bench process RSS ${Math.round(process.memoryUsage().rss / 1048576)} MiB`;
function load() { return os.loadavg().map((x) => x.toFixed(1)).join(' '); }
function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}
// `calls` run with `threads` in flight; each answer goes to `check`.
// --passes N: each measurement goes N times through the queries (one pass of 100
// calls at 8 in flight lasts under 0.1 s, too short to compare two spellings on a
// busy machine).
const passes = Number(option('passes', '1'));
// Set once our server runs: its log, whose "Tool call" lines tell each measurement's
// time in the server (queued + tool, p50 / p99) from the client's own (its event loop's
// longest stall, e.g. a garbage collection, holds up every call in flight).
let serverLog = '';
// This process's garbage collections (start, duration ms, full or young), for the
// lines they fell in.
const collections = [];
new PerformanceObserver((list) => {
  for (const e of list.getEntries())
    collections.push([e.startTime, e.duration, e.detail?.kind === perfConstants.NODE_PERFORMANCE_GC_MAJOR]);
}).observe({ entryTypes: ['gc'] });
// Before each line, once the collection has settled, a few calls of the line's own
// kind run unmeasured at its number in flight (`--warm N` a thread, 4 by default):
// after the pause the first calls find the server's threads asleep and their
// caches cold, and took twice a steady call (in the server, and in a reader left to
// take the first call alone), i.e. 1-3 % of a 300-call line, its p99. `warming` is
// set meanwhile: their answers do not count towards recall.
const warmCalls = Number(option('warm', '4'));
let warming = false;
async function measure(threads, call) {
  const lat = [];
  let next = 0;
  const total = queries.length * passes;
  // The collection's sweeping ends on helper threads meanwhile.
  global.gc();
  await new Promise((r) => setTimeout(r, 100));
  warming = true;
  let warm = 0;
  await Promise.all(Array.from({ length: threads }, async () => {
    while (warm < warmCalls * threads) await call(warm++ % queries.length);
  }));
  warming = false;
  const from = serverLog ? fs.statSync(serverLog).size : 0;
  const stalls = monitorEventLoopDelay({ resolution: 1 });
  stalls.enable();
  const cpu = process.cpuUsage();
  const start = performance.now();
  await Promise.all(Array.from({ length: threads }, async () => {
    while (next < total) {
      const i = next++ % queries.length;
      const t = performance.now();
      await call(i);
      lat.push(performance.now() - t);
    }
  }));
  const end = performance.now();
  const used = process.cpuUsage(cpu);
  const secs = (end - start) / 1000;
  stalls.disable();
  // The observer hears of a collection after it: let it.
  await new Promise((r) => setImmediate(r));
  const gcs = collections.filter(([t]) => t >= start && t <= end);
  const m = { qps: total / secs, p50: percentile(lat, 0.5), p99: percentile(lat, 0.99), stall: stalls.max / 1e6,
              cpu: (used.user + used.system) / 1000 / total,
              gc: [gcs.length, gcs.filter((g) => g[2]).length, gcs.reduce((a, g) => a + g[1], 0)] };
  if (serverLog) {
    const { both, withHeld } = serverBreakdown(serverLog, from);
    if (both.length) m.server = [percentile(both, 0.5), percentile(both, 0.99), percentile(withHeld, 0.99)];
  }
  return m;
}
const fmt = (m) => `${m.qps.toFixed(1)} q/s, p50 ${m.p50.toFixed(2)} ms, p99 ${m.p99.toFixed(2)} ms [` +
  (m.server ? `server p50 ${m.server[0].toFixed(2)} p99 ${m.server[1].toFixed(2)}, with held ${m.server[2].toFixed(2)}; ` : '') +
  `client ${m.cpu.toFixed(2)} ms CPU a call, stall max ${m.stall.toFixed(1)} ms, ` +
  `${m.gc[0]} collections (${m.gc[1]} full) ${m.gc[2].toFixed(1)} ms]`;
const ids = (text) => text.split('\n').filter((l) => l.trim()).map((l) => Number(JSON.parse(l).id));
const vectorSql = (v) => `[${Array.from(v, (x) => x.toPrecision(9)).join(', ')}]`;

// ---- Our server.
async function ours() {
  const reuse = option('warehouse', '');
  const warehouse = reuse || fs.mkdtempSync(path.join(os.tmpdir(), 'hybrid-bench-'));
  const logFile = path.join(warehouse, `server-${Date.now()}.log`);
  const { client, tool, sql, rss } = await startServer({ Client, StdioClientTransport }, serverPath,
                                                 path.join(warehouse, 'wh'), 'hybrid-bench', logFile);
  serverLog = logFile;
  // The write path's merges of small segments, from the server's log: merges begun
  // and ended, and the segments they took away.
  const merges = () => {
    const text = fs.readFileSync(logFile, 'utf8');
    let begun = 0, ended = 0, removed = 0;
    for (const line of text.split('\n')) {
      if (/Merging \d+ segments/.test(line)) ++begun;
      const m = line.match(/Merged (\d+) segments \(\d+ bytes\) of .* into (\d+)/);
      if (m) { ++ended; removed += Number(m[1]) - Number(m[2]); }
      else if (/segment merge of .*(failed|gave up|planning again)|changed during a segment merge/.test(line)) ++ended;
    }
    return { begun, ended, removed, size: text.length };
  };
  let t = performance.now();
  if (!reuse) {
    await sql(`CREATE TABLE scratch.bench (id BIGINT, content VARCHAR, embedding FLOAT[${DIM}], bucket BIGINT)`);
    await sql('CREATE INDEX bench_vec ON scratch.bench (embedding) USING hnsw');
    await sql('CREATE INDEX bench_text ON scratch.bench (content) USING bm25');
    await sql('CREATE INDEX bench_bucket ON scratch.bench (bucket) USING bitmap');
    const CHUNK = Number(option('chunk', '5000'));
    for (let i = 0; i < rows; i += CHUNK) {
      const records = data.slice(i, i + CHUNK).map((r) => ({ ...r, embedding: Array.from(r.embedding) }));
      await tool('ingest_records', { table_name: 'scratch.bench', records });
    }
    const calls = Math.ceil(rows / CHUNK);
    let seen = merges();
    console.log(`ours: ingested ${rows} rows in ${((performance.now() - t) / 1000).toFixed(1)} s, ${calls} calls (${rss()}); ` +
                `${seen.ended} merges ended meanwhile, ${calls - seen.removed} segments`);
    if (!flag('optimize')) {
      // Settled: every merge begun has ended and the log stayed still for 15 s (past
      // the 10 s without commits after which the small segments left are merged).
      t = performance.now();
      let still = performance.now(), peak = 0;
      for (;;) {
        await new Promise((r) => setTimeout(r, 500));
        const now = merges();
        const m = rss().match(/RSS (\d+)/);
        if (m) peak = Math.max(peak, Number(m[1]));
        if (now.size !== seen.size) still = performance.now();
        seen = now;
        if (now.begun === now.ended && performance.now() - still > 15000) break;
      }
      console.log(`ours: merges settled ${((still - t) / 1000).toFixed(1)} s after the ingest: ${seen.ended} merges, ` +
                  `${calls - seen.removed} segments (${rss()}; RSS seen at most ${peak} MiB while merging)`);
    }
  } else {
    const count = await sql('SELECT count(*) AS n FROM scratch.bench');
    if (!count.includes(String(rows))) throw new Error(`${reuse} does not hold ${rows} rows: ${count}`);
  }
  if (flag('optimize')) {
    t = performance.now();
    await sql('OPTIMIZE TABLE scratch.bench');
    console.log(`ours: OPTIMIZE TABLE took ${((performance.now() - t) / 1000).toFixed(1)} s (${rss()})`);
  }
  // The index builds run after each flush, and a reopened table's indexes are
  // opened into the caches, in the background: wait until the vector top-10 and a
  // hybrid_search (whose keyword half reads the text indexes) stop getting faster.
  t = performance.now();
  const probe = `SELECT id FROM scratch.bench ORDER BY l2_distance(embedding, ${vectorSql(queries[0].vector)}) LIMIT 10`;
  const hybridProbe = { table: 'scratch.bench', query_text: queries[0].text, query_vector: Array.from(queries[0].vector), top_k: K };
  let last = Infinity, lastHybrid = Infinity;
  for (let round = 0; round < 600; ++round) {
    let s = performance.now();
    await sql(probe);
    const took = performance.now() - s;
    s = performance.now();
    await tool('hybrid_search', hybridProbe);
    const tookHybrid = performance.now() - s;
    if (took > 0.8 * last && tookHybrid > 0.8 * lastHybrid && round > 5) break;
    last = Math.min(last, took);
    lastHybrid = Math.min(lastHybrid, tookHybrid);
    await new Promise((r) => setTimeout(r, 1000));
  }
  console.log(`ours: indexes ready after ${((performance.now() - t) / 1000).toFixed(1)} s`);

  // The vector half alone: a query text no row holds leaves only the vector hits.
  const recalls = [];
  for (let i = 0; i < queries.length; ++i) {
    const text = await tool('hybrid_search', {
      table: 'scratch.bench', query_text: 'qqqqzzzz', query_vector: Array.from(queries[i].vector), top_k: K,
    });
    if (!warming) recalls.push(recallOf(JSON.parse(text).map((r) => Number(r.id)), truths[i]));
  }
  console.log(`ours hybrid_search vector half: recall@10 ${(recalls.reduce((a, b) => a + b, 0) / recalls.length).toFixed(3)}`);
  const answersFile = option('answers', '');
  if (answersFile) {
    const lines = [];
    for (let i = 0; i < queries.length; ++i) {
      const text = await tool('hybrid_search', {
        table: 'scratch.bench', query_text: queries[i].text, query_vector: Array.from(queries[i].vector), top_k: K,
      });
      // No query vector (and no embedding service): the keyword ranking alone.
      const keyword = await tool('hybrid_search', { table: 'scratch.bench', query_text: queries[i].text, top_k: 30 });
      const vector = await tool('hybrid_search', {
        table: 'scratch.bench', query_text: 'qqqqzzzz', query_vector: Array.from(queries[i].vector), top_k: K,
      });
      const top = await sql(`SELECT id FROM scratch.bench ORDER BY l2_distance(embedding, ${vectorSql(queries[i].vector)}) LIMIT ${K}`);
      const ranked = (t) => { try { return JSON.parse(t).map((r) => Number(r.id)); } catch { return t; } };
      lines.push(JSON.stringify({ query: i, hybrid: ranked(text), keyword: ranked(keyword), vector: ranked(vector), sql: ids(top) }));
    }
    fs.writeFileSync(answersFile, lines.join('\n') + '\n');
    console.log(`ours: answers of ${queries.length} queries written to ${answersFile}`);
  }
  // Each measured call's arguments and statement text are made before its line: the
  // 128 numbers' text alone is 25 us of this process's time a call.
  const hybridArgs = queries.map((q) => ({
    table: 'scratch.bench', query_text: q.text, query_vector: Array.from(q.vector), top_k: K,
  }));
  const statements = (statement) => queries.map((q) => statement(vectorSql(q.vector)));
  const hybrid = [];
  for (const threads of threadCounts) {
    const m = await measure(threads, async (i) => {
      const text = await tool('hybrid_search', hybridArgs[i]);
      if (JSON.parse(text).length === 0) throw new Error('hybrid_search found nothing');
    });
    console.log(`ours hybrid_search  threads ${threads}: ${fmt(m)} (load ${load()}; ${rss()})`);
    hybrid.push(m);
  }
  const vectorRuns = [];
  const topTexts = statements((v) => `SELECT id FROM scratch.bench ORDER BY l2_distance(embedding, ${v}) LIMIT ${K}`);
  for (const threads of threadCounts) {
    const recalls = [];
    const m = await measure(threads, async (i) => {
      const text = await sql(topTexts[i]);
      if (!warming) recalls.push(recallOf(ids(text), truths[i]));
    });
    const recall = recalls.reduce((a, b) => a + b, 0) / recalls.length;
    console.log(`ours SQL vector top-10 threads ${threads}: ${fmt(m)}, recall@10 ${recall.toFixed(3)} (load ${load()}; ${rss()})`);
    vectorRuns.push(m);
  }
  // --sql-forms: the other spellings of the SQL top-10 an agent writes, each against
  // its own exact answer: the operator, the cosine distance, and a WHERE keeping half
  // of the rows.
  if (flag('sql-forms')) {
    const forms = [
      ['<->', (v) => `SELECT id FROM scratch.bench ORDER BY embedding <-> ${v} LIMIT ${K}`, truths],
      ['cosine_distance', (v) => `SELECT id FROM scratch.bench ORDER BY cosine_distance(embedding, ${v}) LIMIT ${K}`,
        formTruths.cosine],
      ['l2 WHERE bucket < 50', (v) => `SELECT id FROM scratch.bench WHERE bucket < 50 ORDER BY l2_distance(embedding, ${v}) LIMIT ${K}`,
        formTruths.half],
      ['<-> WHERE bucket < 50', (v) => `SELECT id FROM scratch.bench WHERE bucket < 50 ORDER BY embedding <-> ${v} LIMIT ${K}`,
        formTruths.half],
      ['cosine WHERE bucket < 50', (v) => `SELECT id FROM scratch.bench WHERE bucket < 50 ORDER BY cosine_distance(embedding, ${v}) LIMIT ${K}`,
        formTruths.halfCosine],
    ];
    for (const [n, [label, statement, truth]] of forms.entries()) {
      if (!formWanted(n)) continue;
      const texts = statements(statement);
      for (const threads of threadCounts) {
        const recalls = [];
        const m = await measure(threads, async (i) => {
          const text = await sql(texts[i]);
          if (!warming) recalls.push(recallOf(ids(text), truth[i]));
        });
        const recall = recalls.reduce((a, b) => a + b, 0) / recalls.length;
        console.log(`ours SQL ${label} threads ${threads}: ${fmt(m)}, recall@10 ${recall.toFixed(3)} (load ${load()}; ${rss()})`);
      }
    }
  }
  if (flag('filtered')) {
    for (const [label, cut] of [['1 %', 1], ['10 %', 10], ['50 %', 50]]) {
      const allowed = (r) => r.bucket < cut;
      const truth = queries.map((q) => exact(q.vector, allowed));
      for (const road of option('roads', 'index,flat').split(',')) {
        for (const threads of threadCounts) {
          const recalls = [];
          const m = await measure(threads, async (i) => {
            // The flat road: the same ranking through a sort key the rewrite does not take.
            const key = road === 'index' ? `l2_distance(embedding, ${vectorSql(queries[i].vector)})`
                                         : `l2_distance(embedding, ${vectorSql(queries[i].vector)}) + 0.0`;
            const text = await sql(`SELECT id FROM scratch.bench WHERE bucket < ${cut} ORDER BY ${key} LIMIT ${K}`);
            if (!warming) recalls.push(recallOf(ids(text), truth[i]));
          });
          const recall = recalls.reduce((a, b) => a + b, 0) / recalls.length;
          console.log(`ours filtered ${label} ${road} threads ${threads}: ${fmt(m)}, recall@10 ${recall.toFixed(3)} (load ${load()})`);
        }
      }
    }
  }
  await client.close();
  serverLog = '';
  if (!flag('keep') && !reuse) fs.rmSync(warehouse, { recursive: true, force: true });
  else console.log(`kept ${warehouse}`);
  return { hybrid, vector: vectorRuns };
}

// ---- LanceDB.
async function lance() {
  // Its scanner warns on every search that names its columns without the distance.
  process.env.LANCEDB_LOG ??= 'error';
  const lancedb = require('@lancedb/lancedb');
  // --lance <dir>: LanceDB's table is kept there, and opened again by a later run
  // naming the same directory (same --rows and --data) instead of loaded again.
  const kept = option('lance', '');
  const dir = kept || fs.mkdtempSync(path.join(os.tmpdir(), 'hybrid-bench-lance-'));
  const db = await lancedb.connect(dir);
  let t = performance.now();
  let table;
  if (kept && (await db.tableNames()).includes('bench')) {
    table = await db.openTable('bench');
    const count = await table.countRows();
    if (count !== rows) throw new Error(`${dir} holds ${count} rows, not ${rows}`);
    console.log(`lancedb: opened its kept table of ${rows} rows in ${dir}`);
  } else {
    table = await db.createTable('bench', data.map((r) => ({ id: r.id, content: r.content, vector: Array.from(r.embedding) })));
    await table.createIndex('content', { config: lancedb.Index.fts() });
    // Below 256 rows per partition LanceDB refuses an IVF index; its flat scan serves then.
    if (rows >= 5000) await table.createIndex('vector', { config: lancedb.Index.hnswSq({ distanceType: 'l2' }) });
    console.log(`lancedb: loaded and indexed ${rows} rows in ${((performance.now() - t) / 1000).toFixed(1)} s`);
  }
  const reranker = await lancedb.rerankers.RRFReranker.create();
  const out = [];
  for (const threads of threadCounts) {
    const recalls = [];
    const m = await measure(threads, async (i) => {
      await table.query().fullTextSearch(queries[i].text).nearestTo(Array.from(queries[i].vector)).rerank(reranker)
        .limit(K).toArray();
      const vec = await table.query().nearestTo(Array.from(queries[i].vector)).limit(K).select(['id']).toArray();
      if (!warming) recalls.push(recallOf(vec.map((r) => Number(r.id)), truths[i]));
    });
    // The recall probe above doubles the calls: time the hybrid call alone.
    const hm = await measure(threads, async (i) => {
      await table.query().fullTextSearch(queries[i].text).nearestTo(Array.from(queries[i].vector)).rerank(reranker)
        .limit(K).toArray();
    });
    const recall = recalls.reduce((a, b) => a + b, 0) / recalls.length;
    console.log(`lancedb hybrid      threads ${threads}: ${fmt(hm)}, vector recall@10 ${recall.toFixed(3)} (load ${load()}; ${nodeRss()})`);
    out.push(hm);
  }
  // Its vector search alone, the peer of the SQL vector top-10: the ids of the ten nearest.
  const vectorRuns = [];
  for (const threads of threadCounts) {
    const vm = await measure(threads, async (i) => {
      await table.query().nearestTo(Array.from(queries[i].vector)).limit(K).select(['id']).toArray();
    });
    console.log(`lancedb vector      threads ${threads}: ${fmt(vm)} (load ${load()}; ${nodeRss()})`);
    vectorRuns.push(vm);
  }
  if (!kept) fs.rmSync(dir, { recursive: true, force: true });
  return { hybrid: out, vector: vectorRuns };
}

let commit = '';
try { commit = execSync('git rev-parse --short HEAD', { cwd: source }).toString().trim(); } catch { /* not a checkout */ }
console.log(`hybrid bench: ${rows} rows x ${DIM}, ${nQueries} queries, commit ${commit}, ${new Date().toISOString()}, load ${load()}`);
const ourRuns = flag('skip-ours') ? null : await ours();
if (!flag('skip-lance')) {
  const theirs = await lance();
  if (ourRuns) threadCounts.forEach((threads, i) => {
    console.log(`threads ${threads}: ours/lancedb queries per second ${(ourRuns.hybrid[i].qps / theirs.hybrid[i].qps).toFixed(2)}`);
  });
  if (ourRuns) threadCounts.forEach((threads, i) => {
    console.log(`threads ${threads}: SQL vector top-10/lancedb vector queries per second ${(ourRuns.vector[i].qps / theirs.vector[i].qps).toFixed(2)}`);
  });
}
