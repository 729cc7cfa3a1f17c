// DuckDB as the oracle of JSON Lines: reads a file with read_json over all its rows
// (newline-delimited, sample_size = -1), answering the column types and the rows as JSON.
// Usage: node read_json_oracle.mjs <interop dir> <file>
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [interop, file] = process.argv.slice(2);
const require = createRequire(join(resolve(interop), "package.json"));
const { DuckDBInstance } = await import(pathToFileURL(require.resolve("@duckdb/node-api")).href);
const con = await (await DuckDBInstance.create(":memory:")).connect();
await con.run("SET TimeZone = 'UTC'");
const from = `read_json('${file}', format = 'newline_delimited', sample_size = -1)`;
const types = await con.runAndReadAll(`DESCRIBE SELECT * FROM ${from}`);
const rows = await con.runAndReadAll(`SELECT * FROM ${from}`);
process.stdout.write(JSON.stringify({
  types: types.getRowObjectsJson().map((t) => [t.column_name, t.column_type]),
  rows: rows.getRowsJson(),
}));
