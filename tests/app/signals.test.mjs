// The system asks the launcher to end (kill, Ctrl-C in a terminal, a session
// that goes away): it ends as closing its window does, and its agent
// server's discovery file goes with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, deadline, spawnAgentLauncher, tempDir, waitFor, removeDir } from './lib.mjs';

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} ends the launcher cleanly and removes its discovery file`, async () => {
    const run = spawnAgentLauncher(BIN, 'gearloft-signal-');
    const { launcher, data, discovery, ended } = run;
    try {
      await waitFor('the discovery file', () => existsSync(discovery), 60000);
      assert.equal(JSON.parse(readFileSync(discovery, 'utf8')).pid, launcher.pid);
      launcher.kill(signal);
      const { code, sig } = await deadline(ended, 20000, () => {
        throw new Error(`still running after ${signal}`);
      });
      assert.deepEqual({ code, sig }, { code: 0, sig: null }, run.stderr);
      assert.equal(existsSync(discovery), false);
    } finally {
      launcher.kill('SIGKILL');
      removeDir(data);
    }
  });
}

// Two launchers on two data folders that share one agent folder (one data
// folder has only ever one launcher): the second announces itself over the
// first; when it ends, the first announces itself again and stays reachable.
test('a second launcher that ends leaves the first discoverable', async () => {
  const root = tempDir('gearloft-two-');
  const agentDir = join(root, 'agent');
  const discovery = join(agentDir, 'gearloft.json');
  const start = (data) => {
    const env = { ...process.env, GEARLOFT_DATA_DIR: join(root, data), GEARLOFT_AGENT: '1', GEARLOFT_AGENT_DIR: agentDir };
    const child = spawn(BIN, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
    child.ended = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
    return child;
  };
  const record = () => {
    try {
      return JSON.parse(readFileSync(discovery, 'utf8'));
    } catch {
      return null;
    }
  };
  const first = start('one');
  let second = null;
  try {
    await waitFor('the first launcher announced', () => record()?.pid === first.pid, 60000);
    second = start('two');
    await waitFor('the second launcher announced', () => record()?.pid === second.pid, 60000);
    second.kill('SIGTERM');
    assert.deepEqual(await second.ended, { code: 0, sig: null });
    await waitFor('the first launcher announced again', () => record()?.pid === first.pid, 15000);
    const { port, token } = record();
    const health = await fetch(`http://127.0.0.1:${port}/health`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(health.status, 200);
    assert.equal((await health.json()).pid, first.pid);
    first.kill('SIGTERM');
    assert.deepEqual(await first.ended, { code: 0, sig: null });
    assert.equal(existsSync(discovery), false);
  } finally {
    first.kill('SIGKILL');
    second?.kill('SIGKILL');
    removeDir(root);
  }
});
