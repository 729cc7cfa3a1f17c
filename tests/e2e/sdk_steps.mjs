// Runs a list of steps against one server process through the official MCP SDK
// client over stdio, and prints one JSON object: the answer of each step in order.
//
//   node sdk_steps.mjs <source dir> <plan.json>
//
// The plan: {"command": program, "args": [...], "cwd": dir (optional), "env": {...}
// (added to the environment), "steps": [...]}. A step is one of
//   {"tool": name, "arguments": {...}}          tools/call through client.callTool
//   {"method": name, "params": {...}}           any request through client.request
//   {"ping": true}                              client.ping()
//   {"peakRss": true}                           {"peakKb": n}: the server's largest resident set so far (VmHWM)
//   {"wait": ms}                                a pause (answers null)
//   {"damage": path}                            40 bytes in the middle of the file overwritten
//                                               with '"' (no JSON stays whole), while the server
//                                               runs (answers null)
//   {"copy": [from, to]}                        a file copied over another (answers null)
//   {"remove": path}                            a file removed (answers null)
//   {"server": plan}                            another server run to its end with its own plan
//                                               while this one runs; answers what it printed
//   {"concurrently": [steps], "delays": [ms]}   the steps at once, each started after
//                                               its delay; answers {"answers": [...],
//                                               "order": step indices as they finished}
// A tool or method step may add "progress": true (the request carries a
// progressToken; its answer gets "progress": the notifications' {progress, total} in
// order, and "progressBeforeAnswer": how many came before it), "timeout" (ms) and
// "resetTimeoutOnProgress". The output's "strayProgress" counts progress
// notifications for no request in flight (after an answer, or never asked for).
// An answer is the result, or {"protocolError": {"code": n, "message": text}}.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [sourceDir, planPath] = process.argv.slice(2);
const require = createRequire(path.join(sourceDir, 'tests/interop/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { z } = require('zod');

const plan = JSON.parse(fs.readFileSync(planPath, 'utf8'));
const env = { ...process.env, NO_COLOR: '1', ...(plan.env ?? {}) };
for (const name of ['ROZU_EMBEDDING_URL', 'ROZU_WAREHOUSE', 'ROZU_MCP_CONFIG']) {
  if (!(plan.env && name in plan.env)) delete env[name];
}
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args ?? [],
  cwd: plan.cwd,
  env,
  stderr: plan.stderrFile ? 'pipe' : 'ignore',
});
let stderrText = '';
const client = new Client({ name: 'zirodovodora-steps', version: '1.0.0' });
const out = { answers: [], strayProgress: 0 };
const anything = z.object({}).passthrough();
client.onerror = (e) => {
  if (String(e?.message ?? e).includes('progress notification')) out.strayProgress += 1;
};

async function answer(step) {
  if (step.wait !== undefined) {
    await new Promise((resolve) => setTimeout(resolve, step.wait));
    return null;
  }
  if (step.damage !== undefined) {
    const fd = fs.openSync(step.damage, 'r+');
    const size = fs.fstatSync(fd).size;
    fs.writeSync(fd, Buffer.alloc(Math.min(40, size), '"'), 0, Math.min(40, size), Math.max(0, Math.floor(size / 2) - 20));
    fs.closeSync(fd);
    return null;
  }
  if (step.copy !== undefined) {
    fs.copyFileSync(step.copy[0], step.copy[1]);
    return null;
  }
  if (step.remove !== undefined) {
    fs.rmSync(step.remove, { force: true });
    return null;
  }
  if (step.server !== undefined) {
    const inner = `${planPath}.${out.answers.length}.json`;
    fs.writeFileSync(inner, JSON.stringify(step.server));
    const printed = execFileSync(process.execPath, [process.argv[1], sourceDir, inner], { encoding: 'utf8' });
    return JSON.parse(printed);
  }
  if (step.concurrently !== undefined) {
    const order = [];
    const answers = await Promise.all(step.concurrently.map(async (inner, i) => {
      await new Promise((resolve) => setTimeout(resolve, step.delays?.[i] ?? 0));
      const a = await answer(inner);
      order.push(i);
      return a;
    }));
    return { answers, order };
  }
  const progress = [];
  const options = {};
  if (step.progress) options.onprogress = (p) => progress.push({ progress: p.progress, total: p.total ?? null });
  if (step.timeout !== undefined) options.timeout = step.timeout;
  if (step.resetTimeoutOnProgress) options.resetTimeoutOnProgress = true;
  let result;
  try {
    if (step.tool !== undefined) {
      result = await client.callTool({ name: step.tool, arguments: step.arguments }, undefined, options);
    } else if (step.ping) {
      result = await client.ping();
    } else if (step.peakRss) {
      const status = fs.readFileSync(`/proc/${transport.pid}/status`, 'utf8');
      result = { peakKb: Number(/VmHWM:\s+(\d+)/.exec(status)[1]) };
    } else {
      result = await client.request({ method: step.method, params: step.params }, anything, options);
    }
  } catch (e) {
    result = { protocolError: { code: e.code ?? null, message: String(e.message ?? e) } };
  }
  if (step.progress) {
    result.progressBeforeAnswer = progress.length;
    result.progress = progress;
  }
  return result;
}

try {
  const connecting = client.connect(transport);
  if (plan.stderrFile) transport.stderr.on('data', (d) => { stderrText += d.toString(); });
  await connecting;
  for (const step of plan.steps ?? []) out.answers.push(await answer(step));
} catch (e) {
  out.failure = String(e.stack ?? e);
} finally {
  // A plan may end the server as a crash does, before it commits what it buffered.
  if (plan.killAtEnd && transport.pid) {
    try { process.kill(transport.pid, 'SIGKILL'); } catch {}
  }
  await client.close().catch(() => {});
  if (plan.stderrFile) fs.writeFileSync(plan.stderrFile, stderrText);
}
process.stdout.write(JSON.stringify(out));
