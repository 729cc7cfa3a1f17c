// Where the time of an ingest_records load goes between the client and the server: the
// same rows as records_bench.mjs, sent as the same JSON-RPC lines two ways to a fresh
// server each time:
//
//   raw: this script writes each request line to the server's standard input itself
//        and waits for the answer line (no SDK);
//   prebuilt: the same with every line built before the clock starts;
//   sdk: the official MCP SDK client's callTool.
//
//   node records_transfer.mjs <server binary> <interop dir with node_modules> <work dir>
//        [--rows N] [--records-batch N] [--threads 1,4,8] [--modes prebuilt,raw,sdk] [--repeat N]
//
// For every call it takes the client's clock at four points: before the request is
// built (JSON.stringify of the message), once the line is handed to the pipe, once the
// pipe has taken all of it (the stream's write callback), and when the answer arrives;
// the server's own log line of the call gives its time in the tool and, before it,
// the line's reading and parsing. Prints one Markdown row per run with the sums over
// the load's calls.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createWriteStream, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import os from 'node:os';
import { DIM, cpuList, cpuSeconds, makeRows, peakKiB } from './records_rows.mjs';

function option(args, name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
}

const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms

function serverEnv(threads) {
  const env = { ...process.env, NO_COLOR: '1', ROZU_TARGET_PARTITIONS: String(threads), ROZU_QUERY_TIMEOUT_SECS: '0' };
  delete env.ROZU_EMBEDDING_URL;
  delete env.ROZU_WAREHOUSE;
  delete env.ROZU_MCP_CONFIG;
  return env;
}

const setup = [
  `CREATE TABLE scratch.docs (id BIGINT, text VARCHAR, vector FLOAT[${DIM}])`,
  'CREATE INDEX docs_vec ON scratch.docs (vector) USING hnsw',
  'CREATE INDEX docs_text ON scratch.docs (text) USING bm25',
];

// The server's log lines of the load's calls: time in the tool, and the fields it logs
// for the line before the tool starts (when present).
function serverCalls(logPath, count) {
  const text = readFileSync(logPath, 'utf8');
  const lines = text.split('\n').filter((l) => l.includes('Tool call tool=ingest_records'));
  const field = (l, name) => {
    const m = new RegExp(`${name}=([\\d.]+)`).exec(l);
    return m ? Number(m[1]) : NaN;
  };
  const calls = lines.slice(-count);
  const sum = (name) => calls.reduce((a, l) => a + field(l, name), 0);
  return { elapsed: sum('elapsed_ms'), read: sum('read_ms'), parse: sum('parse_ms'), wait: sum('queued_ms'),
    check: sum('check_ms') };
}

// Raw: one pipe, lines written by hand, answers matched by id.
async function rawRun(binary, work, rows, batch, threads, prebuilt) {
  const warehouse = join(work, `wh_raw_${threads}`);
  rmSync(warehouse, { recursive: true, force: true });
  mkdirSync(warehouse, { recursive: true });
  const logPath = join(work, `server_raw_${threads}.log`);
  const child = spawn('taskset', ['-c', cpuList(threads), binary, '--warehouse', warehouse],
    { env: serverEnv(threads), stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.pipe(createWriteStream(logPath));
  const waiting = new Map();
  let pending = '';
  child.stdout.on('data', (chunk) => {
    pending += chunk.toString('utf8');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      const msg = JSON.parse(line);
      const w = waiting.get(msg.id);
      if (w) {
        waiting.delete(msg.id);
        w(msg);
      }
    }
  });
  let nextId = 0;
  const send = (method, params, built) => {
    const id = built ? built.id : nextId++;
    const t = { start: now() };
    const line = built ? built.line : JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n';
    t.built = now();
    const answered = new Promise((r) => waiting.set(id, r));
    const written = new Promise((r) => child.stdin.write(line, () => r()));
    t.handed = now();
    return { t, written: written.then(() => { t.written = now(); }), answered: answered.then((msg) => {
      t.answered = now();
      if (msg.error || msg.result?.isError) throw new Error(JSON.stringify(msg.error ?? msg.result));
      return msg;
    }) };
  };
  await send('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '1' } })
    .answered;
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
  for (const q of setup) await send('tools/call', { name: 'execute_sql', arguments: { query: q } }).answered;
  const params = (i) => ({ name: 'ingest_records', arguments: { table_name: 'scratch.docs', records: rows.slice(i, i + batch) } });
  // prebuilt: the lines are built before the clock starts (as the INSERT road's statements are).
  const lines = [];
  if (prebuilt) {
    for (let i = 0; i < rows.length; i += batch) {
      const id = nextId++;
      lines.push({ id, line: JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: params(i) }) + '\n' });
    }
  }
  const times = [];
  const t0 = now();
  for (let i = 0, k = 0; i < rows.length; i += batch, ++k) {
    const s = prebuilt ? send(null, null, lines[k]) : send('tools/call', params(i));
    await Promise.all([s.written, s.answered]);
    times.push(s.t);
  }
  const total = now() - t0;
  const peak = peakKiB(child.pid);
  const cpu = cpuSeconds(child.pid);
  child.stdin.end();
  await new Promise((r) => child.on('close', r));
  rmSync(warehouse, { recursive: true, force: true });
  return { total, times, peak, cpu, server: serverCalls(logPath, times.length) };
}

