// A dump of what ingest_file stores for delimited files, to compare two server builds
// cell for cell: for each file a fresh server (its own warehouse) ingests it, then
// answers the table's column types and its rows (SELECT * in pages of 5,000 rows,
// ordered by every column), and the dump prints the types, the row count
// and the SHA-256 of the rows' answer text per file. --out DIR writes each answer too.
//
//   node cells_dump.mjs <server binary> <work dir> [--out DIR] <file>...
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

const args = process.argv.slice(2);
const [server, work] = args;
let files = args.slice(2);
let out = null;
if (files[0] === '--out') {
  out = files[1];
  files = files.slice(2);
  mkdirSync(out, { recursive: true });
}

// One server process answering calls in turn.
function start(warehouse) {
  const child = spawn(server, ['--warehouse', warehouse], { stdio: ['pipe', 'pipe', 'ignore'] });
  // Decoded as a stream: a character may be split between two chunks.
  child.stdout.setEncoding('utf8');
  let buffered = '';
  const waiting = new Map();
  let next = 1;
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const message = JSON.parse(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
      const done = waiting.get(message.id);
      if (done) {
        waiting.delete(message.id);
        done(message);
      }
    }
  });
  const send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
  const call = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    send({ jsonrpc: '2.0', id, method, params });
  });
  return {
    async init() {
      await call('initialize', { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'dump', version: '1' } });
      send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    },
    async tool(name, a) {
      const m = await call('tools/call', { name, arguments: a });
      if (!m.result) return `protocol error ${JSON.stringify(m.error)}`;
      return (m.result.isError ? 'ERROR ' : '') + m.result.content.map((c) => c.text).join('');
    },
    stop() { child.stdin.end(); return new Promise((r) => child.on('close', r)); },
  };
}

mkdirSync(work, { recursive: true });
for (const file of files) {
  const warehouse = join(work, `wh_${process.pid}`);
  rmSync(warehouse, { recursive: true, force: true });
  const s = start(warehouse);
  await s.init();
  const answer = await s.tool('ingest_file', { file_path: file, table_name: 'scratch.t' });
  const columns = await s.tool('execute_sql', { query: 'SELECT * FROM scratch.t LIMIT 0' });
  const described = await s.tool('execute_sql', {
    query: "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 't' ORDER BY ordinal_position",
  });
  // Pages of one order: every column, in the table's order.
  const names = described.trim().split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l).column_name);
  const order = names.map((n) => `"${n.replace(/"/g, '""')}"`).join(', ');
  const hash = createHash('sha256');
  let rows = 0;
  let text = '';
  for (let offset = 0; ; offset += 5000) {
    const page = await s.tool('execute_sql', { query: `SELECT * FROM scratch.t ORDER BY ${order} LIMIT 5000 OFFSET ${offset}` });
    if (page.startsWith('ERROR') || page.trim() === '') {
      if (page.startsWith('ERROR')) text += page;
      break;
    }
    const lines = page.trimEnd().split('\n');
    rows += lines.length;
    hash.update(page);
    if (out) text += page;
    if (lines.length < 5000) break;
  }
  await s.stop();
  rmSync(warehouse, { recursive: true, force: true });
  if (out) writeFileSync(join(out, `${basename(file)}.rows`), text);
  console.log(`${basename(file)}: ${answer.replace(file, '<file>')}`);
  console.log(`  columns ${described.trim().split('\n').join(' ')} ${columns.trim()}`);
  console.log(`  rows ${rows} sha256 ${hash.digest('hex')}`);
}
