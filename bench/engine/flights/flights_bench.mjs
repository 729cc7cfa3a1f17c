// Analyses of a real table, through the real server and beside DuckDB on the same
// data files. The flights table of the vega-datasets npm package (3,000,000 rows:
// date, delay, distance, origin, destination) is written as CSV by DuckDB and ingested
// with `ingest_file` through the official MCP SDK client, as an agent would load it;
// the airports file of the same package is ingested beside it. Each analysis then runs
// through `execute_sql`, and DuckDB answers the same SQL over the Parquet data files the
// server wrote (`read_parquet` of the table's folder), so both read the same bytes.
//
//   node flights_bench.mjs <server binary> <interop dir with node_modules> <work dir>
//        [--threads 1,4,8] [--runs 3] [--only name,name] [--duckdb-memory]
//
// For each processor count N the server runs pinned to the first N processors
// (taskset, ROZU_TARGET_PARTITIONS=N) and DuckDB in a child process pinned the same
// way with `SET threads = N`. Each analysis runs --runs times in each system, the two
// in turns run by run (a busy machine's swings reach both alike), and the best time
// counts (the median and the slowest are printed beside it). Answers are compared row
// by row (numbers within a relative 1e-9, others as text): a difference is printed as
// MISMATCH and the exit status is 1. Prints a Markdown table per processor count, the load beside it.
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createWriteStream, existsSync, mkdirSync, readdirSync, rmSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { readFileSync } from 'node:fs';
import os from 'node:os';

function option(args, name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
}

function cpuList(threads) {
  const n = Math.min(threads, os.cpus().length);
  return n === 1 ? '0' : `0-${n - 1}`;
}

// The median and the slowest of a list of run times, in seconds.
function spread(times) {
  const t = [...times].sort((a, b) => a - b);
  return `${t[Math.floor((t.length - 1) / 2)].toFixed(3)} / ${t[t.length - 1].toFixed(3)}`;
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// The analyses: the same text runs in both systems, over `flights` and `airports`
// (DuckDB sees them as views over the server's data files). Every ORDER BY is total,
// so answers compare in order.
export const ANALYSES = [
  ['busiest_origins', `SELECT origin, count(*) AS n, avg(delay) AS mean_delay FROM flights
     GROUP BY origin ORDER BY n DESC, origin LIMIT 10`],
  ['routes', `SELECT origin, destination, count(*) AS n, avg(delay) AS mean_delay, max(distance) AS dist
     FROM flights GROUP BY origin, destination ORDER BY n DESC, origin, destination LIMIT 20`],
  ['monthly', `SELECT date_trunc('month', CAST(date AS TIMESTAMP)) AS m, count(*) AS n, avg(delay) AS mean_delay,
     sum(CASE WHEN delay > 15 THEN 1 ELSE 0 END) AS late FROM flights GROUP BY m ORDER BY m`],
  ['hour_of_day', `SELECT extract(hour FROM CAST(date AS TIMESTAMP)) AS h, count(*) AS n, avg(delay) AS mean_delay
     FROM flights GROUP BY h ORDER BY h`],
  ['late_share', `SELECT origin, sum(CASE WHEN delay > 60 THEN 1 ELSE 0 END) * 1.0 / count(*) AS late_share
     FROM flights GROUP BY origin HAVING count(*) > 10000 ORDER BY late_share DESC, origin LIMIT 10`],
  ['top_delays', `SELECT date, delay, distance, origin, destination FROM flights
     ORDER BY delay DESC, date, origin, destination LIMIT 10`],
  ['distinct_routes', `SELECT count(DISTINCT origin || '-' || destination) AS routes FROM flights`],
  ['state_join', `SELECT a.state, count(*) AS n, avg(f.delay) AS mean_delay FROM flights f
     JOIN airports a ON f.origin = a.iata GROUP BY a.state ORDER BY n DESC, a.state LIMIT 15`],
  ['connections', `SELECT count(*) AS pairs FROM flights a JOIN flights b
     ON a.destination = b.origin AND a.date = b.date WHERE a.origin = 'SFO'`],
  ['rank_in_month', `SELECT m, origin, mean_delay, r FROM (
       SELECT m, origin, mean_delay, rank() OVER (PARTITION BY m ORDER BY mean_delay DESC, origin) AS r
       FROM (SELECT date_trunc('month', CAST(date AS TIMESTAMP)) AS m, origin, avg(delay) AS mean_delay
             FROM flights GROUP BY 1, 2 HAVING count(*) > 1000) g) w
     WHERE r <= 3 ORDER BY m, r`],
  ['moving_daily', `SELECT d, n, avg(n) OVER (ORDER BY d ROWS BETWEEN 6 PRECEDING AND CURRENT ROW) AS week_mean
     FROM (SELECT date_trunc('day', CAST(date AS TIMESTAMP)) AS d, count(*) AS n FROM flights GROUP BY 1) x
     ORDER BY d`],
  ['month_hour', `SELECT date_part('month', date) AS m, date_part('hour', date) AS h, count(*) AS n, avg(delay) AS mean_delay
     FROM flights GROUP BY 1, 2 ORDER BY 1, 2`],
  ['lag_by_origin', `SELECT count(*) AS n, count(prev) AS with_prev FROM (
       SELECT lag(delay) OVER (PARTITION BY origin ORDER BY date) AS prev FROM flights) w`],
  ['airports_by_state', `SELECT a.state, count(*) AS n, sum(f.distance) AS miles FROM flights f
     JOIN airports a ON f.origin = a.iata JOIN airports b ON f.destination = b.iata
     WHERE a.state <> b.state GROUP BY a.state ORDER BY n DESC, a.state LIMIT 15`],
];

function normalise(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'number' || typeof v === 'bigint') return Number(v);
  if (typeof v === 'string' && /^-?\d+(\.\d+)?([eE][-+]?\d+)?$/.test(v)) return Number(v);
  // Timestamps: DuckDB prints "2001-01-01 00:00:00", the server ISO text.
  if (typeof v === 'string' && /^\d{4}-\d\d-\d\d[ T]\d\d:\d\d(:\d\d(\.\d+)?)?/.test(v)) {
    return v.replace('T', ' ').replace(/\.0+$/, '').replace(/Z$/, '');
  }
  return String(v);
}

