// Self-update of the real binary: a launcher whose build carries the
// development updater key finds a newer version on a local gearloft-channel
// at boot, installs it over its own executable and restarts into it.
//
// Needs a build configured with GEARLOFT_CHANNEL_URL on 127.0.0.1, a channel
// key, and GEARLOFT_UPDATER_PUBKEY = Base64 of <build>/dev-updater/updater.pub,
// whose secret key <build>/dev-updater/updater.key signs the new version here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, appendFileSync, existsSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, BUILD, startLauncher, tempDir, waitFor, isolatedBinary, processesOf, removeDir } from './lib.mjs';

function cacheValue(name) {
  try {
    const cache = readFileSync(join(BUILD, 'CMakeCache.txt'), 'utf8');
    const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache);
    return m ? m[1] : '';
  } catch {
    return '';
  }
}

const channelUrl = cacheValue('GEARLOFT_CHANNEL_URL');
const channelKey = cacheValue('GEARLOFT_CHANNEL_KEY');
const pubkey = cacheValue('GEARLOFT_UPDATER_PUBKEY');
const keyDir = join(BUILD ?? '', 'dev-updater');
const channelBin = join(BUILD ?? '', 'gearloft-channel');
const port = (/^http:\/\/127\.0\.0\.1:(\d+)$/.exec(channelUrl) ?? [])[1];
const why = !port
  ? 'the build has no loopback channel'
  : !pubkey || !existsSync(join(keyDir, 'updater.key')) || !existsSync(join(keyDir, 'updater.pub'))
    ? 'the build has no development updater key'
    : readFileSync(join(keyDir, 'updater.pub')).toString('base64') !== pubkey
      ? 'the development updater key is not the one built in'
      : !existsSync(channelBin)
        ? 'gearloft-channel is not built'
        : null;

// run.sh may already serve its demo channel on the build's port: publish
// into that folder then, else serve a folder of our own.
const demo = process.env.GEARLOFT_DEMO_CHANNEL === '1';
let work;
let served;
let dataDir;
let copy;
let channel;
let channelLog = '';
let app;
const started = [];

// Takes the published update off the channel.
function withdraw() {
  if (!served) return;
  for (const name of [join('updater', 'latest.json'), 'gearloft-99.0.0']) rmSync(join(served, name), { force: true });
}


before(async () => {
  if (why) return;
  work = tempDir('gearloft-update-');
  served = demo ? join(BUILD, 'demo-channel') : tempDir('gearloft-served-');
  dataDir = tempDir();
  copy = isolatedBinary();

  // The "new version": the launcher itself with a marker appended; the
  // channel tool signs it with the development key.
  const next = join(work, 'gearloft-next');
  copyFileSync(BIN, next);
  appendFileSync(next, '\ngearloft self-update test build\n');

  if (!demo) {
    channel = spawn(channelBin, ['serve', '--dir', served, '--port', port, '--key', channelKey], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    channel.stdout.on('data', (d) => (channelLog += d));
    channel.stderr.on('data', (d) => (channelLog += d));
    await waitFor('the channel on port ' + port, () => channelLog.includes('listening on'), 10000);
  }
  const published = spawnSync(
    channelBin,
    ['publish-update', '--dir', served, '--exe', next, '--version', '99.0.0', '--secret-key', join(keyDir, 'updater.key'),
      '--base-url', channelUrl, '--file', 'gearloft-99.0.0', '--notes', 'Test build'],
    { encoding: 'utf8' },
  );
  assert.equal(published.status, 0, published.stderr);
});

after(async () => {
  for (const pid of started) {
    try { process.kill(pid, 'SIGKILL'); } catch {}
  }
  await app?.quit();
  channel?.kill('SIGTERM');
  copy?.cleanup();
  withdraw();
  for (const dir of [work, demo ? null : served, dataDir]) if (dir) removeDir(dir);
});

test('boot installs a newer signed launcher and restarts into it', { skip: why ?? false }, async () => {
  const expected = readFileSync(join(work, 'gearloft-next'));
  try {
    app = await startLauncher({ env: { GEARLOFT_DATA_DIR: dataDir }, binary: copy.bin });
  } catch {
    // The restart can end the automation session before it is set up.
  }
  await waitFor('the new executable in place', () => readFileSync(copy.bin).equals(expected), 90000, 250);
  // The new build reports the same version, so its own boot would find the
  // update again: withdraw it (that check then fails and boot goes on).
  withdraw();
  // The old process image shows as deleted once replaced; the one that runs
  // the path itself was started from the new file.
  const pids = await waitFor('the restarted launcher', () => {
    const found = processesOf(copy.bin);
    return found.length ? found : null;
  }, 30000, 250);
  started.push(...pids);
  const cmdline = readFileSync(`/proc/${pids[0]}/cmdline`, 'utf8').split('\0');
  assert.ok(cmdline.includes('--automation'), 'restarted with the same arguments: ' + cmdline.join(' '));
  if (!demo) {
    assert.match(channelLog, /GET \/updater\/latest\.json 200/);
    assert.match(channelLog, /GET \/download\/gearloft-99\.0\.0 200/);
  }
  // Nothing but the launcher itself is left beside it.
  await waitFor('no temporary files beside the launcher', () => readdirSync(copy.dir).join() === 'gearloft', 15000);
});
