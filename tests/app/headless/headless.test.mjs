// End to end through gearloft-headless, the launcher without a window, over
// its standard streams: against a real gearloft-channel on loopback serving a
// package of the real sample suite tool, made here. The same file drives the
// Linux program and the Windows one under wine (tests/app/headless.sh starts
// both ways); paths handed to a Windows program name the Linux root as Z:.
//   HEADLESS_BIN      the program (gearloft-headless or gearloft-headless.exe)
//   HEADLESS_WINE     wine, when the program is a Windows one
//   HEADLESS_CHANNEL  the Linux gearloft-channel
//   HEADLESS_SAMPLE   the sample tool built for the same system as the program
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, copyFileSync, chmodSync, readFileSync, readdirSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { tempDir, removeDir, waitFor, freePort, sleep } from '../lib.mjs';

const BIN = process.env.HEADLESS_BIN;
const WINE = process.env.HEADLESS_WINE || '';
const CHANNEL = process.env.HEADLESS_CHANNEL;
const SAMPLE = process.env.HEADLESS_SAMPLE;
const WINDOWS = WINE !== '';
const KEY = 'headless0000000000000000000000000000key';
// How long the launcher waits for its work once its input has ended, and
// what a process start and end may add to it (wine's above all).
const EXIT_BOUND_MS = 5000;
const EXIT_SLACK_MS = WINDOWS ? 4000 : 1500;

const cleanups = [];
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

// A path as the program under test reads it.
const hostPath = (p) => (WINDOWS ? 'Z:' + p.replaceAll('/', '\\') : p);

