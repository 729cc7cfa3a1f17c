// Drives the built server with the official MCP TypeScript SDK client over stdio and
// prints one JSON object holding every answer, for the C++ test to check.
//
//   node mcp_client.mjs <source dir> <server program> <warehouse> <scenario>
//
// Scenarios: "full" runs every method and wired tool; "reread" only queries the
// rows a previous "full" run wrote.
import { createRequire } from 'node:module';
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
  args: ['--warehouse', warehouse],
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
    out.hybrid = await tool('hybrid_search', { table: 'docs', query_text: 'alpha' });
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
  out.reread = await tool('execute_sql', { query: 'SELECT id, content FROM scratch.docs ORDER BY id' });
} catch (e) {
  out.failure = String(e.stack ?? e);
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out));
