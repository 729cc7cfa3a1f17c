// Reads the current snapshot of a table's Iceberg metadata with avsc: the metadata
// file named by the version hint, its manifest list, and every manifest. Prints one
// JSON object: the partition record's fields (name, type, field-id) of the first
// manifest, and for every data or delete entry its content, file format, partition
// values and its column bounds decoded by the Iceberg types of the table schema.
//
//   node manifests.mjs <table directory>
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import avro from 'avsc';

const [dir] = process.argv.slice(2);
const local = (uri) => (uri.startsWith('file://') ? fileURLToPath(uri) : uri);

function readAvro(file) {
  return new Promise((resolve, reject) => {
    const records = [];
    let schema = null;
    avro.createFileDecoder(file)
      .on('metadata', (type, codec, header) => {
        schema = JSON.parse(header.meta['avro.schema'].toString());
      })
      .on('data', (r) => records.push(r))
      .on('end', () => resolve({ schema, records }))
      .on('error', reject);
  });
}

function bound(type, buf) {
  switch (type) {
    case 'int': case 'date': return buf.readInt32LE(0);
    case 'long': return Number(buf.readBigInt64LE(0));
    case 'float': return buf.readFloatLE(0);
    case 'double': return buf.readDoubleLE(0);
    case 'boolean': return buf[0] !== 0;
    case 'string': return buf.toString('utf8');
    default: return buf.toString('hex');
  }
}

const hint = fs.readFileSync(path.join(dir, 'metadata', 'version-hint.text'), 'utf8').trim();
const metadata = JSON.parse(fs.readFileSync(path.join(dir, 'metadata', `v${hint}.metadata.json`), 'utf8'));
const snapshot = metadata.snapshots.find((s) => s['snapshot-id'] === metadata['current-snapshot-id']);
const schema = metadata.schemas.find((s) => s['schema-id'] === metadata['current-schema-id']);
const typeOf = Object.fromEntries(schema.fields.map((f) => [f.id, typeof f.type === 'string' ? f.type : 'nested']));
const nameOf = Object.fromEntries(schema.fields.map((f) => [f.id, f.name]));
const list = await readAvro(local(snapshot['manifest-list']));
const out = { partitionFields: null, entries: [], spec: metadata['partition-specs'] };
for (const m of list.records) {
  const { schema: ms, records } = await readAvro(local(m.manifest_path));
  if (out.partitionFields === null) {
    const df = ms.fields.find((f) => f.name === 'data_file').type;
    const part = df.fields.find((f) => f.name === 'partition').type;
    out.partitionFields = part.fields.map((f) => ({ name: f.name, type: f.type, id: f['field-id'] }));
  }
  for (const e of records) {
    if (e.status === 2) continue;
    const d = e.data_file;
    const bounds = {};
    for (const [key, list] of [['lower', d.lower_bounds], ['upper', d.upper_bounds]]) {
      for (const kv of list ?? []) {
        (bounds[nameOf[kv.key]] ??= {})[key] = bound(typeOf[kv.key], kv.value);
      }
    }
    const partition = {};
    for (const [k, v] of Object.entries(d.partition)) {
      partition[k] = v === null ? null : typeof v === 'object' ? Object.values(v)[0] : v;
    }
    out.entries.push({ content: d.content, format: d.file_format, partition, bounds, records: Number(d.record_count) });
  }
}
console.log(JSON.stringify(out));