function scratch(prefix) {
  const dir = tempDir(prefix);
  cleanups.push(() => removeDir(dir));
  return dir;
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The channel's folder: a package of the sample tool as "sampler" (its
// arguments make it write what it was started with to `record`, and a line
// to its standard output), and an
// announced "finder" that is found on the computer through an uninstall
// entry. Published with `gearloft-channel publish`, as a studio would.
function makeChannelFolder() {
  const work = scratch('gearloft-headless-pkg-');
  const dir = join(work, 'channel');
  const record = join(work, 'record.json');
  const pkg = join(work, 'sampler');
  mkdirSync(pkg);
  copyFileSync(SAMPLE, join(pkg, 'Sampler.exe'));
  chmodSync(join(pkg, 'Sampler.exe'), 0o755);
  writeFileSync(join(pkg, 'README.txt'), 'the sample suite tool as Sampler\n');
  execFileSync('zip', ['-q', '-r', join(work, 'sampler-1.0.0.zip'), '.'], { cwd: pkg });
  writeFileSync(join(work, 'describe.json'), JSON.stringify({
    tools: [
      {
        package: 'sampler-1.0.0.zip', id: 'sampler', name: 'Sampler', version: '1.0.0', released: '2026-08-01',
        category: 'Creation', icon: 'box', exe: 'Sampler.exe',
        // What a tool writes to its standard output must not reach the
        // launcher's protocol lines.
        args: ['--id', 'sampler', '--name', 'Sampler', '--record', hostPath(record), '--say', 'not a protocol line'],
        tagline: 'The sample suite tool.', description: 'The sample suite tool, packaged by the test.',
      },
      {
        id: 'finder', name: 'Finder', version: '0.0.0', status: 'coming-soon', category: 'Creation', icon: 'search',
        exe: 'Finder.exe', tagline: 'Installed by other means.',
        detect: { registry: ['Finder Studio'], paths: [], dataDirs: [] },
      },
    ],
  }));
  mkdirSync(dir);
  execFileSync(CHANNEL, ['publish', '--dir', dir, '--describe', join(work, 'describe.json')], { stdio: 'pipe' });
  return { dir, record, exeDigest: sha256(readFileSync(SAMPLE)) };
}

// `gearloft-channel serve` over the folder, with `options` (a rate limit).
async function serveChannel(dir, options = []) {
  const port = await freePort();
  const child = spawn(CHANNEL, ['serve', '--dir', dir, '--port', String(port), '--key', KEY, ...options], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  cleanups.push(() => child.kill('SIGKILL'));
  await waitFor('the channel', () => log.includes('listening on'), 20000);
  return `http://127.0.0.1:${port}`;
}

// One run of the program: every line it writes is parsed (anything that is
// not a protocol line fails the test), answers are matched to requests by
// id, events are kept in order.
class Headless {
  constructor({ data, agentDir, channel, args = [], env = {} }) {
    this.data = data;
    this.agentDir = agentDir;
    const childEnv = {
      ...process.env,
      GEARLOFT_DATA_DIR: hostPath(data),
      GEARLOFT_AGENT_DIR: hostPath(agentDir),
      GEARLOFT_TEST_CHANNEL_URL: channel,
      GEARLOFT_TEST_CHANNEL_KEY: KEY,
      ...env,
    };
    delete childEnv.GEARLOFT_AGENT;
    const [cmd, ...pre] = WINDOWS ? [WINE, BIN] : [BIN];
    this.child = spawn(cmd, [...pre, ...args], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    this.nextId = 1;
    this.pending = new Map();
    this.answers = [];
    this.events = [];
    this.strays = [];
    this.stderr = '';
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.child.stdin.on('error', () => {});
    createInterface({ input: this.child.stdout }).on('line', (line) => this.take(line));
    this.ended = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
    cleanups.push(() => this.child.exitCode === null && this.child.kill('SIGKILL'));
  }

  take(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.strays.push(line);
      return;
    }
    if (msg && typeof msg === 'object' && 'event' in msg) {
      this.events.push(msg);
    } else if (msg && typeof msg === 'object' && 'id' in msg && typeof msg.ok === 'boolean') {
      this.answers.push(msg);
      const wait = this.pending.get(JSON.stringify(msg.id));
      if (wait) {
        this.pending.delete(JSON.stringify(msg.id));
        wait(msg);
      }
    } else {
      this.strays.push(line);
    }
  }

  // Writes raw text (one or more lines) to the program's input.
  write(text) {
    this.child.stdin.write(text);
  }

  // Sends a request and answers the program's answer to it.
  request(cmd, args, id = this.nextId++) {
    const answer = new Promise((resolve) => this.pending.set(JSON.stringify(id), resolve));
    this.write(JSON.stringify(args === undefined ? { id, cmd } : { id, cmd, args }) + '\n');
    return Promise.race([
      answer,
      this.ended.then(() => sleep(200)).then(() => {
        throw new Error(`the program ended before answering ${cmd}:\n${this.stderr}`);
      }),
    ]);
  }

  // The value of a command that must succeed.
  async call(cmd, args) {
    const a = await this.request(cmd, args);
    assert.equal(a.ok, true, `${cmd} failed: ${a.error}`);
    return a.value;
  }

  // Ends the input; answers how the program ended and how long after.
  async close() {
    const at = Date.now();
    this.child.stdin.end();
    const end = await this.ended;
    return { ...end, ms: end.at - at };
  }

  expectOnlyProtocol() {
    assert.deepEqual(this.strays, [], 'lines on standard output that are not protocol lines');
  }
}

// What `promise` gives, or null when `ms` pass first (the timer does not keep
// the test run alive).
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function context() {
  return {
    data: scratch('gearloft-headless-data-'),
    agentDir: scratch('gearloft-headless-agent-'),
  };
}

function registry(data) {
  const file = join(data, 'installed.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')).tools : {};
}

function listDir(dir) {
  return existsSync(dir) ? readdirSync(dir) : [];
}

const skip = (!BIN || !CHANNEL || !SAMPLE) && 'needs HEADLESS_BIN, HEADLESS_CHANNEL and HEADLESS_SAMPLE (tests/app/headless.sh)';
const folder = skip ? null : makeChannelFolder();

test('catalog, install with progress, launch, running tools, quit, uninstall', { skip }, async () => {
  const channel = await serveChannel(folder.dir);
  const { data, agentDir } = context();
  const h = new Headless({ data, agentDir, channel });

  const fetched = await h.call('fetch_catalog', { force: true });
  assert.equal(fetched.source, 'channel');
  assert.equal(fetched.offline, false);
  assert.deepEqual(fetched.catalog.tools.map((t) => t.id), ['sampler', 'finder']);
  const sampler = fetched.catalog.tools[0];
  assert.equal(sampler.sha256, sha256(readFileSync(join(folder.dir, sampler.file))));

  const installed = await h.call('install_tool', { tool: sampler });
  assert.equal(installed.id, 'sampler');
  assert.equal(installed.version, '1.0.0');
  const progress = h.events.filter((e) => e.event === 'install-progress').map((e) => e.payload);
  assert.ok(progress.length >= 2, `install-progress events: ${JSON.stringify(progress)}`);
  assert.ok(progress.every((p) => p.id === 'sampler'));
  assert.equal(progress.at(-1).phase, 'done');
  const downloads = progress.filter((p) => p.phase === 'downloading');
  assert.ok(downloads.length > 0, 'no download progress');
  for (let i = 1; i < downloads.length; i++) assert.ok(downloads[i].received >= downloads[i - 1].received);
  assert.equal(downloads.at(-1).total, statSync(join(folder.dir, sampler.file)).size);
  assert.equal(registry(data).sampler.version, '1.0.0');
  assert.equal(sha256(readFileSync(join(data, 'tools', 'sampler', 'Sampler.exe'))), folder.exeDigest);
  assert.deepEqual(listDir(join(data, 'cache', 'downloads')), []);
  const state = await h.call('launcher_state');
  assert.deepEqual(state.installed.map((t) => t.id), ['sampler']);

  assert.equal(await h.call('launch_tool', { id: 'sampler' }), null);
  const started = await waitFor('the tool\'s record of its start', () =>
    existsSync(folder.record) && JSON.parse(readFileSync(folder.record, 'utf8')), 20000);
  assert.equal(started.env.GEARLOFT_LAUNCHED, '1');
  const running = await waitFor('the tool among the running ones', async () => {
    const r = await h.call('running_tools');
    return r.sampler ? r : null;
  }, 20000);
  assert.deepEqual(running, { sampler: started.pid });

  const quit = await h.call('quit_tool', { id: 'sampler' });
  assert.equal(quit.image, 'Sampler.exe');
  await waitFor('the tool to end', async () => {
    const r = await h.call('running_tools');
    return Object.keys(r).length === 0;
  }, 20000);

  assert.equal(await h.call('uninstall_tool', { id: 'sampler' }), null);
  assert.equal(registry(data).sampler, undefined);
  assert.deepEqual(listDir(join(data, 'tools')), []);

  const end = await h.close();
  assert.equal(end.code, 0, h.stderr);
  h.expectOnlyProtocol();
});

test('a tool installed by other means is found through its uninstall entry', { skip }, async () => {
  const channel = await serveChannel(folder.dir);
  const { data, agentDir } = context();
  const place = scratch('gearloft-headless-finder-');
  copyFileSync(SAMPLE, join(place, 'Finder.exe'));
  chmodSync(join(place, 'Finder.exe'), 0o755);
  const env = {};
  const key = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\GearloftHeadlessFinder';
  if (WINDOWS) {
    const reg = (...args) => execFileSync(WINE, ['reg', ...args], { stdio: 'pipe' });
    reg('add', key, '/v', 'DisplayName', '/d', 'Finder Studio 2', '/f');
    reg('add', key, '/v', 'InstallLocation', '/d', hostPath(place), '/f');
    cleanups.push(() => reg('delete', key, '/f'));
  } else {
    // A desktop entry is Linux's uninstall entry: Name and Path.
    const xdg = scratch('gearloft-headless-xdg-');
    mkdirSync(join(xdg, 'applications'));
    writeFileSync(join(xdg, 'applications', 'finder-studio.desktop'),
      `[Desktop Entry]\nType=Application\nName=Finder Studio 2\nPath=${place}\nExec=${join(place, 'Finder.exe')}\n`);
    Object.assign(env, { XDG_DATA_HOME: xdg, XDG_DATA_DIRS: join(xdg, 'none') });
  }
  const h = new Headless({ data, agentDir, channel, env });
  const { catalog } = await h.call('fetch_catalog', { force: true });
  const finder = catalog.tools.find((t) => t.id === 'finder');
  const sampler = catalog.tools.find((t) => t.id === 'sampler');

  const found = await h.call('detect_tool', { tool: finder });
  assert.equal(found.source, 'registry');
  assert.equal(found.exe, hostPath(join(place, 'Finder.exe')));
  // Nothing of the other tool is on the computer.
  assert.equal(await h.call('detect_tool', { tool: sampler }), null);

  const end = await h.close();
  assert.equal(end.code, 0, h.stderr);
  h.expectOnlyProtocol();
});

// The discovery record of the launcher's agent server, once it is there.
async function discovery(agentDir) {
  const file = join(agentDir, 'gearloft.json');
  return waitFor('the discovery file', () => existsSync(file) && JSON.parse(readFileSync(file, 'utf8')), 20000);
}

async function health(record, token = record.token) {
  const res = await fetch(`http://127.0.0.1:${record.port}/health`, { headers: { Authorization: `Bearer ${token}` } });
  return { status: res.status, body: res.status === 200 ? await res.json() : null };
}

test('--agent starts the agent server with its discovery file and /health; without consent none runs', { skip }, async () => {
  const channel = await serveChannel(folder.dir);
  {
    const { data, agentDir } = context();
    const h = new Headless({ data, agentDir, channel });
    const state = await h.call('agent_state');
    assert.equal(state.running, false, JSON.stringify(state));
    assert.deepEqual(listDir(agentDir), []);
    assert.equal((await h.close()).code, 0, h.stderr);
  }
  const { data, agentDir } = context();
  const h = new Headless({ data, agentDir, channel, args: ['--agent'] });
  const record = await discovery(agentDir);
  assert.match(record.token, /^[0-9a-f]{64}$/);
  const ok = await health(record);
  assert.equal(ok.status, 200);
  assert.deepEqual(ok.body, { ok: true, tool: 'gearloft', pid: record.pid, protocol: 1, busy: false, queue: 0 });
  if (!WINDOWS) assert.equal(record.pid, h.child.pid);
  assert.equal((await health(record, '0'.repeat(64))).status, 401);
  const state = await h.call('agent_state');
  assert.equal(state.running, true, JSON.stringify(state));

  // The end of the input stops the server, and its discovery file goes.
  const end = await h.close();
  assert.equal(end.code, 0, h.stderr);
  assert.deepEqual(listDir(agentDir), []);
  await assert.rejects(fetch(`http://127.0.0.1:${record.port}/health`));
  h.expectOnlyProtocol();
});

test('lines that ask for nothing that can run get an error answer and the program goes on', { skip }, async () => {
  const channel = await serveChannel(folder.dir);
  const { data, agentDir } = context();
  const h = new Headless({ data, agentDir, channel });
  const long = '{"id":9,"cmd":"launcher_state","args":{"pad":"' + 'x'.repeat(1 << 20) + '"}}';
  const cases = [
    // [line, the id answered, what the error says]
    ['not json', null, /not JSON/],
    ['[1,2]', null, /expected an object, found a list/],
    ['"text"', null, /expected an object, found a string/],
    ['{"cmd":"launcher_state"}', null, /missing field `id`/],
    ['{"id":null,"cmd":"launcher_state"}', null, /field `id` must be a number or a string, found null/],
    ['{"id":{},"cmd":"launcher_state"}', null, /field `id` must be a number or a string, found an object/],
    ['{"id":1,"id":2,"cmd":"launcher_state"}', null, /duplicate field `id`/],
    ['{"id":"a"}', 'a', /missing field `cmd`/],
    ['{"id":"b","cmd":7}', 'b', /field `cmd` must be a string, found an integer/],
    ['{"id":"c","cmd":"launcher_state","args":[]}', 'c', /field `args` must be an object, found a list/],
    ['{"id":"d","cmd":"launcher_state","cmd":"agent_state"}', 'd', /duplicate field `cmd`/],
    ['{"id":"e","cmd":"no_such_command"}', 'e', /command no_such_command not found/],
    ['{"id":"f","cmd":"quit_tool","args":{}}', 'f', /id/],
    ['{"id":"g","cmd":"quit_tool","args":{"id":5}}', 'g', /id/],
    ['{"id":"h","cmd":"shell:window_close"}', 'h', /There is no window in the headless launcher/],
    ['{"id":"i","cmd":"shell:dialog_open","args":{"title":"t"}}', 'i', /There is no window in the headless launcher/],
    ['{"id":"j","cmd":"expand_window","args":{"width":1,"height":1,"minWidth":1,"minHeight":1}}', 'j',
      /There is no window in the headless launcher/],
    ['{"id":"k","cmd":"launcher_state"', null, /not JSON/],
    [Buffer.from('{"id":"l","cmd":"launcher_\xff"}', 'latin1'), null, /not JSON/],
    ['[' .repeat(100) + ']'.repeat(100), null, /not JSON/],
    [long, null, /longer than 1048576 bytes/],
  ];
  for (const [line, id, error] of cases) {
    const before = h.answers.length;
    h.write(Buffer.concat([Buffer.from(line), Buffer.from('\n')]));
    const got = await waitFor(`the answer to ${line.slice(0, 60)}`, () => h.answers[before], 20000);
    assert.equal(h.answers.length, before + 1, `one answer to ${line.slice(0, 60)}`);
    assert.equal(got.ok, false, line.slice(0, 60));
    assert.deepEqual(got.id, id, line.slice(0, 60));
    assert.match(got.error, error, line.slice(0, 60));
  }
  // Lines end with "\n" or "\r\n"; empty lines are passed over; missing
  // arguments are an empty object; ids are given back as they came.
  h.write('\r\n\n{"id":-2.5,"cmd":"launcher_state"}\r\n');
  const crlf = await waitFor('the answer to a CRLF line', () => h.answers.find((a) => a.id === -2.5), 20000);
  assert.equal(crlf.ok, true);
  assert.equal((await h.request('launcher_state', {}, 'str-id')).ok, true);
  const end = await h.close();
  assert.equal(end.code, 0, h.stderr);
  h.expectOnlyProtocol();
});

test('the end of the input while an install runs ends the program within the bound, the download kept to go on from', { skip }, async () => {
  // 200 kB/s: the package takes many seconds.
  const channel = await serveChannel(folder.dir, ['--rate', '200000']);
  const { data, agentDir } = context();
  const h = new Headless({ data, agentDir, channel });
  const { catalog } = await h.call('fetch_catalog', { force: true });
  const installId = h.nextId;
  const install = h.request('install_tool', { tool: catalog.tools[0] }).catch((e) => ({ thrown: e.message }));
  await waitFor('part of the package', () =>
    h.events.some((e) => e.event === 'install-progress' && e.payload.phase === 'downloading' && e.payload.received > 0), 30000);
  assert.ok(existsSync(join(data, 'cache', 'downloads', 'sampler.part')), 'the download writes its part file');
  // Commands run side by side: one asked later is answered first.
  const state = await h.request('launcher_state');
  assert.equal(state.ok, true);
  assert.ok(!h.answers.some((a) => a.id === installId), 'the install was answered before it ended');
  const end = await h.close();
  assert.equal(end.code, 0, h.stderr);
  assert.ok(end.ms < EXIT_BOUND_MS + EXIT_SLACK_MS, `ended ${end.ms} ms after its input`);
  // The install heard that it was stopped. What it downloaded stays only as
  // the part file with its note, for the next install to go on from; nothing
  // is installed, and no staging folder is left.
  const answer = await install;
  assert.equal(answer.ok, false, JSON.stringify(answer));
  assert.deepEqual(listDir(join(data, 'cache', 'downloads')).sort(), ['sampler.part', 'sampler.part.json']);
  assert.deepEqual(listDir(join(data, 'tools')), []);
  assert.equal(registry(data).sampler, undefined);
  h.expectOnlyProtocol();

  // The next start installs it whole and keeps no download.
  const fast = await serveChannel(folder.dir);
  const again = new Headless({ data, agentDir, channel: fast });
  await again.call('fetch_catalog', { force: true });
  assert.equal((await again.call('install_tool', { tool: catalog.tools[0] })).version, '1.0.0');
  assert.equal(sha256(readFileSync(join(data, 'tools', 'sampler', 'Sampler.exe'))), folder.exeDigest);
  assert.deepEqual(listDir(join(data, 'cache', 'downloads')), []);
  assert.equal((await again.close()).code, 0, again.stderr);
  again.expectOnlyProtocol();
});

test('a second start on the same data folder hands over to the first and ends', { skip }, async () => {
  const channel = await serveChannel(folder.dir);
  const { data, agentDir } = context();
  const first = new Headless({ data, agentDir, channel });
  assert.equal((await first.call('agent_state')).running, false);
  const second = new Headless({ data, agentDir, channel, args: ['--agent'] });
  const secondEnd = await within(second.ended, 20000);
  assert.ok(secondEnd, 'the second start did not end');
  assert.equal(secondEnd.code, 0, second.stderr);
  assert.deepEqual(second.answers, []);
  second.expectOnlyProtocol();
  // The first took its consent: its agent server runs and the page hears it.
  const record = await discovery(agentDir);
  assert.equal((await health(record)).status, 200);
  await waitFor('the agent state event', () =>
    first.events.some((e) => e.event === 'agent-state' && e.payload.running === true), 20000);
  const end = await first.close();
  assert.equal(end.code, 0, first.stderr);
  first.expectOnlyProtocol();
});

test('SIGTERM and SIGINT end it as the end of its input does', { skip: skip || (WINDOWS && 'wine passes no signal on') }, async () => {
  const channel = await serveChannel(folder.dir);
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const { data, agentDir } = context();
    const h = new Headless({ data, agentDir, channel, args: ['--agent'] });
    await discovery(agentDir);
    assert.equal((await h.call('agent_state')).running, true);
    h.child.kill(signal);
    const end = await within(h.ended, EXIT_BOUND_MS + EXIT_SLACK_MS);
    assert.ok(end, `still running after ${signal}`);
    assert.equal(end.code, 0, `${signal}: ${h.stderr}`);
    assert.deepEqual(listDir(agentDir), [], `${signal} left the discovery file`);
    h.expectOnlyProtocol();
  }
});
