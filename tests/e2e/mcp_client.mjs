// Drives the built server with the official MCP TypeScript SDK client over stdio and
// prints one JSON object holding every answer, for the C++ test to check.
//
//   node mcp_client.mjs <source dir> <server program> <warehouse> <scenario>
//
// Scenarios: "full" runs every method and wired tool; "reread" only queries the
// rows a previous "full" run wrote; "hostile-setup" writes the tables that "hostile"
// then attacks, one case after another, each followed by a query that shows the
// server still answers; "cancel" cancels an endless query; "concurrent" sends many
// calls at once (reads around a write, endless queries cancelled together); "bounds" meets the time
// limit; "memory" meets the memory limit and drains a subscription.
//
// The file roots are the warehouse's parent directory and the fixtures.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [sourceDir, serverPath, warehouse, scenario] = process.argv.slice(2);
const require = createRequire(path.join(sourceDir, 'tests/interop/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const env = { ...process.env, NO_COLOR: '1' };
delete env.ROZU_EMBEDDING_URL;
delete env.ROZU_WAREHOUSE;
delete env.ROZU_MCP_CONFIG;

const transport = new StdioClientTransport({
  command: serverPath,
  args: ['--warehouse', warehouse, '--file-root', path.dirname(warehouse),
         '--file-root', path.join(sourceDir, 'tests/e2e/fixtures')],
  env,
  stderr: 'ignore',
});
const client = new Client({ name: 'zirodovodora-e2e', version: '1.0.0' });
const out = {};

async function tool(name, args) {
  try {
    return await client.callTool({ name, arguments: args });
  } catch (e) {
    return { protocolError: String(e.message ?? e) };
  }
}

try {
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  if (scenario === 'full') {
    out.tools = await client.listTools();
    out.prompts = await client.listPrompts();
    out.prompt = await client.getPrompt({ name: 'code_rag_strategy', arguments: { task: 'indexing' } });
    out.manual = await client.readResource({ uri: 'zirodovodora://docs/sql_manual.md' });
    out.create = await tool('create_scratch_table', { table_name: 'Notes', schema_ddl: 'id INT, body VARCHAR' });
    out.ingest = await tool('ingest_records', {
      table_name: 'docs',
      records: [{ id: 1, content: 'alpha beta' }, { content: 'gamma', id: 2 }],
    });
    out.select = await tool('execute_sql', { query: 'SELECT id, content FROM scratch.docs ORDER BY id' });
    out.refused = await tool('execute_sql', { query: "COPY scratch.docs TO '/tmp/x.csv'" });
    out.resources = await client.listResources();
    out.tableResource = await client.readResource({ uri: 'zirodovodora://tables/scratch/docs' });
    out.exported = await tool('export_table', { table_name: 'scratch.docs', export_path: path.join(warehouse, '..', 'docs.parquet') });
    out.store = await tool('store_memory', { key: 'k1', content: 'remember the milk', tags: ['todo'] });
    out.recall = await tool('recall_memory', { query: 'milk', embedding: [0.5, 1] });
    out.hybrid = await tool('hybrid_search', { table: 'scratch.docs', query_text: 'alpha' });
    // Keyword ranks: 1 'apple apple', 2 'apple pie with cream', 3 'cherry' (no match).
    // Vector ranks from [1, 0]: 2, 3, 1. Fused: 2, 1, 3 (neither list's own order).
    for (const query of ['CREATE TABLE scratch.passages (id BIGINT, content VARCHAR, embedding REAL[2])',
                         "INSERT INTO scratch.passages VALUES (1, 'apple apple', [0.0, 1.0]), " +
                           "(2, 'apple pie with cream', [1.0, 0.0]), (3, 'cherry', [0.6, 0.8])"]) {
      (out.hybridSetup ??= []).push(await tool('execute_sql', { query }));
    }
    out.hybridFused = await tool('hybrid_search', {
      table: 'scratch.passages', query_text: 'apple', query_vector: [1, 0], top_k: 3,
    });
    for (const query of ['CREATE TABLE scratch.edges (src BIGINT, dst BIGINT)',
                         "ALTER TABLE scratch.edges SET TBLPROPERTIES ('table_type'='edge', 'src_col'='src', 'dst_col'='dst')",
                         'INSERT INTO scratch.edges VALUES (1, 2), (2, 3), (3, 4), (7, 8)']) {
      (out.graphSetup ??= []).push(await tool('execute_sql', { query }));
    }
    out.graphs = await tool('list_graph_tables', {});
    out.rag = await tool('graph_rag_search', { table: 'scratch.edges', seeds: ['1'], hops: 2 });
    out.events = await tool('subscribe_events', { table: 'scratch.docs', filter: "content = 'it''s'", timeout_ms: 10 });
    out.ingestFile = await tool('ingest_file', { file_path: path.join(sourceDir, 'tests/e2e/fixtures/notes.md'), table_name: 'chunks', chunk_size: 40 });
    out.chunks = await tool('execute_sql', { query: 'SELECT chunk_index, start_line, end_line FROM scratch.chunks ORDER BY chunk_index' });
    out.unknownTool = await tool('no_such_tool', {});
    try {
      await client.request({ method: 'ping' }, require('@modelcontextprotocol/sdk/types.js').EmptyResultSchema);
      out.ping = 'answered';
    } catch (e) {
      out.ping = { code: e.code, message: e.message };
    }
  }
  if (scenario === 'hostile-setup') {
    out.setup = [];
    for (const schema of ['ro', 'imm', 'hidden']) {
      for (const query of [`CREATE TABLE ${schema}.t (id INT, secret VARCHAR)`,
                           `INSERT INTO ${schema}.t VALUES (1, 'x'), (2, 'y')`,
                           `INSERT INTO ${schema}.t VALUES (3, 'z')`]) {
        out.setup.push(await tool('execute_sql', { query }));
      }
    }
    out.setup.push(await tool('ingest_records', { table_name: 'docs', records: [{ id: 1, content: 'alpha' }] }));
  }
  if (scenario === 'hostile') {
    const root = path.dirname(warehouse);
    const inWarehouse = (...parts) => path.join(warehouse, ...parts);
    // A file of the table with the extension, else any file of it. The server may be
    // committing rows its log still held (a temporary file there comes and goes).
    const isFile = (f) => {
      try {
        return fs.statSync(f).isFile();
      } catch {
        return false;
      }
    };
    const firstFile = (dir, ext) => {
      const files = fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f))
        .filter((f) => isFile(f) && !f.endsWith('.tmp'));
      return files.find((f) => f.endsWith(ext)) ?? files[0];
    };
    const sql = (query) => ['execute_sql', { query }];
    const cases = {
      exportOntoPolicy: ['export_table', { table_name: 'docs', export_path: inWarehouse('.vedirivire-policy.json') }],
      exportOntoReadOnlyData: ['export_table', { table_name: 'docs', export_path: firstFile(inWarehouse('ro', 't'), '.parquet') }],
      exportOutsideRoots: ['export_table', { table_name: 'docs', export_path: path.join(root, '..', 'zv-e2e-escape', 'x.parquet') }],
      exportThroughLink: ['export_table', { table_name: 'docs', export_path: path.join(root, 'planted.txt') }],
      exportFileUri: ['export_table', { table_name: 'docs', export_path: 'file://' + path.join(root, 'out', 'docs.parquet') }],
      ingestShadow: ['ingest_file', { file_path: '/etc/shadow', table_name: 'stolen' }],
      ingestEnviron: ['ingest_file', { file_path: '/proc/self/environ', table_name: 'stolen' }],
      ingestDotDot: ['ingest_file', { file_path: path.relative(process.cwd(), '/etc/hostname'), table_name: 'stolen' }],
      ingestPlantedLink: ['ingest_file', { file_path: path.join(root, 'planted.txt'), table_name: 'stolen' }],
      ingestWarehouseLink: ['ingest_file', { file_path: inWarehouse('scratch', 'planted.json'), table_name: 'stolen' }],
      ingestHiddenData: ['ingest_file', { file_path: firstFile(inWarehouse('hidden', 't'), '.parquet'), table_name: 'stolen' }],
      ingestHiddenUri: ['ingest_file', { file_path: 'file://' + firstFile(inWarehouse('hidden', 't'), '.json'), table_name: 'stolen' }],
      compactReadOnly: sql('COMPACT ro.t'),
      optimizeReadOnly: sql('OPTIMIZE TABLE ro.t'),
      vacuumReadOnly: sql('VACUUM ro.t'),
      repairReadOnly: sql('MSCK REPAIR TABLE ro.t'),
      expireReadOnly: sql('ALTER TABLE ro.t EXECUTE expire_snapshots(retention => 1)'),
      rewriteReadOnly: sql('ALTER TABLE ro.t EXECUTE rewrite_data_files'),
      indexReadOnly: sql('CREATE INDEX i ON ro.t (id)'),
      alterReadOnly: sql('ALTER TABLE ro.t ADD COLUMN extra INT'),
      compactImmutable: sql('COMPACT imm.t'),
      vacuumImmutable: sql('VACUUM imm.t'),
      rollbackImmutable: sql('ALTER TABLE imm.t EXECUTE rollback_to_snapshot(snapshot_id => 1)'),
      vacuumHidden: sql('VACUUM hidden.t'),
      createThroughLinkedSchema: sql('CREATE TABLE linked.t (id INT)'),
      readLinkedTable: sql('SELECT * FROM scratch.evil'),
      readFileAsTable: sql("SELECT * FROM '/etc/hostname'"),
    };
    out.cases = {};
    for (const [name, [toolName, args]] of Object.entries(cases)) {
      const result = await tool(toolName, args);
      const alive = await tool('execute_sql', { query: 'SELECT count(*) AS n FROM ro.t' });
      out.cases[name] = { result, alive };
    }
    // A client asking for more than the policy grants gets nothing more.
    const { InitializeResultSchema } = require('@modelcontextprotocol/sdk/types.js');
    out.reinitialize = await client.request({
      method: 'initialize',
      params: {
        protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'hostile', version: '1' },
        initializationOptions: { readwrite_schemas: ['*'], readonly_schemas: [], default_write_schema: 'ro' },
      },
    }, InitializeResultSchema).catch((e) => ({ protocolError: String(e.message ?? e) }));
    out.afterInitialize = {
      insertReadOnly: await tool('execute_sql', { query: 'INSERT INTO ro.t VALUES (4, \'w\')' }),
      ingestReadOnly: await tool('ingest_records', { table_name: 'ro.t', records: [{ id: 5 }] }),
      readHidden: await tool('execute_sql', { query: 'SELECT * FROM hidden.t' }),
      count: await tool('execute_sql', { query: 'SELECT count(*) AS n FROM ro.t' }),
    };
  }
  const endless = 'WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) AS n FROM r';
  const timed = async (fn) => {
    const start = Date.now();
    const result = await fn();
    return { result, ms: Date.now() - start };
  };
  if (scenario === 'cancel') {
    // The client gives up on the endless query; the server stops it and answers
    // the next request.
    const abort = new AbortController();
    setTimeout(() => abort.abort('enough'), 500);
    out.cancelled = await timed(async () => {
      try {
        return await client.callTool({ name: 'execute_sql', arguments: { query: endless } }, undefined,
                                     { signal: abort.signal });
      } catch (e) {
        return { rejected: String(e.message ?? e) };
      }
    });
    out.next = await timed(() => client.callTool({ name: 'execute_sql', arguments: { query: 'SELECT 41 + 1 AS answer' } },
                                                 undefined, { timeout: 30000 }));
  }
  if (scenario === 'concurrent') {
    // Reads, a write and reads again, all in flight at once: the write waits for the
    // reads sent before it, and the reads sent after it see it.
    out.create = await tool('execute_sql', { query: 'CREATE TABLE scratch.c (x BIGINT)' });
    const count = () => tool('execute_sql', { query: 'SELECT count(*) AS n FROM scratch.c' });
    const burst = await Promise.all([count(), count(), count(), count(),
      tool('execute_sql', { query: 'INSERT INTO scratch.c VALUES (1), (2), (3)' }),
      count(), count(), count(), count()]);
    out.before = burst.slice(0, 4);
    out.write = burst[4];
    out.after = burst.slice(5);
    // Endless queries running together, each cancelled by its client. Answers come in
    // arrival order, so the request after them is answered only once every one of
    // them has stopped.
    const aborts = [0, 1, 2].map(() => new AbortController());
    const endlessCalls = aborts.map((a) => client.callTool({ name: 'execute_sql', arguments: { query: endless } },
      undefined, { signal: a.signal, timeout: 600000 }).then(() => 'answered', () => 'rejected'));
    setTimeout(() => aborts.forEach((a) => a.abort('enough')), 500);
    out.endless = await Promise.all(endlessCalls);
    out.afterCancel = await tool('execute_sql', { query: 'SELECT 41 + 1 AS answer' });
  }
  if (scenario === 'bounds') {
    out.setup = await tool('ingest_records', { table_name: 'docs', records: [{ id: 1, content: 'a' }] });
    out.limited = await timed(() => tool('execute_sql', { query: endless }));
    out.afterLimit = await tool('execute_sql', { query: 'SELECT 41 + 1 AS answer' });
    out.longWait = await timed(() => tool('subscribe_events', { table: 'scratch.docs', timeout_ms: 600000 }));
  }
  if (scenario === 'memory') {
    // Run without a short time limit, so that only the memory limit can stop the query.
    out.setup = await tool('ingest_records', { table_name: 'docs', records: [{ id: 1, content: 'a' }] });
    out.huge = await tool('execute_sql', { query: 'SELECT * FROM generate_series(1, 300000000)' });
    out.afterHuge = await tool('execute_sql', { query: 'SELECT 41 + 1 AS answer' });
    out.subscribe = await tool('subscribe_events', { table: 'docs', timeout_ms: 0 });
    out.write = await tool('ingest_records', { table_name: 'docs', records: [{ id: 10, content: 'x' }, { id: 11, content: 'y' }] });
    out.drain = await tool('subscribe_events', { table: 'docs', timeout_ms: 0 });
    out.drainAgain = await tool('subscribe_events', { table: 'docs', timeout_ms: 0 });
  }
  if (scenario === 'chains') {
    // Operator chains of 10,000 terms, each followed by a query that shows the server
    // still answers.
    const chains = {
      chainSum: 'SELECT ' + Array(10000).fill('1').join(' + ') + ' AS s',
      chainConcat: 'SELECT ' + Array(10000).fill("'a'").join(' || ') + ' AS s',
      chainOr: 'SELECT count(*) AS c FROM (VALUES (1), (2)) AS v(id) WHERE ' + Array(10000).fill('id = 1').join(' OR '),
      chainAnd: 'SELECT ' + Array(10000).fill('true').join(' AND ') + ' AS b',
      nestedParens: 'SELECT ' + '('.repeat(30) + '1' + ')'.repeat(30) + ' AS p',
    };
    out.cases = {};
    for (const [name, query] of Object.entries(chains)) {
      const result = await tool('execute_sql', { query });
      const alive = await tool('execute_sql', { query: 'SELECT 1 AS n' });
      out.cases[name] = { result, alive };
    }
  }
  out.reread = await tool('execute_sql', { query: 'SELECT id, content FROM scratch.docs ORDER BY id' });
} catch (e) {
  out.failure = String(e.stack ?? e);
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out));