// The SDK: its client and stdio transport, with the transport's send timed.
async function sdkRun(binary, interop, work, rows, batch, threads) {
  const require = createRequire(join(resolve(interop), 'package.json'));
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  const warehouse = join(work, `wh_sdk_${threads}`);
  rmSync(warehouse, { recursive: true, force: true });
  mkdirSync(warehouse, { recursive: true });
  const logPath = join(work, `server_sdk_${threads}.log`);
  const transport = new StdioClientTransport({
    command: 'taskset', args: ['-c', cpuList(threads), binary, '--warehouse', warehouse], env: serverEnv(threads),
    stderr: 'pipe',
  });
  transport.stderr?.pipe(createWriteStream(logPath));
  const client = new Client({ name: 'records-transfer', version: '1.0.0' });
  await client.connect(transport);
  // The transport's send: JSON.stringify of the message, then the pipe's write.
  let current = null;
  const send = transport.send.bind(transport);
  const stdin = transport._process.stdin;
  const write = stdin.write.bind(stdin);
  stdin.write = (data, ...rest) => {
    if (current) current.built = now();
    const cb = typeof rest[rest.length - 1] === 'function' ? rest.pop() : null;
    const t = current;
    const ok = write(data, ...rest, (...e) => {
      if (t) t.written = now();
      if (cb) cb(...e);
    });
    if (t) t.handed = now();
    return ok;
  };
  transport.send = (message) => send(message);
  for (const q of setup) await client.callTool({ name: 'execute_sql', arguments: { query: q } });
  const times = [];
  const t0 = now();
  for (let i = 0; i < rows.length; i += batch) {
    const t = { start: now() };
    current = t;
    const r = await client.callTool({ name: 'ingest_records',
      arguments: { table_name: 'scratch.docs', records: rows.slice(i, i + batch) } }, undefined, { timeout: 3600_000 });
    t.answered = now();
    current = null;
    if (r.isError) throw new Error(r.content?.[0]?.text);
    times.push(t);
  }
  const total = now() - t0;
  const peak = peakKiB(transport.pid);
  const cpu = cpuSeconds(transport.pid);
  await client.close();
  rmSync(warehouse, { recursive: true, force: true });
  return { total, times, peak, cpu, server: serverCalls(logPath, times.length) };
}

const args = process.argv.slice(2);
const [binary, interop, work] = args;
const n = Number(option(args, '--rows', '200000'));
const batch = Number(option(args, '--records-batch', '10000'));
const threadList = option(args, '--threads', '1,4,8').split(',').map(Number);
const modes = option(args, '--modes', 'prebuilt,raw,sdk').split(',');
const repeat = Number(option(args, '--repeat', '1'));
mkdirSync(work, { recursive: true });
const rows = makeRows(n);
console.log(`${n} rows in calls of ${batch} records; client times summed over the load's calls, ms`);
console.log('| mode | threads | load avg | load s | build (stringify) | handed to pipe | pipe took it all | ' +
  'to answer after written | server read line | server parse | server before tool | server in tool | ' +
  'server CPU s | server peak MB |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
for (let rep = 0; rep < repeat; rep++) {
  for (const threads of threadList) {
    for (const mode of modes) {
      const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
      const r = mode === 'raw' || mode === 'prebuilt' ? await rawRun(binary, work, rows, batch, threads, mode === 'prebuilt')
        : await sdkRun(binary, interop, work, rows, batch, threads);
      const sum = (f) => r.times.reduce((a, t) => a + f(t), 0).toFixed(0);
      const s = r.server;
      console.log(`| ${mode} | ${threads} | ${load} | ${(r.total / 1000).toFixed(2)} | ${sum((t) => t.built - t.start)} | ` +
        `${sum((t) => t.handed - t.built)} | ${sum((t) => t.written - t.handed)} | ` +
        `${sum((t) => t.answered - t.written)} | ${s.read.toFixed(0)} | ${s.parse.toFixed(0)} | ` +
        `${(s.wait + s.check).toFixed(0)} | ${s.elapsed.toFixed(0)} | ${r.cpu.toFixed(1)} | ${(r.peak / 1024).toFixed(0)} |`);
    }
  }
}
