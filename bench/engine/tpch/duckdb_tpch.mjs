// DuckDB's side of the TPC-H benchmark: loads the Parquet files the bench wrote into
// in-memory tables, then runs the queries the bench sends, one JSON object a line on
// stdin ({"name": "Q1", "sql": "...", "repeats": 1}), each as it comes, so that the
// bench runs the two systems in turns under the same load. It prints, one per line
// and tab-separated:
//   table <name> <rows> <load ms> <column:type,...>
//   ready                                   once the tables are loaded
//   query <name> <best ms> <row count>      followed by its rows:
//   row <value> <value> ...                 (nulls as \N)
//   error <name> <message>
//   done <name>                             after each query
//
//   node duckdb_tpch.mjs <interop dir with node_modules> <input.json>
// input.json: {"dir": "...", "threads": 4, "tables": ["region", ...]}
import fs from 'node:fs';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [interop, inputPath] = process.argv.slice(2);
const require = createRequire(join(interop, 'package.json'));
const { DuckDBInstance } = await import(pathToFileURL(require.resolve('@duckdb/node-api')).href);
const input = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
const con = await (await DuckDBInstance.create(':memory:')).connect();
await con.run(`SET threads = ${Number(input.threads)}`);

const clean = (s) => s.replace(/[\t\n\r]/g, ' ');
const text = (v) => {
  if (v === null || v === undefined) return '\\N';
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : String(v);
  return clean(v.toString());
};

for (const t of input.tables) {
  const path = join(input.dir, `${t}_*.parquet`).replace(/'/g, "''");
  const t0 = performance.now();
  await con.run(`CREATE TABLE ${t} AS SELECT * FROM read_parquet('${path}')`);
  const ms = performance.now() - t0;
  const count = (await con.runAndReadAll(`SELECT count(*) FROM ${t}`)).getRows()[0][0];
  const types = (await con.runAndReadAll(`SELECT column_name, data_type FROM information_schema.columns
      WHERE table_name = '${t}' ORDER BY ordinal_position`)).getRows();
  console.log(['table', t, String(count), ms.toFixed(1), types.map((r) => `${r[0]}:${r[1]}`).join(',')].join('\t'));
}

console.log('ready');

for await (const line of readline.createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const q = JSON.parse(line);
  try {
    let best = Infinity;
    let reader;
    for (let r = 0; r < (q.repeats ?? 1); ++r) {
      const t0 = performance.now();
      reader = await con.runAndReadAll(q.sql);
      best = Math.min(best, performance.now() - t0);
    }
    const rows = reader.getRows();
    console.log(['query', q.name, best.toFixed(2), String(rows.length)].join('\t'));
    for (const row of rows) console.log(['row', ...row.map(text)].join('\t'));
  } catch (e) {
    console.log(['error', q.name, clean(String(e.message ?? e))].join('\t'));
  }
  console.log(['done', q.name].join('\t'));
}
