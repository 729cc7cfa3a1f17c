import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Shared by the vector benchmarks. The generated corpus: a fixed-seed random source and
// 100 clusters of intrinsic dimension 16 in `dim` dimensions (centres and bases drawn
// first, in this order, so that a seed always gives the same corpus).
export function clusteredSource(seed, dim) {
  let s = seed >>> 0;
  const rand = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const gauss = () => {
    const u = Math.max(rand(), 1e-12), v = rand();
    return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v);
  };
  const CLUSTERS = 100, RANK = 16;
  const centres = Array.from({ length: CLUSTERS }, () => Float32Array.from({ length: dim }, () => rand() * 2 - 1));
  const bases = Array.from({ length: CLUSTERS }, () => Float32Array.from({ length: RANK * dim }, () => gauss() * 0.1));
  return { rand, gauss, CLUSTERS, RANK, centres, bases };
}

// The server under test, started on `warehouse` and driven through the MCP SDK client
// (`sdk`: its Client and StdioClientTransport): `tool` answers a call's text or throws
// its error, `sql` runs one statement.
// `logFile`, when given, receives the server's log (standard error).
export async function startServer(sdk, serverPath, warehouse, name, logFile) {
  const env = { ...process.env, NO_COLOR: '1' };
  delete env.ROZU_EMBEDDING_URL;
  const client = new sdk.Client({ name, version: '1.0.0' });
  const transport = new sdk.StdioClientTransport({
    command: serverPath, args: ['--warehouse', warehouse], env,
    stderr: logFile ? fs.openSync(logFile, 'a') : 'ignore',
  });
  await client.connect(transport);
  const tool = async (toolName, args) => {
    const r = await client.callTool({ name: toolName, arguments: args }, undefined, { timeout: 3600000 });
    const text = r.content?.[0]?.text ?? '';
    if (r.isError) throw new Error(`${toolName}: ${text.slice(0, 400)}`);
    return text;
  };
  // The server's resident and peak resident memory in MiB, from /proc (Linux).
  const rss = () => {
    try {
      const status = fs.readFileSync(`/proc/${transport.pid}/status`, 'utf8');
      const mib = (key) => Math.round(Number((status.match(new RegExp(`${key}:\\s+(\\d+)`)) || [])[1] || 0) / 1024);
      return `RSS ${mib('VmRSS')} MiB, peak ${mib('VmHWM')} MiB`;
    } catch { return 'RSS unknown'; }
  };
  return { client, tool, sql: (query) => tool('execute_sql', { query }), rss };
}

