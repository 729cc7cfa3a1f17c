// Calls hybrid_search (or the SQL vector top-10) on a kept warehouse of
// hybrid_bench.mjs for a while, a given number in flight, and prints the server's
// process id first: for attaching a profiler to the server under a steady load.
//
//   node bench/vector/hybrid_loop.mjs --server <binary> --warehouse <dir> [--seconds 20]
//        [--threads 1]
//        [--mode hybrid|keyword|sql|sql-op|sql-where|sql-op-where|sql-cosine|sql-cosine-op|sql-cosine-where|sql-ip]
//        [--pause 0] [--warm 200] [--rounds 1] [--cut 50] [--fresh] [--log <file>]
//
// Each measurement prints the calls' latency as this client sees it (p50, p99, max)
// and the longest stall of this process's event loop (its own pauses, such as
// garbage collection, hold up every call in flight), and per call the server's page
// faults read from disk and its threads' involuntary context switches. --log <file>
// keeps the server's log there and adds, from its "Tool call" lines of the
// measurement, where the server's time went: the wait for a thread to take the call
// (queued), the tool itself (elapsed), and their sum, at p50 and p99; what the client
// saw beyond the sum is the line's way in and out (JSON, the pipe), and `held`: the
// wait of a finished call's answer for the calls before it to end (answers are
// written in arrival order), worked out from the log lines' times.
//
// --mode takes a comma-separated list: each round measures every mode in turn on
// the same server (--rounds of them), so that two spellings are compared side by
// side under the same load and the same server history. --fresh moves the first
// number of each SQL call's vector by a millionth times the call's count, so that no
// statement text repeats (as an agent's vectors do not): the parse cache then holds
// nothing a later call reads.
//
// The query vectors are drawn as the bench draws its data, from the same clusters
// further along the random stream (the bench's own queries follow its rows there);
// the query words are of the bench's ranks.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { clusteredSource, mcpSdk, option, serverBreakdown, startServer } from './corpus.mjs';

const { Client, StdioClientTransport } = mcpSdk();
const seconds = Number(option('seconds', '20'));
const threads = Number(option('threads', '1'));
const modes = option('mode', 'hybrid').split(',');
const rounds = Number(option('rounds', '1'));
const pause = Number(option('pause', '0'));
const cut = Number(option('cut', '50'));
const DIM = 128;
const { rand, gauss, CLUSTERS, RANK, centres, bases } = clusteredSource(42, DIM);
for (let i = 0; i < 1000003; ++i) rand();
function vector() {
  const c = Math.floor(rand() * CLUSTERS);
  const z = Array.from({ length: RANK }, gauss);
  const v = [];
  for (let j = 0; j < DIM; ++j) {
    let x = centres[c][j] + 0.01 * gauss();
    for (let r = 0; r < RANK; ++r) x += bases[c][r * DIM + j] * z[r];
    v.push(x);
  }
  return v;
}
const word = (i) => {
  let w = '', n = i + 1;
  while (n > 0) { w += String.fromCharCode(97 + (n % 26)); n = Math.floor(n / 26); }
  return w + 'x';
};
const queries = Array.from({ length: 200 }, () => ({
  text: `${word(20 + Math.floor(rand() * 200))} ${word(300 + Math.floor(rand() * 3000))}`, vector: vector(),
}));
const logFile = option('log', '');
const { client, tool, sql } = await startServer({ Client, StdioClientTransport }, option('server', ''),
                                                path.join(option('warehouse', ''), 'wh'), 'hybrid-loop',
                                                logFile || undefined);
