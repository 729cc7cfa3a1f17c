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
// An answer is the result, or {"protocolError": {"code": n, "message": text}}.
import { createRequire } from 'node:module';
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
const out = { answers: [] };
const anything = z.object({}).passthrough();

async function answer(step) {
  try {
    if (step.tool !== undefined) return await client.callTool({ name: step.tool, arguments: step.arguments });
    if (step.ping) return await client.ping();
    if (step.peakRss) {
      const status = fs.readFileSync(`/proc/${transport.pid}/status`, 'utf8');
      return { peakKb: Number(/VmHWM:\s+(\d+)/.exec(status)[1]) };
    }
    return await client.request({ method: step.method, params: step.params }, anything);
  } catch (e) {
    return { protocolError: { code: e.code ?? null, message: String(e.message ?? e) } };
  }
}

try {
  const connecting = client.connect(transport);
  if (plan.stderrFile) transport.stderr.on('data', (d) => { stderrText += d.toString(); });
  await connecting;
  for (const step of plan.steps ?? []) out.answers.push(await answer(step));
} catch (e) {
  out.failure = String(e.stack ?? e);
} finally {
  await client.close().catch(() => {});
  if (plan.stderrFile) fs.writeFileSync(plan.stderrFile, stderrText);
}
process.stdout.write(JSON.stringify(out));
