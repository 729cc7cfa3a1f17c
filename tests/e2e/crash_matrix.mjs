// Kills the server with SIGKILL inside large write calls, one write tool per round in
// turn (ingest_records, ingest_file, INSERT, UPDATE, DELETE, MERGE), restarts it on
// the same warehouse and checks that each call is all there or not there at all:
// every row a call writes carries the call's group number, and after a restart a
// group holds all its rows or none, an update shows its new value on all its rows or
// on none, a delete removed all of its group or nothing. Acknowledged calls must be
// whole. Every round first has a small write acknowledged, so no round passes on
// nothing.
//
//   node crash_matrix.mjs <source dir> <server program> <warehouse> <rounds> <seed | clock>
//
// Prints the figures on stderr and one JSON summary on stdout; exits 1 on any mismatch.
import fs from 'node:fs';
import path from 'node:path';
import { call as callTool, rand, randInt, rounds, seedText, startServer, warehouse } from './crash_common.mjs';

const files = path.join(path.dirname(warehouse), 'files');
fs.mkdirSync(files, { recursive: true });

let live = null;
const start = () => startServer('zirodovodora-crash-matrix', (transport) => { live = transport; });
function kill(transport) {
  const pid = transport.pid;
  if (pid) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
}

const call = (client, name, args, timeout = 300000) => callTool(client, name, args, timeout);
async function sql(client, query) {
  const r = await call(client, 'execute_sql', { query });
  if (r.state !== 'ok') throw new Error(`${query}: ${r.text}`);
  if (r.text === 'Success (no rows returned).') return [];
  return r.text.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
}

// Model: group -> { rows, value, state } where state is 'present', 'absent' or, for a
// call in flight at a kill, 'maybe'. An update in flight keeps both values.
const groups = new Map();
let nextGroup = 1;
let nextId = 1;
const figures = { rounds: 0, acknowledged: 0, inFlight: 0, whole: 0, none: 0, partial: 0, errors: 0, byTool: {} };
const problems = [];

async function check(client, round) {
  const rows = await sql(client, 'SELECT grp, count(*) AS n, min(v) AS lo, max(v) AS hi FROM scratch.m GROUP BY grp');
  const seen = new Map(rows.map((r) => [r.grp, r]));
  for (const [g] of seen) {
    if (!groups.has(g)) problems.push(`round ${round}: group ${g} was never written`);
  }
  // Calls in flight at the kill: every group of one call settles the same way.
  const settled = new Map();
  for (const [g, m] of groups) {
    const s = seen.get(g);
    const n = s ? s.n : 0;
    if (s && s.lo !== s.hi) problems.push(`round ${round}: group ${g} holds values ${s.lo} and ${s.hi}`);
    if (m.state === 'absent') {
      if (n !== 0) problems.push(`round ${round}: deleted group ${g} has ${n} rows`);
      continue;
    }
    if (m.state === 'present' && m.values.length === 1) {
      if (n !== m.rows) problems.push(`round ${round}: group ${g} has ${n} of ${m.rows} rows`);
      else if (s.lo !== m.values[0]) problems.push(`round ${round}: group ${g} holds ${s.lo}, not ${m.values[0]}`);
      continue;
    }
    // In flight: an insert or delete (rows all or none), or an update (one of two values).
    let outcome;
    if (n !== 0 && n !== m.rows) {
      problems.push(`round ${round}: group ${g} of a call cut by the kill has ${n} of ${m.rows} rows`);
      figures.partial++;
      outcome = 'partial';
      Object.assign(m, { rows: n, state: 'present', values: [s.lo] });  // reported once
    } else if (m.state === 'maybe') {
      // For a delete (or the group a merge empties) no rows means it happened.
      outcome = (n === 0) === !m.removing ? 'none' : 'whole';
      m.state = n === 0 ? 'absent' : 'present';
      if (n !== 0 && s.lo !== m.values[0]) problems.push(`round ${round}: group ${g} holds ${s.lo}, not ${m.values[0]}`);
    } else if (!s) {
      problems.push(`round ${round}: group ${g} under an update cut by the kill lost its ${m.rows} rows`);
      continue;
    } else {
      // An update in flight on a present group: which of its values did it keep?
      const i = m.values.indexOf(s.lo);
      if (i < 0) problems.push(`round ${round}: group ${g} holds ${s.lo}, neither of ${m.values.join(', ')}`);
      outcome = i === m.values.length - 1 ? 'whole' : 'none';
      m.values = [s.lo];
    }
    const before = settled.get(m.call);
    if (before && before !== outcome) {
      problems.push(`round ${round}: call ${m.call} was cut in two (${before} and ${outcome})`);
      figures.partial++;
    }
    settled.set(m.call, outcome);
  }
  for (const [, outcome] of settled) {
    if (outcome === 'whole') figures.whole++;
    if (outcome === 'none') figures.none++;
  }
  for (const [, m] of groups) { delete m.call; delete m.removing; }
}

