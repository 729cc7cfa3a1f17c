// Writes of every kind, each cancelled by notifications/cancelled a moment after it
// was sent (from at once to some milliseconds later), pipelined over one server
// process; then the tables are read. Prints one JSON object: for each kind, per
// round, whether the write's effect is there and how it was answered.
//
//   node cancel_commit.mjs <server program> <warehouse> <rounds>
//
// Raw JSON-RPC lines over the server's standard input and output, so that every
// answer is seen, also one that comes after its cancellation.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [serverPath, warehouse, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const files = path.join(path.dirname(warehouse), 'files');
fs.mkdirSync(files, { recursive: true });

const env = { ...process.env, NO_COLOR: '1' };
for (const name of ['ROZU_EMBEDDING_URL', 'ROZU_WAREHOUSE', 'ROZU_MCP_CONFIG']) delete env[name];
const server = spawn(serverPath, ['--warehouse', warehouse, '--file-root', files], {
  env,
  stdio: ['pipe', 'pipe', 'ignore'],
});

const answers = new Map();
const waiting = new Map();
let buffered = '';
server.stdout.on('data', (chunk) => {
  buffered += chunk;
  let end;
  while ((end = buffered.indexOf('\n')) >= 0) {
    const message = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (!('id' in message)) continue;
    answers.set(message.id, message);
    waiting.get(message.id)?.(message);
  }
});
const send = (message) => server.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
const answered = (id) =>
  answers.has(id) ? Promise.resolve(answers.get(id)) : new Promise((resolve) => waiting.set(id, resolve));
const tool = (id, name, args) => send({ id, method: 'tools/call', params: { name, arguments: args } });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (answer) => answer.result?.content?.[0]?.text ?? JSON.stringify(answer.error);
const failed = (answer) => 'error' in answer || answer.result?.isError === true;
async function sql(query) {
  const id = `q${answers.size}-${Math.random()}`;
  tool(id, 'execute_sql', { query });
  const answer = await answered(id);
  if (failed(answer)) throw new Error(`${query}: ${text(answer)}`);
  return text(answer).split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
}

// The rounds whose table `prefix`<round> is in the scratch schema.
async function tablesNamed(prefix) {
  const names = (await sql("SELECT table_name FROM information_schema.tables WHERE table_schema = 'scratch'"))
    .map((r) => r.table_name);
  return names.filter((n) => n.startsWith(prefix)).map((n) => Number(n.slice(prefix.length)));
}

