// Driven by bench/bridge-latency.sh: node bench/bridge-latency.mjs <build> <calls>
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const [build, callsText] = process.argv.slice(2);
const calls = Number(callsText ?? 50);
const agent = mkdtempSync(join(tmpdir(), 'gearloft-bench-'));
const server = spawn(join(build, 'gearloft-agent-bench-server'), [agent], { stdio: ['pipe', 'ignore', 'inherit'] });
const cleanup = () => { server.stdin.end(); rmSync(agent, { recursive: true, force: true }); };
const discovery = join(agent, 'gearloft.json');
for (let i = 0; i < 100 && !existsSync(discovery); i++) await new Promise((r) => setTimeout(r, 50));
const { port, token } = JSON.parse(readFileSync(discovery, 'utf8'));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

function direct(n) {
  const body = JSON.stringify({ id: `bench-${n}`, tool: 'catalog.list', args: {} });
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/call', method: 'POST', agent: false,
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json',
                 'content-length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(body);
  });
}

const bridge = spawn(join(build, 'gearloft-mcp'), ['--tool', 'gearloft'], {
  env: { ...process.env, GEARLOFT_AGENT_DIR: agent }, stdio: ['pipe', 'pipe', 'inherit'] });
const waiting = new Map();
createInterface({ input: bridge.stdout }).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id !== undefined && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
});
let next = 0;
const rpc = (method, params) => new Promise((resolve) => {
  const id = ++next;
  waiting.set(id, resolve);
  bridge.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
});
await rpc('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
await rpc('tools/list', {});

const figures = { direct: [], bridge: [], 'bridge + progress token': [] };
for (let i = 0; i < calls; i++) {
  // Alternating, so drift in the machine's load touches all three alike.
  let t0 = process.hrtime.bigint();
  await direct(i);
  figures.direct.push(ms(t0));
  t0 = process.hrtime.bigint();
  await rpc('tools/call', { name: 'catalog_list', arguments: {} });
  figures.bridge.push(ms(t0));
  t0 = process.hrtime.bigint();
  await rpc('tools/call', { name: 'catalog_list', arguments: {}, _meta: { progressToken: `p${i}` } });
  figures['bridge + progress token'].push(ms(t0));
}
bridge.stdin.end();
cleanup();
const base = median(figures.direct);
console.log(`catalog.list, ${calls} calls each, medians in ms (min..max):`);
for (const [name, xs] of Object.entries(figures)) {
  const d = median(xs) - base;
  const extra = name === 'direct' ? '' : `  (${d >= 0 ? '+' : ''}${d.toFixed(2)} ms against direct)`;
  console.log(`  ${name.padEnd(24)} ${median(xs).toFixed(2)}  (${Math.min(...xs).toFixed(2)}..${Math.max(...xs).toFixed(2)})${extra}`);
}
