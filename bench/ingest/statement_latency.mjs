// The latency of one small statement through the MCP SDK client: a one-row INSERT
// into a table with a primary key that already holds `rows` rows, a count, and a
// read of one key, each repeated and timed on its own. One server process on its own
// warehouse; the checks a warehouse shared with other processes needs (the table
// directory's identity, the keys checked again at commit) are paid by every one of
// these statements.
//
//   node statement_latency.mjs <source dir> <server program> <warehouse> [repeats] [threads] [rows]
import { createRequire } from 'node:module';
import path from 'node:path';
import { cpuList } from './records_rows.mjs';

const [sourceDir, serverPath, warehouse, repeatsArg, threadsArg, rowsArg] = process.argv.slice(2);
const repeats = Number(repeatsArg ?? 200);
const threads = Number(threadsArg ?? 1);
const rows = Number(rowsArg ?? 10000);
const require = createRequire(path.join(sourceDir, 'tests/interop/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport, getDefaultEnvironment } = require('@modelcontextprotocol/sdk/client/stdio.js');

const transport = new StdioClientTransport({
  command: 'taskset',
  args: ['-c', cpuList(threads), serverPath, '--warehouse', warehouse, '--file-root', path.dirname(warehouse)],
  env: { ...getDefaultEnvironment(), NO_COLOR: '1' },
  stderr: 'ignore',
});
const client = new Client({ name: 'zirodovodora-latency', version: '1.0.0' });
await client.connect(transport);
const sql = async (query) => {
  const r = await client.callTool({ name: 'execute_sql', arguments: { query } });
  if (r.isError) throw new Error(`${query}: ${r.content.map((c) => c.text).join('')}`);
};

await sql('CREATE TABLE scratch.lat (id BIGINT NOT NULL PRIMARY KEY, v VARCHAR)');
for (let start = 0; start < rows; start += 1000) {
  const values = [];
  for (let i = start; i < Math.min(rows, start + 1000); i++) values.push(`(${i}, 'row ${i}')`);
  await sql(`INSERT INTO scratch.lat VALUES ${values.join(', ')}`);
}

async function timed(make) {
  const ms = [];
  for (let i = 0; i < repeats; i++) {
    const query = make(i);
    const t0 = process.hrtime.bigint();
    await sql(query);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ms.sort((a, b) => a - b);
  const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))];
  return { median_ms: +at(0.5).toFixed(3), p90_ms: +at(0.9).toFixed(3) };
}

const out = { threads, rows, repeats };
out.insert = await timed((i) => `INSERT INTO scratch.lat VALUES (${rows + i}, 'new')`);
out.count = await timed(() => 'SELECT count(*) FROM scratch.lat');
out.key = await timed((i) => `SELECT v FROM scratch.lat WHERE id = ${i * 7 % rows}`);
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
