// Long use of one-row writes: N mixed one-row calls (ingest_records, INSERT, UPDATE,
// DELETE, in a fixed cycle) over 10 tables of the real server, one call in flight,
// and every K calls the server's resident set (VmRSS) beside what each of its caches
// holds, as the server itself reports them (ROZU_MEMORY_REPORT_CALLS=K: an info line
// "Memory in use" with rss_kib, the allocator's heap_in_use_kib, heap_free_kib and
// heap_mapped_kib, the block pool's pool_kept_kib and pool_mapped_kib and, per cache, <name>_entries and, for the caches bounded by
// bytes, <name>_kib).
//
//   node small_writes_rss.mjs <server binary> <interop dir with node_modules> <work dir>
//        [--calls N] [--every K] [--threads T] [--first-cpu C] [--peers duckdb]
//
// Each report line also gives the median call of the K calls before it and the
// files and bytes the warehouse holds then; the run ends with the median of the
// last K calls over that of the first K. With --peers duckdb the same cycle of calls
// (ingest_records as an INSERT) runs in a child process against a DuckDB database
// file, with SET threads to T and pinned to the same processors, and its medians are
// printed beside ours.
//
// Rows: (id, a text of 8 words, a 16-dim vector). The cycle of ten calls: four
// ingest_records of one row, three INSERTs of one row, two UPDATEs of one row by id
// and one DELETE of one row by id; each table gets every kind in turn.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
import { generator, serverEnv } from './records_rows.mjs';

function option(args, name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
}

const args = process.argv.slice(2);
const [binary, interop, work] = args;
const calls = Number(option(args, '--calls', '50000'));
const every = Number(option(args, '--every', '5000'));
const threads = Number(option(args, '--threads', '4'));
const firstCpu = Number(option(args, '--first-cpu', '0'));
const TABLES = 10;
const DIM = 16;
const peers = option(args, '--peers', '').split(',').filter((p) => p.length > 0);
const cpus = threads === 1 ? `${firstCpu}` : `${firstCpu}-${firstCpu + threads - 1}`;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

function dirFigures(dir) {
  let files = 0, bytes = 0;
  const walk = (d) => {
    let list;
    try { list = readdirSync(d, { withFileTypes: true }); } catch { return; }  // a file that went meanwhile
    for (const e of list) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) { files++; try { bytes += statSync(p).size; } catch { /* gone meanwhile */ } }
    }
  };
  if (existsSync(dir)) walk(dir);
  return { files, bytes };
}

// The calls of the cycle, one after another: `run(kind, table, row or id, i)` makes one.
function makeCalls() {
  const next = generator(0x7f4a7c15);
  const row = (id) => ({
    id, text: Array.from({ length: 8 }, () => `w${Math.floor(next() * 2000)}`).join(' '),
    vector: Array.from({ length: DIM }, () => Math.round((next() * 2 - 1) * 1e6) / 1e6),
  });
  const cycle = ['ingest', 'insert', 'ingest', 'update', 'insert', 'delete', 'ingest', 'insert', 'update', 'ingest'];
  const written = Array.from({ length: TABLES }, () => []);  // ids present, per table
  let nextId = 0;
  return { written, call: (i) => {
    const t = (i - 1) % TABLES;
    const kind = cycle[Math.floor((i - 1) / TABLES) % cycle.length];
    const ids = written[t];
    if (kind === 'ingest' || kind === 'insert' || ids.length === 0) {
      const r = row(nextId++);
      ids.push(r.id);
      return { kind: kind === 'insert' ? 'insert' : 'ingest', t, row: r };
    }
    if (kind === 'update') return { kind, t, id: ids[Math.floor(next() * ids.length)], i };
    const at = Math.floor(next() * ids.length);
    const id = ids[at];
    ids[at] = ids[ids.length - 1];
    ids.pop();
    return { kind, t, id };
  } };
}
const literal = (r) => `(${r.id}, '${r.text}', [${r.vector.join(', ')}])`;

