// Environments: a worker's listeners and reads end with it, the main thread's carry on (run
// under AddressSanitizer by the asan preset).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { runNode } from './helpers.mjs';

function assertCleanExit(child) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error|LeakSanitizer/);
}

test('a worker terminated with listener events and reads in flight leaves the main thread\'s listener running', () => {
  const child = runNode(`
const { Worker } = require('node:worker_threads');
addon.simulate({});
addon.setDragPasteboard({ fileUrl: 'file:///a.png', data: { 'public.png': Buffer.from('x') }, readDelayMs: 300 });
let toggles = 0;
addon.startGlobalShortcutListener('anyCommandOption', () => { toggles += 1; });
const worker = new Worker(\`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(simPath)});
  addon.startEnterStopListener(() => {});
  let costs = 0;
  addon.startNetworkCostStateListener(() => { costs += 1; });
  addon.readDragPasteboardImage('file:///a.png', 60000);
  // Reads that settle at once, one after another: one is always on its way.
  const read = () => addon.readDragPasteboardImage('file:///a.png', 0).then(read);
  read();
  // Events keep arriving until the end: the listener answers each by changing the path.
  addon.setNetworkPath({ status: 'satisfied', expensive: true });
  setInterval(() => addon.setNetworkPath({ status: 'satisfied', expensive: costs % 2 === 0 }), 1);
  // Told 30 ms on, or when the first event comes if that is later (a loaded machine can take
  // longer to deliver it); none within 5 s fails the test.
  const until = Date.now() + 5000;
  setTimeout(function report() {
    if (costs === 0 && Date.now() < until) return setTimeout(report, 5);
    parentPort.postMessage(costs);
  }, 30);\`, { eval: true });
worker.once('message', async (costs) => {
  if (costs === 0) throw new Error('the worker listener received nothing');
  await worker.terminate();
  // The worker's Enter listener went with it: only the main thread's shortcut tap is left.
  if (addon.liveTaps() !== 1) throw new Error(addon.liveTaps() + ' taps left');
  addon.injectKeyEvent('flagsChanged', { keyCode: 55, flags: 0x100008 | 0x80020 });
  // Checked 50 ms on, or when the toggle comes if that is later (up to 5 s).
  const until = Date.now() + 5000;
  setTimeout(function check() {
    if (toggles === 0 && Date.now() < until) return setTimeout(check, 10);
    if (toggles !== 1) throw new Error('main listener got ' + toggles);
    addon.stopGlobalShortcutListener();
    console.log('ok');
  }, 50);
});
`);
  assertCleanExit(child);
  assert.match(child.stdout, /ok/);
});

test('reads queued by a terminated worker neither delay the main thread\'s read nor the exit', () => {
  // 100 reads of 200 ms each: 20 s of work on the one read queue, if they ran.
  const started = Date.now();
  const child = runNode(`
const { Worker } = require('node:worker_threads');
addon.simulate({});
addon.setDragPasteboard({ fileUrl: 'file:///a.png', data: { 'public.png': Buffer.from('x') }, readDelayMs: 200 });
const worker = new Worker(\`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(simPath)});
  for (let i = 0; i < 100; ++i) addon.readDragPasteboardImage('file:///a.png', 0);
  parentPort.postMessage('queued');\`, { eval: true });
worker.once('message', async () => {
  await worker.terminate();
  const image = await addon.readDragPasteboardImage('file:///a.png', 5000);
  console.log(image === null ? 'timed out' : 'read ' + image.mimeType);
});
`);
  assertCleanExit(child);
  assert.match(child.stdout, /read image\/png/);
  assert.ok(Date.now() - started < 15_000, `took ${Date.now() - started} ms`);
});

test('process exit with listeners running and a read pending', () => {
  const child = runNode(`
addon.simulate({});
addon.startNetworkCostStateListener(() => {});
addon.startGlobalShortcutListener('rapidCaps', () => {});
addon.setDragPasteboard({ fileUrl: 'file:///a.png', data: { 'public.png': Buffer.from('x') }, readDelayMs: 200 });
addon.readDragPasteboardImage('file:///a.png', 60000);
setTimeout(() => process.exit(0), 20);
`);
  assertCleanExit(child);
});
