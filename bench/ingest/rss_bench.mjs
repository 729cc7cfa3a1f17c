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
// `SET threads = n` pinned to the same cores. THREADS=1,4,8 runs each size at each
// count in turn, on the same file. FIRST_CPU=k pins to cores k..k+n-1 (default 2:
// cores 0 and 1 are left to others). Other ROZU_* settings in the environment reach
// the server.
//
// DUCKDB=memory has DuckDB read into an in-memory table rather than a database file.
//
// For each size the CSV (the 10 columns of the ingest benchmark, written by DuckDB)
// is made in <work dir>, then removed (KEEP=1 keeps it, and a file already there of
// that size is used again). Prints one line of figures per size and thread count:
// seconds, peak RSS (VmHWM) and bytes written (write_bytes of /proc/<pid>/io, what the
// process sent to the block layer or the page cache) of each side, and the load
// average when the run began.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { loadavg } from 'node:os';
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

// Processor seconds (user and system) the process has used so far.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
}

function writtenBytes(pid) {
  return Number(/write_bytes:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
}

// taskset's argument for n threads, or null to leave the process unpinned.
function cores(threads) {
  const first = process.env.FIRST_CPU === undefined ? 2 : Number(process.env.FIRST_CPU);
  return threads ? `${first}-${first + threads - 1}` : null;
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
function ours(csv, warehouse, rows, threads) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env };
    if (insertMode) env.ROZU_QUERY_TIMEOUT_SECS = '0';
    if (threads) env.ROZU_TARGET_PARTITIONS = String(threads);
    const [cmd, args] = threads ? ['taskset', ['-c', cores(threads), server, '--warehouse', warehouse]]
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
        const written = writtenBytes(child.pid);
        const cpu = cpuSeconds(child.pid);
        const text = message.result ? message.result.content[0].text : JSON.stringify(message.error);
        // The figures are the answer's; the warehouse is removed once the server has
        // exited (a background merge after the answer would write into it meanwhile).
        child.once('exit', () => resolve({ seconds, peak, written, cpu, text }));
        child.stdin.end();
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
function duckdb(csv, db, threads) {
  return new Promise((resolve, reject) => {
    const script = [process.argv[1], '--duckdb', interop, csv, db];
    const [cmd, args] = threads ? ['taskset', ['-c', cores(threads), process.execPath, ...script]]
      : [process.execPath, script];
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, THREADS: String(threads) } });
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
  const cpu = process.cpuUsage();
  console.log(JSON.stringify({ seconds, rows, peak: peakKiB('self'), written: writtenBytes('self'),
    cpu: (cpu.user + cpu.system) / 1e6 }));
  process.exit(0);
}

mkdirSync(work, { recursive: true });
const threadCounts = String(process.env.THREADS || '0').split(',').map(Number);
const keep = process.env.KEEP === '1';
const inMemory = process.env.DUCKDB === 'memory';
const repeats = Number(process.env.REPEAT) || 1;
const mb1 = (bytes) => (bytes / 1e6).toFixed(1);
// Each side starts with the file read once just before (in the page cache as far as
// the machine's memory lets it), so neither pays the disk for the other.
const warm = (path) => { if (!insertMode) spawnSync('dd', [`if=${path}`, 'of=/dev/null', 'bs=8M'], { stdio: 'ignore' }); };
console.log(`| ${format.toUpperCase()} MB | rows | threads | first | load | ours s | ours processor s | ` +
  'ours peak RSS MB | ours written MB | DuckDB s | DuckDB processor s | DuckDB peak RSS MB | DuckDB written MB | ' +
  'ours / DuckDB s | answer |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
for (const mb of sizes.map(Number)) {
  const rows = Math.round((mb * 1e6) / BYTES_PER_ROW);
  const csv = insertMode ? `insert:${rows}` : join(work, `rows_${mb}.${extension}`);
  if (!insertMode && !(keep && existsSync(csv))) await writeCsv(csv, rows);
  const size = insertMode ? mb : statSync(csv).size / 1e6;
  for (let repeat = 0; repeat < repeats; ++repeat) {
    for (const threads of threadCounts) {
      const load = loadavg()[0].toFixed(1);
      const warehouse = join(work, `wh_${mb}`);
      const db = inMemory ? ':memory:' : join(work, `duck_${mb}.db`);
      const runOurs = async () => {
        warm(csv);
        const o = await ours(csv, warehouse, rows, threads);
        rmSync(warehouse, { recursive: true, force: true });
        return o;
      };
      const runDuckdb = async () => {
        if (process.env.PEER === 'none') return { seconds: 0, cpu: 0, peak: 0, written: 0, rows: '-' };
        warm(csv);
        const d = await duckdb(csv, db, threads);
        if (!inMemory) {
          rmSync(db, { force: true });
          rmSync(`${db}.wal`, { force: true });
        }
        return d;
      };
      // Odd repeats run DuckDB first.
      const duckFirst = repeat % 2 === 1 && process.env.PEER !== 'none';
      let o, d;
      if (duckFirst) {
        d = await runDuckdb();
        o = await runOurs();
      } else {
        o = await runOurs();
        d = await runDuckdb();
      }
      const ratio = d.seconds > 0 ? (o.seconds / d.seconds).toFixed(2) : '-';
      console.log(`| ${size.toFixed(1)} | ${rows} | ${threads || '-'} | ${duckFirst ? 'DuckDB' : 'ours'} | ${load} | ` +
        `${o.seconds.toFixed(2)} | ${o.cpu.toFixed(2)} | ${(o.peak / 1024).toFixed(0)} | ${mb1(o.written)} | ` +
        `${d.seconds.toFixed(2)} | ${d.cpu.toFixed(2)} | ${(d.peak / 1024).toFixed(0)} | ${mb1(d.written)} | ${ratio} | ` +
        `${o.text} (DuckDB: ${d.rows} rows) |`);
    }
  }
  if (!insertMode && !keep) rmSync(csv, { force: true });
}