function presentGroups() {
  return [...groups].filter(([, m]) => m.state === 'present' && m.values.length === 1).map(([g]) => g);
}

// The large calls, one per tool. Each returns what the model expects once it is
// acknowledged, and how it stands while in flight.
const tools = {
  async ingest_records(client, callId, small = false) {
    const g = nextGroup++;
    const n = small ? 1 + randInt(20) : 20000 + randInt(40000);
    const records = Array.from({ length: n }, () => ({ id: nextId++, grp: g, v: `r${g}` }));
    groups.set(g, { rows: n, values: [`r${g}`], state: 'maybe', call: callId });
    return [call(client, 'ingest_records', { table_name: 'scratch.m', records }), () => { groups.get(g).state = 'present'; }];
  },
  async ingest_file(client, callId) {
    const g = nextGroup++;
    const n = 20000 + randInt(40000);
    const file = path.join(files, `g${g}.csv`);
    let text = 'id,grp,v\n';
    for (let i = 0; i < n; i++) text += `${nextId++},${g},f${g}\n`;
    fs.writeFileSync(file, text);
    groups.set(g, { rows: n, values: [`f${g}`], state: 'maybe', call: callId });
    return [call(client, 'ingest_file', { file_path: file, table_name: 'scratch.m' }), () => { groups.get(g).state = 'present'; }];
  },
  async insert(client, callId) {
    const g = nextGroup++;
    const n = 50000 + randInt(100000);
    const base = nextId;
    nextId += n;
    groups.set(g, { rows: n, values: [`s${g}`], state: 'maybe', call: callId });
    const query = `INSERT INTO scratch.m (id, grp, v) SELECT generate_series + ${base} AS id, ${g} AS grp, 's${g}' AS v ` +
      `FROM generate_series(0, ${n - 1})`;
    return [call(client, 'execute_sql', { query }), () => { groups.get(g).state = 'present'; }];
  },
  async update(client, callId) {
    const targets = presentGroups().sort(() => rand() - 0.5).slice(0, 1 + randInt(3));
    if (targets.length === 0) return null;
    const value = `u${callId}`;
    for (const g of targets) {
      const m = groups.get(g);
      m.values = [m.values[0], value];
      m.call = callId;
    }
    const query = `UPDATE scratch.m SET v = '${value}' WHERE grp IN (${targets.join(', ')})`;
    return [call(client, 'execute_sql', { query }), () => { for (const g of targets) groups.get(g).values = [value]; }];
  },
  async delete(client, callId) {
    const targets = presentGroups().sort(() => rand() - 0.5).slice(0, 1 + randInt(2));
    if (targets.length === 0) return null;
    for (const g of targets) Object.assign(groups.get(g), { state: 'maybe', call: callId, removing: true });
    const query = `DELETE FROM scratch.m WHERE grp IN (${targets.join(', ')})`;
    return [call(client, 'execute_sql', { query }), () => { for (const g of targets) groups.get(g).state = 'absent'; }];
  },
  async merge(client, callId) {
    // Moves the rows of one group into a new group, and adds as many new rows, and
    // deletes the rows of another group when there is one: the old group empties, the
    // new one fills and the deleted one empties in one commit.
    const [from, gone] = presentGroups().sort(() => rand() - 0.5);
    if (from === undefined) return null;
    const g = nextGroup++;
    const old = groups.get(from);
    const added = 1000 + randInt(5000);
    const base = nextId;
    nextId += added;
    groups.set(g, { rows: old.rows + added, values: [`m${g}`], state: 'maybe', call: callId });
    // The old group empties exactly when the new one fills, and the deleted one with them.
    Object.assign(old, { state: 'maybe', call: callId, removing: true });
    if (gone !== undefined) Object.assign(groups.get(gone), { state: 'maybe', call: callId, removing: true });
    const deleted = gone === undefined ? '' : `UNION ALL SELECT id, -1 AS grp, '' AS v FROM scratch.m WHERE grp = ${gone} `;
    const query = `MERGE INTO scratch.m t USING (SELECT id, ${g} AS grp, 'm${g}' AS v FROM scratch.m WHERE grp = ${from} ` +
      `UNION ALL SELECT generate_series + ${base} AS id, ${g} AS grp, 'm${g}' AS v FROM generate_series(0, ${added - 1}) ` +
      `${deleted}) s ON t.id = s.id WHEN MATCHED AND s.grp = -1 THEN DELETE ` +
      `WHEN MATCHED THEN UPDATE SET grp = s.grp, v = s.v ` +
      `WHEN NOT MATCHED THEN INSERT (id, grp, v) VALUES (s.id, s.grp, s.v)`;
    return [call(client, 'execute_sql', { query }), () => {
      groups.get(g).state = 'present';
      old.state = 'absent';
      if (gone !== undefined) groups.get(gone).state = 'absent';
    }];
  },
};
const order = ['ingest_records', 'insert', 'update', 'delete', 'merge', 'ingest_file'];

