// Drives the built server with the official MCP SDK client through calls that would
// run for minutes, and prints one JSON object holding every answer (with its time in
// ms) for the C++ test to check.
//
//   node call_bounds.mjs <source dir> <server program> <warehouse> <scenario>
//
// Scenarios: "graph-limit" runs graph aggregates and a graph table function that
// would run for hours under the call time limit; "graph-cancel" cancels one (the
// time limit off); "scan" stops a long scan of the table "scan-setup" wrote;
// "planning" sends FROM clauses of many subqueries; "wide" reads and writes wide
// tables: a CSV file, an INSERT and a spreadsheet of many columns. Each call is
// followed by a request that shows the server still answers.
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

const files = path.dirname(warehouse);
const transport = new StdioClientTransport({
  command: serverPath,
  args: ['--warehouse', warehouse, '--file-root', files],
  env,
  stderr: 'ignore',
});
const client = new Client({ name: 'zirodovodora-bounds', version: '1.0.0' });
const out = {};

// A call and its time; a request the server does not answer within `timeout` ms (or
// that the client cancels) is recorded as rejected.
async function call(name, args, { timeout = 30000, signal } = {}) {
  const start = Date.now();
  let result;
  try {
    result = await client.callTool({ name, arguments: args }, undefined, { timeout, signal });
  } catch (e) {
    result = { rejected: String(e.message ?? e) };
  }
  return { result, ms: Date.now() - start };
}
const sql = (query, options) => call('execute_sql', { query }, options);
const alive = () => sql('SELECT 41 + 1 AS answer');

try {
  await client.connect(transport);
  if (scenario === 'graph-limit') {
    // Rounds or searches that would run for hours; the call time limit stops each.
    const cases = {
      pagerank: 'SELECT length(CAST(graph_pagerank(g.generate_series % 1000, (g.generate_series * 7) % 1000, 0.85, ' +
        '4000000000) AS VARCHAR)) AS n FROM generate_series(1, 3000) g',
      betweenness: 'SELECT length(CAST(graph_betweenness_centrality(g.generate_series, (g.generate_series * 7) % ' +
        '200000) AS VARCHAR)) AS n FROM generate_series(1, 200000) g',
      closeness: 'SELECT length(CAST(graph_closeness_centrality(g.generate_series, g.generate_series + 1) AS VARCHAR)) ' +
        'AS n FROM generate_series(1, 200000) g',
    };
    out.cases = {};
    for (const [name, query] of Object.entries(cases)) {
      out.cases[name] = { result: await sql(query), alive: await alive() };
    }
    // A graph table function over a stored edge table.
    out.setup = [];
    for (const query of ['CREATE TABLE scratch.e (src BIGINT, dst BIGINT)',
      "ALTER TABLE scratch.e SET TBLPROPERTIES ('table_type'='edge', 'src_col'='src', 'dst_col'='dst')",
      'INSERT INTO scratch.e SELECT generate_series, (generate_series * 7) % 3000 FROM generate_series(1, 3000)']) {
      out.setup.push(await sql(query));
    }
    out.tableFunction = await sql("SELECT count(*) AS n FROM graph_pagerank('scratch.e', 0.85, 4000000000)");
    out.tableFunctionAlive = await alive();
  }
  if (scenario === 'graph-cancel') {
    // The client gives up after half a second; the next request is answered.
    const abort = new AbortController();
    setTimeout(() => abort.abort('enough'), 500);
    out.cancelled = await sql(
      'SELECT length(CAST(graph_betweenness_centrality(g.generate_series, (g.generate_series * 7) % 200000) AS ' +
        'VARCHAR)) AS n FROM generate_series(1, 200000) g', { signal: abort.signal, timeout: 600000 });
    out.next = await alive();
  }
  if (scenario === 'scan-setup') {
    out.setup = await sql("CREATE TABLE scratch.t AS SELECT generate_series AS x, 'row ' || CAST(generate_series AS " +
      'VARCHAR) AS s FROM generate_series(1, 2000000)');
  }
  if (scenario === 'scan') {
    // The table "scan-setup" wrote (one data file), scanned by a query that would take
    // minutes: stopped by the time limit (1 s, set by the test), then by the client's
    // cancel, which comes before the limit.
    const slow = 'SELECT sum(length(repeat(s, 3000))) AS n FROM scratch.t';
    out.limited = await sql(slow);
    out.limitedAlive = await alive();
    const abort = new AbortController();
    setTimeout(() => abort.abort('enough'), 300);
    out.cancelled = await sql(slow, { signal: abort.signal });
    out.cancelledNext = await alive();
  }
  if (scenario === 'planning') {
    const from = (n) => 'SELECT 1 AS x FROM ' + Array.from({ length: n }, (_, i) => `(SELECT 1) t${i}`).join(', ');
    out.within = await sql(from(1000));
    out.withinAlive = await alive();
    out.past = await sql(from(5000));
    out.pastAlive = await alive();
  }
  if (scenario === 'wide') {
    // What is read is checked, not how long it takes: an instrumented build reads a
    // sheet of 16,384 columns for over a minute.
    const wide = { timeout: 600000 };
    const names = (n) => Array.from({ length: n }, (_, i) => `c${i}`);
    const csv = (n) => {
      const file = path.join(files, `wide${n}.csv`);
      fs.writeFileSync(file, names(n).join(',') + '\n' + names(n).map((_, i) => String(i)).join(',') + '\n');
      return file;
    };
    out.csvWide = await call('ingest_file', { file_path: csv(100000), table_name: 'w100k' });
    out.csvWideAlive = await alive();
    out.csv = await call('ingest_file', { file_path: csv(12000), table_name: 'w12k' }, wide);
    out.csvRead = await sql('SELECT c0, c11999 FROM scratch.w12k', wide);
    out.create = await sql('CREATE TABLE scratch.wi (' + names(12000).map((c) => `${c} BIGINT`).join(', ') + ')', wide);
    out.insert = await sql('INSERT INTO scratch.wi VALUES (' + names(12000).map((_, i) => String(i)).join(', ') + ')', wide);
    out.insertRead = await sql('SELECT c0, c11999 FROM scratch.wi', wide);
    out.insertWide = await sql('SELECT ' + names(100000).map((c, i) => `${i} AS ${c}`).join(', '));
    out.insertWideAlive = await alive();
    // A workbook of two cells, in the first and the last column a sheet may have.
    const XLSX = require('xlsx');
    const sheet = { A1: { t: 's', v: 'first' }, XFD1: { t: 's', v: 'last' }, A2: { t: 'n', v: 1 }, XFD2: { t: 'n', v: 2 },
      '!ref': 'A1:XFD2' };
    const book = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(book, sheet, 'S');
    const workbook = path.join(files, 'wide.xlsx');
    XLSX.writeFile(book, workbook);
    out.xlsx = await call('ingest_file', { file_path: workbook, table_name: 'wx' }, wide);
    out.xlsxRead = await sql('SELECT first, last FROM scratch.wx', wide);
  }
} catch (e) {
  out.failure = String(e.stack ?? e);
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out));
