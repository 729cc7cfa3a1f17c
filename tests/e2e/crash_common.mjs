// What the crash scripts share: their arguments, the MCP SDK client, a seeded random
// source, the server's environment, starting a server and calling a tool on it.
//   args: <source dir> <server program> <warehouse> <rounds> <seed | clock>
import { createRequire } from 'node:module';
import path from 'node:path';

const [sourceDir, serverPath, warehouse, roundsArg, seedArg] = process.argv.slice(2);
const require = createRequire(path.join(sourceDir, 'tests/interop/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

export { warehouse };
export const rounds = Number(roundsArg);
export const seedText = seedArg === 'clock' ? String(Date.now() % 4294967296) : seedArg;  // 'clock': a new run each time
let seed = Number(seedText) >>> 0 || 1;
export function rand() {  // xorshift32: a run is reproducible from its seed
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
}
export const randInt = (n) => Math.floor(rand() * n);

const env = { ...process.env, NO_COLOR: '1' };
delete env.ROZU_EMBEDDING_URL;
delete env.ROZU_WAREHOUSE;
delete env.ROZU_MCP_CONFIG;

// A server on the warehouse with a connected client; `onTransport` gets the transport
// before connecting, so that a failed start still leaves it to be killed. `extraEnv`
// is added to the server's environment.
export async function startServer(clientName, onTransport, extraEnv = {}) {
  const transport = new StdioClientTransport({
    command: serverPath, args: ['--warehouse', warehouse], env: { ...env, ...extraEnv }, stderr: 'ignore',
  });
  const client = new Client({ name: clientName, version: '1.0.0' });
  onTransport(transport);
  await client.connect(transport);
  return { client, transport };
}

// A tool call's outcome: 'ok' (acknowledged), 'error' (answered with isError) or
// 'lost' (no answer: the server died).
export async function call(client, name, args, timeout) {
  try {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout });
    const text = r.content?.[0]?.text ?? '';
    return { state: r.isError ? 'error' : 'ok', text };
  } catch (e) {
    return { state: 'lost', text: String(e.message ?? e) };
  }
}
