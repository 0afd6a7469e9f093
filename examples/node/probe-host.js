// A host for the probe in Node.js: one probe process, spawned once and kept,
// one request line per question, answers parsed as they arrive. Nothing
// here waits synchronously, so the host's event loop never stalls on the
// probe, even when the probe stalls.
//
//   const { ProbeHost } = require('./probe-host');
//   const probe = new ProbeHost({ command: '/usr/bin/probe' });
//   const report = await probe.request();  // null: nothing known this time
//   if (report) console.log(report.etkin, report.titles, report.sahipler);
//   probe.close();
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

// A report line as the probe writes it, or null for "nothing known this
// time": `{}`, a line that is not JSON, or one of another shape.
function parseReport(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const texts = (list) => Array.isArray(list) && list.every((entry) => typeof entry === 'string');
  if (!texts(value.etkin) || !texts(value.titles) || !texts(value.sahipler)) return null;
  if (value.titles.length !== value.sahipler.length) return null;
  return { etkin: value.etkin, titles: value.titles, sahipler: value.sahipler };
}

class ProbeHost extends EventEmitter {
  // command: the probe's path. env: its environment (default: ours).
  // timeoutMs: how long an answer may take before the probe is taken for
  // stuck and restarted (the probe answers within about half a second).
  // restartDelayMs: the pause before a probe that ended is started again,
  // doubled after each quick end up to maxRestartDelayMs.
  constructor({
    command,
    args = [],
    env = process.env,
    timeoutMs = 2000,
    restartDelayMs = 100,
    maxRestartDelayMs = 5000,
    maxLineBytes = 16 * 1024 * 1024,
  }) {
    super();
    Object.assign(this, { command, args, env, timeoutMs, restartDelayMs, maxRestartDelayMs, maxLineBytes });
    this.child = null;
    this.pending = []; // requests written and not yet answered, oldest first
    this.buffer = '';
    this.closed = false;
    this.delay = restartDelayMs;
    this.restartTimer = null;
    this.starts = 0;
    this.start();
  }

  // The pid of the probe now running; null between a probe's end and the restart.
  get pid() {
    return this.child ? this.child.pid : null;
  }

  start() {
    this.restartTimer = null;
    if (this.closed) return;
    const child = spawn(this.command, this.args, { env: this.env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.child = child;
    this.buffer = '';
    this.starts += 1;
    this.startedAt = Date.now();
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => this.onData(child, chunk));
    // A write to a probe that just ended fails here, not as an exception.
    child.stdin.on('error', () => {});
    child.on('error', () => this.ended(child)); // could not be started
    child.on('exit', () => this.ended(child));
    this.emit('start', child.pid);
  }

  onData(child, chunk) {
    if (child !== this.child) return;
    this.buffer += chunk;
    let end;
    while ((end = this.buffer.indexOf('\n')) >= 0) {
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 1);
      const request = this.pending.shift();
      if (request) request.finish(parseReport(line));
    }
    // A line without end is not a report: start over rather than hold it all.
    if (Buffer.byteLength(this.buffer) > this.maxLineBytes) this.restart(child);
  }

  ended(child) {
    if (child !== this.child) return;
    this.child = null;
    for (const request of this.pending.splice(0)) request.finish(null);
    if (this.closed) return;
    // A probe that ends soon after its start is not restarted in a tight loop.
    this.delay = Date.now() - this.startedAt < 1000 ? Math.min(this.delay * 2, this.maxRestartDelayMs) : this.restartDelayMs;
    this.emit('exit');
    this.restartTimer = setTimeout(() => this.start(), this.delay);
  }

  restart(child) {
    if (child !== this.child) return;
    child.kill('SIGKILL');
    this.ended(child);
  }

  // One report, or null when nothing is known this time (no probe running,
  // `{}`, no answer in time).
  request() {
    return new Promise((resolve) => {
      const child = this.child;
      if (!child || this.closed) {
        resolve(null);
        return;
      }
      const request = {
        finish: (report) => {
          clearTimeout(request.timer);
          resolve(report);
        },
      };
      request.timer = setTimeout(() => {
        // Answers come in order: one that is late holds up all after it, so
        // the probe is started afresh.
        this.restart(child);
      }, this.timeoutMs);
      this.pending.push(request);
      child.stdin.write('\n');
    });
  }

  // Ends the probe (its input closed, so it exits 0); no restart.
  close() {
    this.closed = true;
    clearTimeout(this.restartTimer);
    if (this.child) this.child.stdin.end();
    for (const request of this.pending.splice(0)) request.finish(null);
  }
}

module.exports = { ProbeHost, parseReport };