function same(a, b) {
  if (typeof a === 'number' && typeof b === 'number') {
    return a === b || Math.abs(a - b) <= 1e-9 * Math.max(Math.abs(a), Math.abs(b)) || Math.abs(a - b) < 1e-9;
  }
  return a === b;
}

function compareRows(name, ours, theirs) {
  const problems = [];
  if (ours.length !== theirs.length) problems.push(`${ours.length} rows against DuckDB's ${theirs.length}`);
  for (let i = 0; i < Math.min(ours.length, theirs.length); i++) {
    const a = ours[i].map(normalise), b = theirs[i].map(normalise);
    if (a.length !== b.length || a.some((x, j) => !same(x, b[j]))) {
      problems.push(`row ${i}: ours ${JSON.stringify(a)} DuckDB ${JSON.stringify(b)}`);
      if (problems.length > 5) break;
    }
  }
  if (problems.length) console.log(`MISMATCH in ${name}:\n  ${problems.join('\n  ')}`);
  return problems.length === 0;
}

// The Parquet data files of a table in the warehouse (its folder under the schema).
function dataFiles(warehouse, table) {
  const out = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      if (e.isDirectory() || !e.name.endsWith('.parquet')) continue;
      // Judged by the path inside the warehouse, so that a work folder named like a
      // table does not bring in the other table's files.
      const inside = `/${relative(warehouse, p)}`;
      if (inside.includes(`/${table}/`) && !inside.includes('/_index') && !inside.includes('/index') &&
          !inside.includes('/metadata/')) out.push(p);
    }
  };
  walk(warehouse);
  return out;
}

