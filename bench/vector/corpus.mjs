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