// Where the server's time went, from its "Tool call" lines written since byte `from` of
// `logFile`: the wait for a thread to take the call (queued, split into turn, prepare
// and handoff), the tool itself (elapsed), their sum (both) and `held`, the wait of a
// finished call's answer for the calls before it to end (answers are written in arrival
// order). `text` gives p50 / p99 of each and the slowest 1 %'s means; `both` and
// `withHeld` are the per-call sums, for callers comparing them with their own times.
// `calls`, when given, are the client's [sent, answered] times of the same calls (ms
// since the epoch, in the order sent, which is the server's order of arrival): `text`
// then adds `outside`, each call's time as the client saw it less the server's with
// held (the line's way in, the answer's way out and the client's own turn to send and
// to read), and the slowest 1 % by the client's time, split in its parts.
export function serverBreakdown(logFile, from, calls) {
  const quantile = (xs, p) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
  };
  const fd = fs.openSync(logFile, 'r');
  const buf = Buffer.alloc(fs.fstatSync(fd).size - from);
  fs.readSync(fd, buf, 0, buf.length, from);
  fs.closeSync(fd);
  const of = (line, key) => Number(line.match(new RegExp(`${key}=([0-9.]+)`))?.[1] ?? NaN);
  const keys = ['turn_ms', 'prepare_ms', 'handoff_ms', 'queued_ms', 'elapsed_ms'];
  const times = Object.fromEntries(keys.map((k) => [k, []]));
  const sum = [];
  // Each call's arrival and end on the log's clock (ms): the line is logged as the tool
  // ends, and its fields give the time back to the line's first bytes.
  const spans = [];
  for (const line of buf.toString('utf8').split('\n')) {
    if (!line.includes('Tool call')) continue;
    for (const k of keys) times[k].push(of(line, k));
    sum.push(of(line, 'queued_ms') + of(line, 'elapsed_ms'));
    const at = line.match(/^(\S+?)\.(\d+)Z/);
    const end = at ? Date.parse(`${at[1]}Z`) + Number(`0.${at[2]}`) * 1000 : NaN;
    const before = ['read_ms', 'parse_ms', 'queued_ms', 'check_ms', 'elapsed_ms'].reduce((a, k) => a + of(line, k), 0);
    spans.push([end - before, end]);
  }
  // A call's answer waits for every earlier call to end: `held` is that wait, from its
  // own end to the latest end before it.
  const order = spans.map((_, i) => i).sort((a, b) => spans[a][0] - spans[b][0]);
  times.held = new Array(spans.length);
  let latest = -Infinity;
  for (const i of order) {
    latest = Math.max(latest, spans[i][1]);
    times.held[i] = latest - spans[i][1];
  }
  keys.push('held');
  const f = (xs) => `${quantile(xs, 0.5).toFixed(2)} / ${quantile(xs, 0.99).toFixed(2)}`;
  // The calls whose queued time and tool time together are the slowest 1 %: where their time went.
  const slow = sum.map((x, i) => [x, i]).sort((a, b) => b[0] - a[0]).slice(0, Math.max(1, Math.floor(sum.length / 100)));
  const mean = (k) => (slow.reduce((a, [, i]) => a + times[k][i], 0) / slow.length).toFixed(2);
  const withHeld = sum.map((x, i) => x + times.held[i]);
  let text = `; server (${sum.length} calls, p50 / p99 ms): ` + keys.map((k) => `${k.replace('_ms', '')} ${f(times[k])}`).join(', ') +
    `, both ${f(sum)}, with held ${f(withHeld)}; its slowest 1 % on average: ` + keys.map((k) => `${k.replace('_ms', '')} ${mean(k)}`).join(', ');
  if (calls && calls.length === spans.length && spans.length) {
    // The k-th call sent is the k-th to arrive. The two clocks may differ by a constant:
    // `outside` (in + out) does not depend on it, the split between in and out does.
    const client = new Array(spans.length), inside = new Array(spans.length), out = new Array(spans.length);
    order.forEach((i, k) => {
      client[i] = calls[k][1] - calls[k][0];
      inside[i] = spans[i][0] - calls[k][0];
      out[i] = calls[k][1] - (spans[i][1] + times.held[i]);
    });
    const outside = client.map((c, i) => c - withHeld[i]);
    const slowest = client.map((c, i) => [c, i]).sort((a, b) => b[0] - a[0]).slice(0, Math.max(1, Math.floor(client.length / 100)));
    const avg = (xs) => (slowest.reduce((a, [, i]) => a + xs[i], 0) / slowest.length).toFixed(2);
    text += `; outside ${f(outside)} (in ${f(inside)}, out ${f(out)}); the client's slowest 1 %: ` +
      `${avg(client)} = in ${avg(inside)} + queued ${avg(times.queued_ms)} + tool ${avg(times.elapsed_ms)} + ` +
      `held ${avg(times.held)} + out ${avg(out)}`;
  }
  return { text, both: sum, withHeld, quantile };
}

// The value after `--name` on the command line, else `fallback`.
export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The MCP SDK's client classes (startServer's `sdk`), from the copy the interop tests
// install.
export function mcpSdk() {
  const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  const require = createRequire(path.join(source, 'tests/interop/package.json'));
  return {
    Client: require('@modelcontextprotocol/sdk/client/index.js').Client,
    StdioClientTransport: require('@modelcontextprotocol/sdk/client/stdio.js').StdioClientTransport,
  };
}