// DuckDB's side, in a child process pinned to the server's processors: reads its
// set-up as the first JSON line on stdin, answers "ready", then runs the analysis each
// further line names once and answers {seconds, rows, columns} as a line.
async function duckdbSide() {
  const { createInterface } = await import('node:readline');
  const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  const spec = JSON.parse((await lines.next()).value);
  const require = createRequire(join(resolve(spec.interop), 'package.json'));
  const { DuckDBInstance } = await import(pathToFileURL(require.resolve('@duckdb/node-api')).href);
  const con = await (await DuckDBInstance.create(':memory:')).connect();
  await con.run(`SET threads = ${spec.threads}`);
  const list = (files) => `[${files.map((f) => `'${f}'`).join(', ')}]`;
  // --duckdb-memory: tables copied into DuckDB's memory first (its scans then decode nothing).
  const kind = spec.memory ? 'TABLE' : 'VIEW';
  await con.run(`CREATE ${kind} flights AS SELECT * FROM read_parquet(${list(spec.flights)})`);
  await con.run(`CREATE ${kind} airports AS SELECT * FROM read_parquet(${list(spec.airports)})`);
  process.stdout.write('ready\n');
  const sqlOf = Object.fromEntries(ANALYSES);
  for (let line = await lines.next(); !line.done; line = await lines.next()) {
    const t0 = process.hrtime.bigint();
    const r = await con.runAndReadAll(sqlOf[line.value]);
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    process.stdout.write(JSON.stringify({ seconds, rows: r.getRowsJson(), columns: r.columnNames() }) + '\n');
  }
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--duckdb-side') {
    await duckdbSide();
    return;
  }
  const [binary, interop, workArg] = args;
  if (!binary || !interop || !workArg) {
    console.error('usage: node flights_bench.mjs <server binary> <interop dir> <work dir> [--threads 1,4,8] [--runs 3] [--only a,b]');
    process.exit(2);
  }
  const work = resolve(workArg);
  mkdirSync(work, { recursive: true });
  const threadsList = option(args, '--threads', '1,4,8').split(',').map(Number);
  const runs = Number(option(args, '--runs', '3'));
  const memory = args.includes('--duckdb-memory');
  const names = option(args, '--only', ANALYSES.map(([n]) => n).join(',')).split(',');
  const require = createRequire(join(resolve(interop), 'package.json'));
  const data = join(resolve(interop), 'node_modules', 'vega-datasets', 'data');
  const csv = join(work, 'flights.csv');
  if (!existsSync(csv)) {
    const { DuckDBInstance } = await import(pathToFileURL(require.resolve('@duckdb/node-api')).href);
    const con = await (await DuckDBInstance.create(':memory:')).connect();
    await con.run(`COPY (SELECT * FROM '${join(data, 'flights-3m.parquet')}') TO '${csv}' (HEADER, DELIMITER ',')`);
  }
  console.log(`flights.csv: ${(statSync(csv).size / 1e6).toFixed(1)} MB`);
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  let failed = false;
  for (const threads of threadsList) {
    const warehouse = join(work, `wh_${threads}`);
    rmSync(warehouse, { recursive: true, force: true });
    mkdirSync(warehouse, { recursive: true });
    const env = { ...process.env, NO_COLOR: '1', ROZU_TARGET_PARTITIONS: String(threads), ROZU_QUERY_TIMEOUT_SECS: '0',
      ROZU_FILE_ROOTS: `${work}:${data}` };
    delete env.ROZU_EMBEDDING_URL;
    delete env.ROZU_WAREHOUSE;
    delete env.ROZU_MCP_CONFIG;
    const transport = new StdioClientTransport({
      command: 'taskset', args: ['-c', cpuList(threads), binary, '--warehouse', warehouse], env, stderr: 'pipe',
    });
    transport.stderr?.pipe(createWriteStream(join(work, `server_${threads}.log`)));
    const client = new Client({ name: 'flights-bench', version: '1.0.0' });
    await client.connect(transport);
    const call = async (name, a) => {
      const r = await client.callTool({ name, arguments: a }, undefined, { timeout: 3600_000 });
      const text = r.content?.[0]?.text ?? '';
      if (r.isError) throw new Error(`${name}: ${text}`);
      return text;
    };
    const t0 = process.hrtime.bigint();
    await call('ingest_file', { file_path: csv, table_name: 'flights' });
    const ingestSeconds = Number(process.hrtime.bigint() - t0) / 1e9;
    await call('ingest_file', { file_path: join(data, 'airports.csv'), table_name: 'airports' });
    const types = await call('execute_sql', { query: 'SELECT * FROM flights LIMIT 1' });
    console.log(`\n== ${threads} processor(s), load ${load()}; ingest_file of flights.csv ${ingestSeconds.toFixed(2)} s; first row: ${types.split('\n').slice(0, 2).join(' ').slice(0, 200)}`);
    // The answer is JSON lines, one object a row; a NULL cell is left out of its row.
    const serverRows = async (sql) => {
      const text = await call('execute_sql', { query: sql });
      return text.split('\n').filter((l) => l.length).map((l) => JSON.parse(l));
    };
    const flightsFiles = dataFiles(warehouse, 'flights');
    const airportsFiles = dataFiles(warehouse, 'airports');
    // DuckDB answers in a child process, one run at a time, in turns with the server's.
    const child = spawn('taskset', ['-c', cpuList(threads), process.execPath, new URL(import.meta.url).pathname, '--duckdb-side'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const { createInterface } = await import('node:readline');
    const replies = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const reply = async () => {
      const next = await replies.next();
      if (next.done) throw new Error('the DuckDB side ended');
      return next.value;
    };
    child.stdin.write(JSON.stringify({ interop: resolve(interop), flights: flightsFiles, airports: airportsFiles, threads, memory }) + '\n');
    if ((await reply()) !== 'ready') throw new Error('the DuckDB side did not start');
    const duckRun = async (name) => {
      child.stdin.write(name + '\n');
      return JSON.parse(await reply());
    };
    console.log('| analysis | ours (s) | DuckDB (s) | ours / DuckDB | ours p50 / max | DuckDB p50 / max |');
    console.log('|---|---:|---:|---:|---:|---:|');
    const ratios = [];
    const duck = {};
    for (const [name, sql] of ANALYSES.filter(([n]) => names.includes(n))) {
      let rows = null, error = null;
      const times = [];
      duck[name] = { times: [] };
      for (let i = 0; i < runs && !error; i++) {
        const d = await duckRun(name);
        duck[name].times.push(d.seconds);
        duck[name].rows = d.rows;
        duck[name].columns = d.columns;
        const s0 = process.hrtime.bigint();
        try { rows = await serverRows(sql); } catch (e) { error = e.message; break; }
        times.push(Number(process.hrtime.bigint() - s0) / 1e9);
      }
      duck[name].seconds = Math.min(...duck[name].times);
      const best = Math.min(...times);
      if (error) {
        console.log(`| ${name} | failed | ${duck[name].seconds.toFixed(3)} | - |`);
        console.log(`FAILED ${name}: ${error.slice(0, 300)}`);
        failed = true;
        continue;
      }
      const ourRows = rows.map((r) => duck[name].columns.map((c) => (c in r ? r[c] : null)));
      if (!compareRows(name, ourRows, duck[name].rows)) failed = true;
      const ratio = best / duck[name].seconds;
      ratios.push(ratio);
      console.log(`| ${name} | ${best.toFixed(3)} | ${duck[name].seconds.toFixed(3)} | ${ratio.toFixed(2)} | ${spread(times)} | ${spread(duck[name].times)} |`);
    }
    const geomean = Math.exp(ratios.reduce((s, r) => s + Math.log(r), 0) / Math.max(1, ratios.length));
    console.log(`geomean ours / DuckDB: ${geomean.toFixed(2)} (${ratios.length} analyses), load after: ${load()}`);
    child.stdin.end();
    await client.close();
  }
  process.exit(failed ? 1 : 0);
}

await main();
