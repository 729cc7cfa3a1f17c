// Reads a table through its Iceberg metadata with icebird, an independent Iceberg
// reader, and prints the sorted values of one integer column as JSON.
//
//   node read_iceberg.mjs <table location (file://...)> <column>
//
// The table lies on the local disk: file:// URLs are served from it; any other
// request is refused.
import { icebergRead } from 'icebird';
import { installLocalFetch } from '../support/local_fetch.mjs';

const [tableUrl, column] = process.argv.slice(2);
installLocalFetch();
const rows = await icebergRead({ tableUrl });
const values = rows.map(r => Number(r[column])).sort((a, b) => a - b);
console.log(JSON.stringify(values));