// DuckDB in a child process (this script with --duckdb): the same calls as SQL
// statements into a database file; prints the median of each window of K calls.
async function duckdbChild(interop, dir) {
  const require = createRequire(join(resolve(interop), 'package.json'));
  const { DuckDBInstance } = await import(pathToFileURL(require.resolve('@duckdb/node-api')).href);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const c = await (await DuckDBInstance.create(join(dir, 'mixed.duckdb'))).connect();
  await c.run(`SET threads = ${threads}`);
  for (let t = 0; t < TABLES; t++) await c.run(`CREATE TABLE t${t} (id BIGINT, text VARCHAR, vector FLOAT[${DIM}])`);
  const { call } = makeCalls();
  const windows = [];
  let times = [];
  const t0 = Date.now();
  for (let i = 1; i <= calls; i++) {
    const op = call(i);
    const t = process.hrtime.bigint();
    if (op.kind === 'insert' || op.kind === 'ingest') await c.run(`INSERT INTO t${op.t} VALUES ${literal(op.row)}`);
    else if (op.kind === 'update') await c.run(`UPDATE t${op.t} SET text = 'updated ${op.i}' WHERE id = ${op.id}`);
    else await c.run(`DELETE FROM t${op.t} WHERE id = ${op.id}`);
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (i % every === 0) {
      windows.push({ calls: i, p50: median(times), files: dirFigures(dir) });
      times = [];
    }
  }
  console.log(JSON.stringify({ windows, seconds: (Date.now() - t0) / 1000 }));
}

if (args[0] === '--duckdb') {
  await duckdbChild(args[1], args[2]);
  process.exit(0);
}

