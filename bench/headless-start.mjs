// Starts gearloft-headless ROUNDS times on a fresh data folder and times the
// first answer (launcher_state) from the moment of the start; after the last
// start, its memory once it has answered. Prints figures; asserts nothing.
//   node bench/headless-start.mjs <gearloft-headless> [rounds]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const [bin, roundsText = '20'] = process.argv.slice(2);
const rounds = Number(roundsText);
const times = [];
let memory = '';
for (let i = 0; i < rounds; i++) {
  const data = mkdtempSync(join(tmpdir(), 'gearloft-bench-'));
  const started = process.hrtime.bigint();
  const child = spawn(bin, [], {
    env: { ...process.env, GEARLOFT_DATA_DIR: data, GEARLOFT_AGENT_DIR: join(data, 'agent') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  child.stdin.write('{"id":1,"cmd":"launcher_state"}\n');
  await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
  if (i === rounds - 1) {
    const rollup = readFileSync(`/proc/${child.pid}/smaps_rollup`, 'utf8');
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)[1]);
    memory = `rss ${(kb('Rss') / 1024).toFixed(1)} MiB, pss ${(kb('Pss') / 1024).toFixed(1)} MiB`;
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  rmSync(data, { recursive: true, force: true });
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
console.log(`gearloft-headless, start to first answer over ${rounds} starts: median ${at(0.5)} ms, min ${at(0)} ms, max ${at(1)} ms`);
console.log(`gearloft-headless after its first answer: ${memory}`);
