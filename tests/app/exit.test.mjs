// Work still running when the launcher is asked to end: an agent call that
// ends soon is waited for and answered; one that would run on for long is
// not waited for past the exit bound, and the launcher ends without it.
// Both run on the test host, whose probe tools work in timed steps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD, spawnAgentLauncher, waitFor, removeDir } from './lib.mjs';

const HOST = join(BUILD, 'gearloft-agent-test-host');
const NOTE = 'work was still running';

const cases = [
  // About 2 s of work, well inside the bound: answered, then a plain exit.
  { what: 'a call that ends soon is answered before the launcher ends', steps: 20, answered: true },
  // About 10 minutes of work: the launcher ends at its bound, the call unanswered.
  { what: 'a call that runs on does not keep the launcher', steps: 6000, answered: false },
];

for (const c of cases) {
  test(c.what, async () => {
    const run = spawnAgentLauncher(HOST, 'gearloft-exit-');
    const { launcher, data, discovery, ended } = run;
    try {
      await waitFor('the discovery file', () => existsSync(discovery), 60000);
      const d = JSON.parse(readFileSync(discovery, 'utf8'));
      const headers = { Authorization: `Bearer ${d.token}` };
      const answer = fetch(`http://127.0.0.1:${d.port}/call`, {
        method: 'POST',
        headers: { ...headers, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: 'at-exit', tool: 'agent.status', args: { steps: c.steps, stepMs: 100 } }),
      }).then(
        async (res) => ({ status: res.status, body: await res.json() }),
        (error) => ({ error }),
      );
      await waitFor('the call to run', async () => {
        const res = await fetch(`http://127.0.0.1:${d.port}/health`, { headers });
        return (await res.json()).busy;
      });
      launcher.kill('SIGTERM');
      // Far past the exit bound, far short of the long call's end.
      let guard;
      const { code, sig } = await Promise.race([
        ended,
        new Promise((_, reject) => {
          guard = setTimeout(() => reject(new Error('still running after SIGTERM')), 60000);
        }),
      ]).finally(() => clearTimeout(guard));
      assert.deepEqual({ code, sig }, { code: 0, sig: null }, run.stderr);
      assert.equal(existsSync(discovery), false);
      const got = await answer;
      if (c.answered) {
        assert.equal(got.status, 200, JSON.stringify(got));
        assert.equal(got.body.ok, true, JSON.stringify(got.body));
        assert.equal(got.body.structured.args.steps, c.steps);
        assert.ok(!run.stderr.includes(NOTE), run.stderr);
      } else {
        assert.ok(got.error, JSON.stringify(got));
        assert.ok(run.stderr.includes(NOTE), run.stderr);
      }
    } finally {
      launcher.kill('SIGKILL');
      removeDir(data);
    }
  });
}
