// Peak memory of ingest_file against file size: the real server process ingests a
// CSV file through its stdio protocol, and DuckDB loads the same file with read_csv
// into a database file, each in a process of its own, so each peak (VmHWM, the
// largest resident set the process had) is that step's alone.
//
//   node rss_bench.mjs <server binary> <interop dir with node_modules> <work dir> <MB>...
//
// MODE=insert measures INSERT instead of ingest_file: the server runs one
// `CREATE TABLE ... AS SELECT` of the same number of rows (seven of the columns)
// from generate_series through execute_sql (call time limit off), DuckDB the same
// statement over range() into its database file; no CSV file is made.
//
// PEER=none leaves DuckDB out (the server's figures alone).
//
// FORMAT=json writes the rows as one JSON array of objects (a .json file), FORMAT=ndjson
// as one object per line (.ndjson); DuckDB then loads them with read_json.
//
// THREADS=n runs both sides on n threads: the server pinned to n cores (its pools
// size themselves by the cores it may use) with n engine partitions, DuckDB with
// `SET threads = n`. Other ROZU_* settings in the environment reach the server.
//
// For each size the CSV (the 10 columns of the ingest benchmark, written by DuckDB)
// is made in <work dir>, then removed. Prints one line of figures per size.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const duckdbMode = process.argv[2] === '--duckdb';
const [server, interop, work, ...sizes] = duckdbMode ? [null, process.argv[3]] : process.argv.slice(2);
const require = createRequire(join(resolve(interop), 'package.json'));
const duckdbUrl = pathToFileURL(require.resolve('@duckdb/node-api')).href;
// The generated rows average this many bytes in each format.
const BYTES_PER_ROW = { csv: 100.7, json: 167, ndjson: 165 }[process.env.FORMAT || 'csv'];

function peakKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

const format = process.env.FORMAT || 'csv';
const extension = { csv: 'csv', json: 'json', ndjson: 'ndjson' }[format];
if (!extension) throw new Error(`FORMAT is csv, json or ndjson, not ${format}`);
const copyOptions = { csv: 'FORMAT csv, HEADER', json: 'FORMAT json, ARRAY true', ndjson: 'FORMAT json' }[format];
const reader = format === 'csv' ? 'read_csv' : 'read_json';

async function writeCsv(path, rows) {
  const { DuckDBInstance } = await import(duckdbUrl);
  const con = await (await DuckDBInstance.create(':memory:')).connect();
  await con.run(`COPY (SELECT i AS id, (i % 1000)::INTEGER AS k, i * 0.5 AS x, (i % 997) / 7.0 AS y,
    'name-' || i AS name, 'tag' || (i % 16) AS tag, i % 3 = 0 AS flag, DATE '2020-01-01' + (i % 3650)::INTEGER AS day,
    TIMESTAMP '2020-01-01' + to_microseconds(i * 1000) AS ts, i * 7 AS amount FROM range(${rows}) r(i))
    TO '${path}' (${copyOptions})`);
}

const insertMode = process.env.MODE === 'insert';
// The rows of the insert mode, as SQL over a one-column source of row numbers.
const insertColumns = (i) => `${i} AS id, ${i} % 1000 AS k, ${i} * 0.5 AS x, 'name-' || ${i} AS name, ` +
  `'tag' || (${i} % 16) AS tag, ${i} % 3 = 0 AS flag, ${i} * 7 AS amount`;

// One tools/call of ingest_file (or the insert) through a fresh server on its own
// warehouse.
function ours(csv, warehouse, rows) {
  return new Promise((resolve, reject) => {
    const threads = Number(process.env.THREADS) || 0;
    const env = { ...process.env };
    if (insertMode) env.ROZU_QUERY_TIMEOUT_SECS = '0';
    if (threads) env.ROZU_TARGET_PARTITIONS = String(threads);
    const [cmd, args] = threads ? ['taskset', ['-c', `0-${threads - 1}`, server, '--warehouse', warehouse]]
      : [server, ['--warehouse', warehouse]];
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'ignore'], env });
    let buffered = '';
    const t0 = process.hrtime.bigint();
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const message = JSON.parse(buffered.slice(0, nl));
        buffered = buffered.slice(nl + 1);
        if (message.id !== 2) continue;
        const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
        const peak = peakKiB(child.pid);
        child.stdin.end();
        const text = message.result ? message.result.content[0].text : JSON.stringify(message.error);
        resolve({ seconds, peak, text });
      }
    });
    child.on('error', reject);
    const send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
    send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {},
      clientInfo: { name: 'rss-bench', version: '1' } } });
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    if (insertMode) {
      const query = `CREATE TABLE scratch.bench_ins AS SELECT ${insertColumns('generate_series')} ` +
        `FROM generate_series(0, ${rows - 1})`;
      send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'execute_sql', arguments: { query } } });
    } else {
      send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'ingest_file',
        arguments: { file_path: csv, table_name: 'bench_csv' } } });
    }
  });
}

// DuckDB's read_csv into a table of a database file, in a child process running this
// script with --duckdb.
function duckdb(csv, db) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [process.argv[1], '--duckdb', interop, csv, db],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.on('error', reject);
    child.on('close', () => resolve(JSON.parse(out.trim().split('\n').pop())));
  });
}

if (process.argv[2] === '--duckdb') {
  const [, , , , csv, db] = process.argv;
  const { DuckDBInstance } = await import(duckdbUrl);
  const con = await (await DuckDBInstance.create(db)).connect();
  if (Number(process.env.THREADS)) await con.run(`SET threads = ${Number(process.env.THREADS)}`);
  const t0 = process.hrtime.bigint();
  if (csv.startsWith('insert:')) {
    await con.run(`CREATE TABLE c AS SELECT ${insertColumns('i')} FROM range(${Number(csv.slice(7))}) r(i)`);
  } else {
    await con.run(`CREATE TABLE c AS SELECT * FROM ${reader}('${csv.replace(/'/g, "''")}')`);
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const rows = (await con.runAndReadAll('SELECT count(*) FROM c')).getRowsJson()[0][0];
  console.log(JSON.stringify({ seconds, rows, peak: peakKiB('self') }));
  process.exit(0);
}

mkdirSync(work, { recursive: true });
console.log(`| ${format.toUpperCase()} MB |` + ' rows | ours s | ours peak RSS MB | DuckDB s | DuckDB peak RSS MB | answer |');
console.log('|---|---|---|---|---|---|---|');
for (const mb of sizes.map(Number)) {
  const rows = Math.round((mb * 1e6) / BYTES_PER_ROW);
  const csv = insertMode ? `insert:${rows}` : join(work, `rows_${mb}.${extension}`);
  if (!insertMode) await writeCsv(csv, rows);
  const size = insertMode ? mb : statSync(csv).size / 1e6;
  const warehouse = join(work, `wh_${mb}`);
  const db = join(work, `duck_${mb}.db`);
  const o = await ours(csv, warehouse, rows);
  rmSync(warehouse, { recursive: true, force: true });
  const d = process.env.PEER === 'none' ? { seconds: 0, peak: 0, rows: '-' } : await duckdb(csv, db);
  rmSync(db, { force: true });
  rmSync(`${db}.wal`, { force: true });
  if (!insertMode) rmSync(csv, { force: true });
  console.log(`| ${size.toFixed(1)} | ${rows} | ${o.seconds.toFixed(2)} | ${(o.peak / 1024).toFixed(0)} | ` +
    `${d.seconds.toFixed(2)} | ${(d.peak / 1024).toFixed(0)} | ${o.text} (DuckDB: ${d.rows} rows) |`);
}
