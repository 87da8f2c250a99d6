import { describe, expect, it } from 'vitest';
import { deferred } from '../state/testing/fakeBridge';
import { coalesced } from './coalesce';

// A job whose runs the test ends one by one; each run answers its number.
function jobs() {
  const runs: ReturnType<typeof deferred<number>>[] = [];
  const request = coalesced(() => {
    const d = deferred<number>();
    runs.push(d);
    return d.promise;
  });
  const end = async (index: number, fail = false) => {
    if (fail) runs[index].reject('failed ' + index);
    else runs[index].resolve(index);
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { runs, request, end };
}

describe('coalesced', () => {
  it('runs at once when idle, and once more after a run that was asked again', async () => {
    const { runs, request, end } = jobs();
    const first = request();
    expect(runs).toHaveLength(1);
    // many requests while it runs: one run after it, shared by all
    const second = request();
    const third = request();
    expect(runs).toHaveLength(1);
    await end(0);
    expect(runs).toHaveLength(2);
    await expect(first).resolves.toBe(0);
    // a request while the trailing run runs waits for a run after that one
    const fourth = request();
    await end(1);
    await expect(second).resolves.toBe(1);
    await expect(third).resolves.toBe(1);
    expect(runs).toHaveLength(3);
    await end(2);
    await expect(fourth).resolves.toBe(2);
    // idle again: nothing runs until asked
    expect(runs).toHaveLength(3);
    request();
    expect(runs).toHaveLength(4);
  });

  it('goes on after a failed run, and hands each caller its own run\'s failure', async () => {
    const { runs, request, end } = jobs();
    const first = request();
    const second = request();
    await end(0, true);
    await expect(first).rejects.toBe('failed 0');
    expect(runs).toHaveLength(2);
    await end(1);
    await expect(second).resolves.toBe(1);
  });

  it('takes a job that throws at once as a failed run', async () => {
    let calls = 0;
    const request = coalesced<number>(() => {
      calls += 1;
      throw new Error('no bridge');
    });
    await expect(request()).rejects.toThrow('no bridge');
    await expect(request()).rejects.toThrow('no bridge');
    expect(calls).toBe(2);
  });
});
