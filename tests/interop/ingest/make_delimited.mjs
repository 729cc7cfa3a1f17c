// Writes delimited text with an independent writer (DuckDB's COPY): a semicolon-
// separated file with decimal commas, as spreadsheet programs of many locales write
// it, and a file holding only its header row.
// Usage: node make_delimited.mjs <interop dir> <semicolon-file> <header-only-file>
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [interop, semicolon, headerOnly] = process.argv.slice(2);
const require = createRequire(join(resolve(interop), "package.json"));
const { DuckDBInstance } = await import(pathToFileURL(require.resolve("@duckdb/node-api")).href);
const con = await (await DuckDBInstance.create(":memory:")).connect();
// DuckDB writes decimal commas only when reading, so the prices are put as their
// local text; the quoting and the delimiter are the writer's own.
await con.run(`COPY (SELECT produkt, replace(preis::VARCHAR, '.', ',') AS preis, menge
                 FROM (VALUES ('Heizöl', 1.05::DOUBLE, 1200), ('Diesel', 1.789::DOUBLE, 3),
                              ('Strom, grün', 0.3::DOUBLE, 14), ('Gas; flüssig', 12.0::DOUBLE, 1)) t(produkt, preis, menge))
               TO '${semicolon}' (FORMAT csv, HEADER, DELIMITER ';')`);
await con.run(`COPY (SELECT 1 AS id, 'x' AS name, 2.5 AS score LIMIT 0) TO '${headerOnly}' (FORMAT csv, HEADER)`);
