// Asks the probe once a second and prints who records and which windows
// are open: node examples/node/example.js [path/to/probe]
'use strict';

const { ProbeHost } = require('./probe-host');

const probe = new ProbeHost({ command: process.argv[2] || '/usr/bin/probe' });
const timer = setInterval(async () => {
  const report = await probe.request();
  if (!report) return; // nothing known this time
  const windows = report.titles.map((title, i) => `${title} (${report.sahipler[i] || '?'})`);
  console.log(`recording: ${report.etkin.join(', ') || 'nobody'}; windows: ${windows.join(', ') || 'none'}`);
}, 1000);

process.on('SIGINT', () => {
  clearInterval(timer);
  probe.close();
});