const quantile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
};
const logSize = () => (logFile ? fs.statSync(logFile).size : 0);
const serverTimes = (from, calls) => (logFile ? serverBreakdown(logFile, from, calls).text : '');
// --mode sql-where: the top-10 with WHERE bucket < 50 (--cut N: bucket < N); sql-cosine: by cosine_distance
// (sql-cosine-where: with the WHERE);
// sql-ip: by inner_product (a flat scan); the -op modes write the distance as the
// operator (`<->`, `<=>`).
const fresh = process.argv.includes('--fresh');
let calls = 0;
const literal = (q) => {
  const v = fresh ? [q.vector[0] + ++calls * 1e-6, ...q.vector.slice(1)] : q.vector;
  return `[${v.map((x) => x.toPrecision(9)).join(', ')}]`;
};
const statements = {
  sql: (q) => `SELECT id FROM scratch.bench ORDER BY l2_distance(embedding, ${literal(q)}) LIMIT 10`,
  'sql-where': (q) => `SELECT id FROM scratch.bench WHERE bucket < ${cut} ORDER BY l2_distance(embedding, ${literal(q)}) LIMIT 10`,
  'sql-op': (q) => `SELECT id FROM scratch.bench ORDER BY embedding <-> ${literal(q)} LIMIT 10`,
  'sql-op-where': (q) => `SELECT id FROM scratch.bench WHERE bucket < ${cut} ORDER BY embedding <-> ${literal(q)} LIMIT 10`,
  'sql-cosine-op': (q) => `SELECT id FROM scratch.bench ORDER BY embedding <=> ${literal(q)} LIMIT 10`,
  'sql-cosine': (q) => `SELECT id FROM scratch.bench ORDER BY cosine_distance(embedding, ${literal(q)}) LIMIT 10`,
  'sql-cosine-where': (q) => `SELECT id FROM scratch.bench WHERE bucket < ${cut} ORDER BY cosine_distance(embedding, ${literal(q)}) LIMIT 10`,
  // The inner product over the L2 index: a flat scan of the column.
  'sql-ip': (q) => `SELECT id FROM scratch.bench ORDER BY inner_product(embedding, ${literal(q)}) LIMIT 10`,
};
// --mode keyword: hybrid_search without a query vector (its keyword half alone).
const call = (mode, q) => statements[mode]
  ? sql(statements[mode](q))
  : tool('hybrid_search', mode === 'keyword'
    ? { table: 'scratch.bench', query_text: q.text, top_k: 10 }
    : { table: 'scratch.bench', query_text: q.text, query_vector: q.vector, top_k: 10 });
// Warm: every query once, so that the segments its winners come from are decoded.
for (const mode of modes)
  for (const q of queries.slice(0, Number(option('warm', String(queries.length))))) await call(mode, q);
const pid = client.transport?._process?.pid;
console.log(`pid ${pid ?? 'unknown'}`);
// The server's CPU time (user + system, in clock ticks of 10 ms) from /proc.
const cpu = () => {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch { return NaN; }
};
// The server's page faults that read from disk (majflt) and its threads' involuntary
// context switches (taken off a processor the thread still wanted), summed over its
// threads: where a slow call's time is the machine's, not the call's.
const faults = () => {
  try { return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[9]); } catch { return NaN; }
};
const preempted = () => {
  let n = 0;
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        n += Number(fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8').match(/nonvoluntary_ctxt_switches:\s+(\d+)/)[1]);
      } catch { /* the thread ended */ }
    }
  } catch { return NaN; }
  return n;
};
if (pause) await new Promise((r) => setTimeout(r, pause * 1000));
// The server's peak resident memory (VmHWM).
const peak = () => {
  try { return fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1] / 1024; } catch { return NaN; }
};
for (let round = 0; round < rounds; ++round) {
  for (const mode of modes) {
    let n = 0;
    const lat = [];
    const from = logSize();
    const stalls = monitorEventLoopDelay({ resolution: 1 });
    stalls.enable();
    const cpuStart = cpu();
    const faultsStart = faults();
    const preemptedStart = preempted();
    const end = performance.now() + seconds * 1000;
    // Each call's [sent, answered] on the epoch's clock, in the order sent.
    const epoch = Date.now() - performance.now();
    const sent = [];
    await Promise.all(Array.from({ length: threads }, async () => {
      while (performance.now() < end) {
        const t = performance.now();
        const times = [epoch + t, 0];
        sent.push(times);
        await call(mode, queries[n++ % queries.length]);
        times[1] = epoch + performance.now();
        lat.push(performance.now() - t);
      }
    }));
    const cpuMs = cpu() - cpuStart;
    const majorFaults = faults() - faultsStart;
    const preemptions = preempted() - preemptedStart;
    stalls.disable();
    const label = modes.length > 1 || rounds > 1 ? `${mode}: ` : '';
    const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
    console.log(`${label}${n} calls in ${seconds} s at ${threads} in flight: ${(n / seconds).toFixed(1)} q/s, ` +
                `p50 ${quantile(lat, 0.5).toFixed(2)} p99 ${quantile(lat, 0.99).toFixed(2)} max ${Math.max(...lat).toFixed(2)} ms, ` +
                `client stall max ${(stalls.max / 1e6).toFixed(1)} ms, server CPU ${(cpuMs / n).toFixed(2)} ms a call, ` +
                `${(majorFaults / n).toFixed(3)} page faults from disk and ${(preemptions / n).toFixed(2)} preemptions a call, ` +
                `peak RSS ${peak().toFixed(0)} MiB, load ${load}${serverTimes(from, sent)}`);
  }
}
await client.close();
