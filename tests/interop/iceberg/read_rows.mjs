// Reads a table through its Iceberg metadata with icebird, an independent Iceberg
// reader, and prints its rows as JSON: an array of objects with the given columns
// (missing values as null), sorted by the first column.
//
//   node read_rows.mjs <table location (file://...)> <column>[,<column>...]
//
// The table lies on the local disk: file:// URLs are served from it; any other
// request is refused.
import { icebergRead } from 'icebird';
import { installLocalFetch } from '../support/local_fetch.mjs';

const [tableUrl, columnList] = process.argv.slice(2);
const columns = columnList.split(',');
installLocalFetch();
const rows = await icebergRead({ tableUrl });
const out = rows.map((r) => {
  const o = {};
  for (const c of columns) {
    const v = r[c];
    o[c] = v === undefined || v === null ? null : typeof v === 'bigint' ? Number(v) : v;
  }
  return o;
});
out.sort((a, b) => a[columns[0]] - b[columns[0]]);
console.log(JSON.stringify(out));
