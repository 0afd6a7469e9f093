// The Node.js host against the real probe: PROBE names the built binary.
// Run: PROBE=build/probe node --test examples/node/probe-host.test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ProbeHost, parseReport } = require('./probe-host');

const probePath = process.env.PROBE;
// A probe that reaches no audio server and no display: its reports are
// empty but whole.
const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-node-'));
const isolated = { PATH: '/usr/bin:/bin', HOME: runtime, XDG_RUNTIME_DIR: runtime };
const empty = { etkin: [], titles: [], sahipler: [] };

test.after(() => fs.rmSync(runtime, { recursive: true, force: true }));

function exitOf(pid) {
  // Resolves once the process is gone (polled: it is not our child to wait for).
  return new Promise((resolve) => {
    const timer = setInterval(() => {
      try {
        process.kill(pid, 0);
      } catch {
        clearInterval(timer);
        resolve();
      }
    }, 10);
  });
}

test('the probe is found', () => {
  assert.ok(probePath && fs.existsSync(probePath), 'PROBE must name the built probe');
});

test('a line is a report only when whole; {} and anything else is nothing known', () => {
  const cases = [
    ['{"etkin":["pacat bash"],"titles":["Editor"],"sahipler":["Code"]}', { etkin: ['pacat bash'], titles: ['Editor'], sahipler: ['Code'] }],
    ['{"sahipler":[],"titles":[],"etkin":[]}', empty],
    ['{}', null],
    ['', null],
    ['not json', null],
    ['[]', null],
    ['null', null],
    ['{"etkin":[1],"titles":[],"sahipler":[]}', null],
    ['{"etkin":[],"titles":["a"],"sahipler":[]}', null],
    ['{"etkin":[],"titles":[]}', null],
  ];
  for (const [line, expected] of cases) assert.deepEqual(parseReport(line), expected, line);
});

test('one probe answers every request, in order, and exits 0 when closed', { timeout: 10000 }, async () => {
  const probe = new ProbeHost({ command: probePath, env: isolated });
  const pid = probe.pid;
  const reports = await Promise.all(Array.from({ length: 20 }, () => probe.request()));
  assert.deepEqual(reports, Array(20).fill(empty));
  assert.equal(probe.pid, pid, 'spawned once');
  assert.equal(probe.starts, 1);
  const exited = new Promise((resolve) => probe.child.on('exit', (code) => resolve(code)));
  probe.close();
  assert.equal(await exited, 0);
  assert.equal(await probe.request(), null);
});

test('a probe that dies is started again, and its unanswered request is nothing known', { timeout: 10000 }, async () => {
  const probe = new ProbeHost({ command: probePath, env: isolated, restartDelayMs: 50 });
  assert.deepEqual(await probe.request(), empty);
  const first = probe.pid;
  process.kill(first, 'SIGSTOP'); // the request below stays unanswered
  const lost = probe.request();
  process.kill(first, 'SIGKILL');
  assert.equal(await lost, null);
  await new Promise((resolve) => probe.once('start', resolve));
  assert.notEqual(probe.pid, first);
  assert.deepEqual(await probe.request(), empty);
  probe.close();
});

test('a stuck probe never blocks the event loop and is replaced after the timeout', { timeout: 10000 }, async (t) => {
  const timeoutMs = 500;
  const probe = new ProbeHost({ command: probePath, env: isolated, timeoutMs, restartDelayMs: 50 });
  assert.deepEqual(await probe.request(), empty);
  const stuck = probe.pid;
  process.kill(stuck, 'SIGSTOP');
  // A failed check must not leave the stopped probe holding the test runner.
  t.after(() => {
    try {
      process.kill(stuck, 'SIGKILL');
    } catch {}
    probe.close();
  });
  let ticks = 0;
  const ticker = setInterval(() => (ticks += 1), 10);
  const started = performance.now();
  const report = await probe.request();
  const waited = performance.now() - started;
  clearInterval(ticker);
  assert.equal(report, null);
  // The promised timeout, with 300 ms for a loaded machine; timers ran all
  // along. Node rounds a timer to the millisecond, so it may fire up to 1 ms
  // before the monotonic clock says the time has come (499 ms, once in CI).
  assert.ok(waited >= timeoutMs - 1 && waited < timeoutMs + 300, `waited ${waited} ms`);
  assert.ok(ticks >= timeoutMs / 10 / 2, `only ${ticks} ticks in ${waited} ms`);
  await exitOf(stuck);
  await new Promise((resolve) => probe.once('start', resolve));
  assert.deepEqual(await probe.request(), empty);
  probe.close();
});

test('a probe that cannot start gives nothing known and is tried again, more slowly', { timeout: 10000 }, async () => {
  const probe = new ProbeHost({ command: path.join(runtime, 'no-such-probe'), restartDelayMs: 20, maxRestartDelayMs: 160 });
  assert.equal(await probe.request(), null);
  await new Promise((resolve) => setTimeout(resolve, 700));
  // 20, 40, 80, 160, 160 ms between tries: a handful, not hundreds.
  assert.ok(probe.starts >= 3 && probe.starts <= 8, `${probe.starts} starts`);
  probe.close();
});
