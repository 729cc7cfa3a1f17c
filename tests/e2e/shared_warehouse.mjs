// Two server processes on one warehouse, each driven by the official MCP SDK client
// over stdio: what one creates, drops, or creates again the other sees without a
// restart, both ingesting into one new table at once lose no record, both inserting
// one key at once leave one row, and a table dropped or created again by one is never
// read or written by the other as the table it was. Prints one
// JSON object: the text of each answer (prefixed "ERR " when flagged isError).
//
//   node shared_warehouse.mjs <source dir> <server program> <warehouse>
import { createRequire } from 'node:module';
import path from 'node:path';

const [sourceDir, serverPath, warehouse] = process.argv.slice(2);
const require = createRequire(path.join(sourceDir, 'tests/interop/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport, getDefaultEnvironment } = require('@modelcontextprotocol/sdk/client/stdio.js');

async function start() {
  const transport = new StdioClientTransport({
    command: serverPath,
    args: ['--warehouse', warehouse, '--file-root', path.dirname(warehouse)],
    env: { ...getDefaultEnvironment(), NO_COLOR: '1' },
    stderr: 'ignore',
  });
  const client = new Client({ name: 'zirodovodora-shared', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

const text = (r) => (r.isError ? 'ERR ' : '') + r.content.map((c) => c.text).join('');
const call = async (c, name, args) => {
  try {
    return text(await c.callTool({ name, arguments: args }));
  } catch (e) {
    return 'PROTOCOL ' + String(e.message ?? e);
  }
};
const sql = (c, query) => call(c, 'execute_sql', { query });
const listed = async (c) => (await c.listResources()).resources.map((r) => r.name).sort();

const out = {};
let a, b;
try {
  a = await start();
  b = await start();
  out.beforeCreate = await sql(a, 'SELECT * FROM scratch.notes');
  await sql(b, 'CREATE TABLE scratch.notes (id BIGINT, content VARCHAR)');
  await sql(b, "INSERT INTO scratch.notes VALUES (1, 'kept apples')");
  out.select = await sql(a, 'SELECT id, content FROM scratch.notes');
  out.listed = await listed(a);
  out.search = await call(a, 'hybrid_search', { table: 'notes', query_text: 'apples' });
  out.subscribe = await call(a, 'subscribe_events', { table: 'scratch.notes', timeout_ms: 0 });
  await sql(b, 'DROP TABLE scratch.notes');
  out.drained = await call(a, 'subscribe_events', { table: 'scratch.notes', timeout_ms: 2000 });
  out.listedAfterDrop = await listed(a);
  await sql(b, 'CREATE TABLE scratch.notes (name VARCHAR)');
  await sql(b, "INSERT INTO scratch.notes VALUES ('new')");
  out.recreated = await sql(a, 'SELECT * FROM scratch.notes');
  out.insertHere = await sql(a, "INSERT INTO scratch.notes VALUES ('mine')");
  out.readThere = await sql(b, 'SELECT name FROM scratch.notes ORDER BY name');
  const ingests = [];
  for (let i = 0; i < 5; i++) {
    ingests.push(call(a, 'ingest_records', { table_name: `race${i}`, records: [{ id: 1, v: 'a' }] }));
    ingests.push(call(b, 'ingest_records', { table_name: `race${i}`, records: [{ id: 2, v: 'b' }] }));
  }
  out.ingests = await Promise.all(ingests);
  out.raced = [];
  for (let i = 0; i < 5; i++) out.raced.push(await sql(a, `SELECT id FROM scratch.race${i} ORDER BY id`));
  out.pathQuoted = await sql(a, "SELECT * FROM graph_shortest_path('scratch.race0', 'x', '2')");
  // A read right after the other server's drop, while this one still holds the
  // table's newest version in its cache.
  await sql(b, 'CREATE TABLE scratch.gone (id BIGINT)');
  await sql(b, 'INSERT INTO scratch.gone VALUES (1)');
  out.beforeDrop = await sql(a, 'SELECT count(*) AS n FROM scratch.gone');
  await sql(b, 'DROP TABLE scratch.gone');
  out.afterDrop = await sql(a, 'SELECT count(*) AS n FROM scratch.gone');
  // Both servers insert the same key at once, round after round.
  await sql(a, 'CREATE TABLE scratch.keyed (id BIGINT NOT NULL PRIMARY KEY, v VARCHAR)');
  out.sameKey = [];
  for (let i = 0; i < 12; i++) {
    out.sameKey.push(
      await Promise.all([
        sql(a, `INSERT INTO scratch.keyed VALUES (${i}, 'a')`),
        sql(b, `INSERT INTO scratch.keyed VALUES (${i}, 'b')`),
      ]),
    );
  }
  out.keyed = await sql(b, 'SELECT count(*) AS n, count(DISTINCT id) AS d FROM scratch.keyed');
  // One server writes while the other drops the table and creates it again.
  await sql(b, 'CREATE TABLE scratch.flip (name VARCHAR)');
  const writes = (async () => {
    const answers = [];
    for (let i = 0; i < 16; i++) answers.push(await sql(a, `INSERT INTO scratch.flip VALUES ('a${i}')`));
    return answers;
  })();
  for (let i = 0; i < 4; i++) {
    await sql(b, 'DROP TABLE scratch.flip');
    await sql(b, 'CREATE TABLE scratch.flip (name VARCHAR)');
    await sql(b, `INSERT INTO scratch.flip VALUES ('b${i}')`);
  }
  out.flipWrites = await writes;
  // A server sees the other's commits within about two seconds (it keeps a table's
  // newest version number that long): a write of this one that read the table
  // between the other's creation and its insert leaves that number behind.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  out.flipHere = await sql(a, 'SELECT count(*) AS n FROM scratch.flip');
  out.flipThere = await sql(b, 'SELECT count(*) AS n FROM scratch.flip');
} catch (e) {
  out.failure = String(e.stack ?? e);
} finally {
  for (const c of [a, b]) if (c) await c.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out));
