// DuckDB as the oracle of delimited text: writes the test files with its CSV writer,
// and reads a file with read_csv over all its rows (sample_size = -1), answering the
// column types and the rows as JSON.
// Usage: node read_csv_oracle.mjs <interop dir> write <file>
//        node read_csv_oracle.mjs <interop dir> read <file>
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [interop, mode, file] = process.argv.slice(2);
const require = createRequire(join(resolve(interop), "package.json"));
const { DuckDBInstance } = await import(pathToFileURL(require.resolve("@duckdb/node-api")).href);
const con = await (await DuckDBInstance.create(":memory:")).connect();
await con.run("SET TimeZone = 'UTC'");
if (mode === "write") {
  // Text columns holding what reads as numbers, Booleans and special floats; a
  // double column with NaN; dates, timestamps with fractions, with a zone; integers
  // and floats in one column written as text; a quoted field with the delimiter, a
  // quote and a line end.
  await con.run(`COPY (SELECT * FROM (VALUES
      (1, 'nan', 'TRUE', '1e5', '007', 1.5::DOUBLE, DATE '2001-01-31', TIMESTAMP '2001-01-01 00:01:00',
       TIMESTAMPTZ '2001-01-01 00:01:00+02', '1', true, 'plain'),
      (2, 'Nan', 'False', '2', '8', 'nan'::DOUBLE, DATE '1999-12-31', TIMESTAMP '2001-01-01 00:01:00.25',
       TIMESTAMPTZ '2001-06-01 12:00:00.5+00', '2.5', false, 'a, "quoted"' || chr(10) || 'line'),
      (3, 'inf', 'maybe', 'x', '010', -2.0::DOUBLE, NULL, TIMESTAMP '1970-01-01 23:59:59.999999',
       NULL, '-3', NULL, ''),
      (-4, '-Infinity', NULL, NULL, '9', NULL, DATE '2024-02-29', NULL, TIMESTAMPTZ '2024-02-29 23:00:00-05',
       '1e3', true, 'Zürich'),
      (5, 'bread', 'true', '1E5', '0', 1e300::DOUBLE, DATE '0001-01-01', TIMESTAMP '2038-01-19 03:14:08',
       TIMESTAMPTZ '1999-12-31 23:59:59+00', '7', false, 'TRUE'))
      t(id, word, flagtext, sci, code, x, d, ts, tstz, mixed, b, note))
    TO '${file}' (FORMAT csv, HEADER)`);
} else {
  const types = await con.runAndReadAll(`DESCRIBE SELECT * FROM read_csv('${file}', sample_size = -1)`);
  const rows = await con.runAndReadAll(`SELECT * FROM read_csv('${file}', sample_size = -1)`);
  process.stdout.write(JSON.stringify({
    types: types.getRowObjectsJson().map((t) => [t.column_name, t.column_type]),
    rows: rows.getRowsJson(),
  }));
}