const ids = Array.from({ length: rounds }, (_, i) => i + 1);
const values = ids.join('), (');
// Each kind: its setup, the call of round i, and the rounds whose effect is there.
const kinds = {
  insert: {
    setup: ['CREATE TABLE scratch.ins (id BIGINT)'],
    call: (i) => ['execute_sql', { query: `INSERT INTO scratch.ins VALUES (${i})` }],
    effects: async () => (await sql('SELECT id FROM scratch.ins')).map((r) => r.id),
  },
  update: {
    setup: ['CREATE TABLE scratch.upd (id BIGINT, v BIGINT)', `INSERT INTO scratch.upd (id) VALUES (${values})`],
    call: (i) => ['execute_sql', { query: `UPDATE scratch.upd SET v = 1 WHERE id = ${i}` }],
    effects: async () => (await sql('SELECT id FROM scratch.upd WHERE v = 1')).map((r) => r.id),
  },
  delete: {
    setup: ['CREATE TABLE scratch.del (id BIGINT)', `INSERT INTO scratch.del VALUES (${values})`],
    call: (i) => ['execute_sql', { query: `DELETE FROM scratch.del WHERE id = ${i}` }],
    effects: async () => {
      const left = new Set((await sql('SELECT id FROM scratch.del')).map((r) => r.id));
      return ids.filter((i) => !left.has(i));
    },
  },
  merge: {
    setup: ['CREATE TABLE scratch.mrg (id BIGINT)'],
    call: (i) => ['execute_sql', {
      query: `MERGE INTO scratch.mrg AS t USING (SELECT ${i} AS id) AS s ON t.id = s.id ` +
        'WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id)',
    }],
    effects: async () => (await sql('SELECT id FROM scratch.mrg')).map((r) => r.id),
  },
  create: {
    setup: [],
    call: (i) => ['execute_sql', { query: `CREATE TABLE scratch.made_${i} (x INT)` }],
    effects: () => tablesNamed('made_'),
  },
  createAs: {
    setup: [],
    call: (i) => ['execute_sql', { query: `CREATE TABLE scratch.filled_${i} AS SELECT ${i} AS id` }],
    effects: () => tablesNamed('filled_'),
  },
  ingestRecords: {
    setup: ['CREATE TABLE scratch.rec (id BIGINT)'],
    call: (i) => ['ingest_records', { table_name: 'scratch.rec', records: [{ id: i }] }],
    effects: async () => (await sql('SELECT id FROM scratch.rec')).map((r) => r.id),
  },
  ingestCreating: {
    setup: [],
    call: (i) => ['ingest_records', { table_name: `scratch.new_${i}`, records: [{ id: i }] }],
    effects: () => tablesNamed('new_'),
  },
  ingestFile: {
    // The table as a file's ingest makes it (with the file's path beside the rows).
    setup: [],
    first: 0,
    call: (i) => {
      const file = path.join(files, `row_${i}.csv`);
      fs.writeFileSync(file, `id\n${i}\n`);
      return ['ingest_file', { file_path: file, table_name: 'scratch.fil' }];
    },
    effects: async () => (await sql('SELECT id FROM scratch.fil')).map((r) => r.id),
  },
  storeMemory: {
    setup: [],
    call: (i) => ['store_memory', { key: `k${i}`, content: `memory ${i}`, embedding: [1, 0] }],
    effects: async () => {
      // No table: no call got as far as creating it.
      const rows = await sql('SELECT key FROM scratch.agent_memories').catch(() => []);
      return rows.map((r) => Number(r.key.slice(1)));
    },
  },
};

const out = { kinds: {} };
try {
  send({
    id: 'init', method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'cancel-commit', version: '1' } },
  });
  await answered('init');
  send({ method: 'notifications/initialized' });
  for (const kind of Object.values(kinds)) {
    for (const query of kind.setup) await sql(query);
    if (kind.first === undefined) continue;
    tool('first', ...kind.call(kind.first));
    const answer = await answered('first');
    if (failed(answer)) throw new Error(`setup: ${text(answer)}`);
    answers.delete('first');
  }
  // Pipelined: a write is sent, its cancellation follows after 0 to 19 ms, and the next
  // write goes out without waiting for an answer.
  for (const [name, kind] of Object.entries(kinds)) {
    for (const i of ids) {
      const id = `${name}-${i}`;
      tool(id, ...kind.call(i));
      const delay = (i * 7) % 20;
      if (delay > 0) await sleep(delay);
      send({ method: 'notifications/cancelled', params: { requestId: id, reason: 'racing the commit' } });
    }
  }
  // Answers go out in arrival order: once this one is in, every earlier one that
  // comes is in.
  await sql('SELECT 1 AS x');
  for (const [name, kind] of Object.entries(kinds)) {
    const there = new Set(await kind.effects());
    out.kinds[name] = ids.map((i) => {
      const answer = answers.get(`${name}-${i}`);
      return {
        round: i,
        there: there.has(i),
        answer: answer === undefined ? 'none' : failed(answer) ? 'error' : 'ok',
        text: answer === undefined ? '' : text(answer).slice(0, 200),
      };
    });
  }
} catch (e) {
  out.failure = String(e.stack ?? e);
}
server.stdin.end();
await new Promise((resolve) => server.on('close', resolve));
process.stdout.write(JSON.stringify(out));