function duckdbPeer(interop) {
  return new Promise((resolvePromise, reject) => {
    const p = spawn('taskset', ['-c', cpus, process.execPath, process.argv[1], '--duckdb', interop,
      join(work, 'duckdb_small_rss'), '--calls', String(calls), '--every', String(every), '--threads', String(threads)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (c) => { out += c; });
    p.on('error', reject);
    p.on('close', (code) => {
      if (code !== 0) reject(new Error(`duckdb child exited ${code}`));
      else resolvePromise(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

const require = createRequire(join(resolve(interop), 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const warehouse = join(work, 'wh_small_rss');
rmSync(warehouse, { recursive: true, force: true });
mkdirSync(warehouse, { recursive: true });
const env = { ...serverEnv(threads), ROZU_MEMORY_REPORT_CALLS: String(every) };
const transport = new StdioClientTransport({
  command: 'taskset', args: ['-c', cpus, binary, '--warehouse', warehouse], env, stderr: 'pipe',
});
const reports = [];
const waiting = [];
transport.stderr.setEncoding('utf8');
createInterface({ input: transport.stderr }).on('line', (line) => {
  if (!line.includes('Memory in use')) return;
  const fields = {};
  for (const m of line.matchAll(/(\w+)=(\d+)/g)) fields[m[1]] = Number(m[2]);
  reports.push(fields);
  while (waiting.length > 0) waiting.shift()();
});
const client = new Client({ name: 'small-writes-rss-bench', version: '1.0.0' });
await client.connect(transport);
const pid = transport.pid;
const call = async (name, a) => {
  const r = await client.callTool({ name, arguments: a }, undefined, { timeout: 3600_000 });
  const text = r.content?.[0]?.text ?? '';
  if (r.isError) throw new Error(`${name}: ${text}`);
  return text;
};
const sql = (query) => call('execute_sql', { query });
for (let t = 0; t < TABLES; t++) await sql(`CREATE TABLE scratch.t${t} (id BIGINT, text VARCHAR, vector FLOAT[${DIM}])`);

const { written, call: nextCall } = makeCalls();
// The process's own figures, read as the server answers the call that reports.
const vmKiB = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

console.log(`${calls} mixed one-row calls over ${TABLES} tables, ${threads} thread(s) (taskset -c ${cpus}), ` +
  `load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
console.log('| calls | p50 ms of these calls | warehouse files / MB | RSS MB | heap in use / free / mapped MB | block pool kept / mapped MB | s for these calls | caches: entries (KiB for those bounded by bytes) |');
console.log('|---|---|---|---|---|---|---|---|');
const rowsOut = [];
const t0 = Date.now();
let windowStart = Date.now();
let times = [];
for (let i = 1; i <= calls; i++) {
  const op = nextCall(i);
  const started = process.hrtime.bigint();
  if (op.kind === 'insert') await sql(`INSERT INTO scratch.t${op.t} VALUES ${literal(op.row)}`);
  else if (op.kind === 'ingest') await call('ingest_records', { table_name: `scratch.t${op.t}`, records: [op.row] });
  else if (op.kind === 'update') await sql(`UPDATE scratch.t${op.t} SET text = 'updated ${op.i}' WHERE id = ${op.id}`);
  else await sql(`DELETE FROM scratch.t${op.t} WHERE id = ${op.id}`);
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
  if (i % every === 0) {
    const rss = vmKiB('VmRSS');
    // The server logs its report after the call's answer: wait for it.
    const want = i / every;
    while (reports.length < want) await new Promise((r) => waiting.push(r));
    const rep = reports[want - 1];
    const p50 = median(times);
    times = [];
    const dir = dirFigures(warehouse);
    rowsOut.push({ calls: i, rss, hwm: vmKiB('VmHWM'), seconds: (Date.now() - windowStart) / 1000, rep, p50, dir });
    windowStart = Date.now();
    const caches = Object.entries(rep).filter(([k]) => !['calls', 'rss_kib'].includes(k) && !k.startsWith('heap_') && !k.startsWith('pool_'))
      .filter(([, v]) => v > 0).map(([k, v]) => `${k.replace(/_entries$/, '').replace(/_kib$/, ' KiB')} ${v}`);
    const mib = (kib) => (kib === undefined ? '-' : (kib / 1024).toFixed(0));
    console.log(`| ${i} | ${p50.toFixed(2)} | ${dir.files} / ${(dir.bytes / 1048576).toFixed(1)} | ${mib(rss)} | ${mib(rep.heap_in_use_kib)} / ${mib(rep.heap_free_kib)} / ${mib(rep.heap_mapped_kib)} | ` +
      `${mib(rep.pool_kept_kib)} / ${mib(rep.pool_mapped_kib)} | ` +
      `${rowsOut[rowsOut.length - 1].seconds.toFixed(1)} | ${caches.join(', ')} |`);
  }
}
// Is the resident set level: over the last 20,000 calls (or the run's second half),
// its growth beside the growth of the heap in use (mapped blocks included) and of the
// caches bounded by bytes. The heap in use holds the caches, so RSS growing by more
// than the heap in use is memory the process holds but does not use.
if (rowsOut.length >= 2) {
  const last = rowsOut[rowsOut.length - 1];
  const span = Math.min(20000, Math.floor(last.calls / 2));
  const first = rowsOut.filter((r) => r.calls <= last.calls - span).pop() ?? rowsOut[0];
  const used = (r) => (r.rep.heap_in_use_kib ?? 0) + (r.rep.heap_mapped_kib ?? 0);
  const cached = (r) => Object.entries(r.rep).filter(([k]) => k.endsWith('_kib') && !k.startsWith('heap_') &&
    !k.startsWith('pool_') && k !== 'rss_kib').reduce((n, [, v]) => n + v, 0);
  const mib = (kib) => `${kib >= 0 ? '+' : ''}${(kib / 1024).toFixed(0)}`;
  console.log(`calls ${first.calls} to ${last.calls}: RSS ${mib(last.rss - first.rss)} MB, heap in use and mapped ` +
    `${mib(used(last) - used(first))} MB, caches bounded by bytes ${mib(cached(last) - cached(first))} MB; ` +
    `RSS beyond the heap in use ${((first.rss - used(first)) / 1024).toFixed(0)} -> ${((last.rss - used(last)) / 1024).toFixed(0)} MB`);
}
const counts = [];
for (let t = 0; t < TABLES; t++) counts.push((await sql(`SELECT count(*) AS n FROM scratch.t${t}`)).trim());
const expected = written.map((ids) => `{"n":${ids.length}}`);
console.log(`rows per table ${counts.every((c, k) => c === expected[k]) ? 'as written' : 'DIFFER: ' + counts.join(' ')}; ` +
  `${((Date.now() - t0) / 1000).toFixed(0)} s in all; peak RSS ${(vmKiB('VmHWM') / 1024).toFixed(0)} MB`);
await client.close();
rmSync(warehouse, { recursive: true, force: true });
if (rowsOut.length >= 2) {
  const first = rowsOut[0], last = rowsOut[rowsOut.length - 1];
  console.log(`p50 of the last ${every} calls over the first ${every}: ${last.p50.toFixed(2)} / ${first.p50.toFixed(2)} ms ` +
    `= ${(last.p50 / first.p50).toFixed(2)}; warehouse files ${first.dir.files} -> ${last.dir.files}, ` +
    `MB ${(first.dir.bytes / 1048576).toFixed(1)} -> ${(last.dir.bytes / 1048576).toFixed(1)}`);
}
for (const peer of peers) {
  if (peer !== 'duckdb') { console.log(`unknown peer ${peer}`); continue; }
  const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const d = await duckdbPeer(interop);
  const first = d.windows[0], last = d.windows[d.windows.length - 1];
  console.log(`DuckDB (database file, SET threads = ${threads}, taskset -c ${cpus}, load average ${load}), the same calls: ` +
    `p50 per ${every} calls ${d.windows.map((w) => w.p50.toFixed(2)).join(', ')} ms; last over first ` +
    `${(last.p50 / first.p50).toFixed(2)}; ours over DuckDB's, first ${every} ${(rowsOut[0].p50 / first.p50).toFixed(2)}, ` +
    `last ${(rowsOut[rowsOut.length - 1].p50 / last.p50).toFixed(2)}; ${last.files.files} files / ` +
    `${(last.files.bytes / 1048576).toFixed(1)} MB; ${d.seconds.toFixed(0)} s`);
}