let exitCode = 0;
try {
  {
    const { client } = await start();
    await sql(client, 'CREATE TABLE scratch.m (id BIGINT NOT NULL, grp BIGINT NOT NULL, v VARCHAR, path VARCHAR)');
    await client.close();
  }
  for (let round = 1; round <= rounds; round++) {
    const { client, transport } = await start();
    await check(client, round);
    // A small call acknowledged before the kill is armed: every round counts.
    const small = await tools.ingest_records(client, `a${round}`, true);
    const [promise, onOk] = small;
    const first = await promise;
    if (first.state !== 'ok') throw new Error(`the acknowledged write of round ${round} failed: ${first.text}`);
    onOk();
    figures.acknowledged++;
    for (const [, m] of groups) { delete m.call; delete m.removing; }

    const kind = order[(round - 1) % order.length];
    const made = await tools[kind](client, `c${round}`);
    if (made) {
      const [pending, done] = made;
      const delay = 5 + randInt(kind === 'ingest_records' || kind === 'ingest_file' ? 1500 : 800);
      const timer = setTimeout(() => kill(transport), delay);
      const out = await pending;
      clearTimeout(timer);
      figures.byTool[kind] = figures.byTool[kind] ?? { acknowledged: 0, inFlight: 0 };
      if (out.state === 'ok') {
        done();
        figures.acknowledged++;
        figures.byTool[kind].acknowledged++;
        for (const [, m] of groups) { delete m.call; delete m.removing; }
      } else if (out.state === 'lost') {
        figures.inFlight++;
        figures.byTool[kind].inFlight++;
      } else {
        figures.errors++;
        problems.push(`round ${round}: ${kind} was answered with an error: ${out.text}`);
      }
    }
    kill(transport);
    await client.close().catch(() => {});
    figures.rounds++;
  }
  const { client } = await start();
  await check(client, rounds + 1);
  await client.close();
} catch (e) {
  problems.push(String(e.stack ?? e));
  if (live) kill(live);
}
process.stderr.write(`crash matrix (seed ${seedText}): ${JSON.stringify(figures)}\n`);
for (const p of problems.slice(0, 20)) process.stderr.write(`  ${p}\n`);
if (problems.length > 0) exitCode = 1;
process.stdout.write(JSON.stringify({ ...figures, problems: problems.slice(0, 20) }));
process.exitCode = exitCode;
