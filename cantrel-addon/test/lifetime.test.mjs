// Lifetimes: objects collected while their segment runs, environments torn down with segments
// running. Each case runs in a child node, so that a crash or a hang is seen as one.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { manifest, runNode } from './helpers.mjs';

const endless = JSON.stringify(manifest('full-budget.json'));

function cleanExit(child) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error/);
}

test('collecting an object whose segment runs cancels it without blocking', () => {
  // The segment is never read, so it runs until cancelled; the wait holds the state, not the
  // object. Finalisers run on the event loop: a tick that follows them proves none blocked.
  const child = runNode(`
    (async () => {
      let engine = new Cantrel();
      await engine.load(${endless}, 'cpu', 2);
      await engine.startSegment(segment);
      let settled = false;
      const done = engine.waitForCompletion();
      done.then(() => { settled = true; });
      engine = null;
      // Collected within a few rounds of the collector; the wait then settles, without the
      // object, once the segment has ended.
      for (let i = 0; i < 200 && !settled; i++) {
        global.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      if (!settled) { console.log('still running'); process.exit(0); }
      console.log(JSON.stringify(await done));
      // And with nothing else holding the state: the pool releases it.
      for (let i = 0; i < 4; i++) {
        const other = new Cantrel();
        await other.load(${endless}, 'cpu', 2);
        await other.startSegment(segment);
      }
      global.gc();
      await new Promise((resolve) => setTimeout(resolve, 20));
      global.gc();
      console.log('ticked');
    })();
  `, { args: ['--expose-gc'] });
  cleanExit(child);
  assert.match(child.stdout, /^\{"cancelled":true,"producedSamples":\d+\}\nticked\n$/);
});

test('a pending operation keeps the event loop alive, and nothing else does', () => {
  // Nothing but the add-on's promises is pending here: the process must neither leave before
  // they settle nor stay after.
  const child = runNode(`
    const engine = new Cantrel();
    engine.load(${endless}, 'cpu', 1)
      .then(() => engine.startSegment(segment))
      .then(() => engine.readNextAudio())
      .then((chunk) => { console.log('chunk', chunk.length > 0); engine.cancel(); return engine.waitForCompletion(); })
      .then((done) => console.log('cancelled', done.cancelled));
  `);
  cleanExit(child);
  assert.equal(child.stdout, 'chunk true\ncancelled true\n');
});

test('the process exits while segments run and reads and waits are pending', () => {
  const child = runNode(`
    (async () => {
      const engine = new Cantrel();
      await engine.load(${endless}, 'cpu', 2);
      await engine.startSegment(segment);
      engine.waitForCompletion();
      await engine.readNextAudio();
      engine.readNextAudio();
      console.log('leaving');
      process.exit(0);
    })();
  `);
  cleanExit(child);
  assert.equal(child.stdout, 'leaving\n');
});

test('a worker thread exits, and is terminated, with a live segment', () => {
  const child = runNode(`
    const { Worker } = require('node:worker_threads');
    const body = (exit) => \`
      const { parentPort } = require('node:worker_threads');
      const { Cantrel } = require(\${JSON.stringify(loaderPath)});
      (async () => {
        const engine = new Cantrel();
        await engine.load(\${JSON.stringify(${endless})}, 'cpu', 2);
        await engine.startSegment(\${JSON.stringify(segment)});
        engine.waitForCompletion();
        await engine.readNextAudio();
        parentPort.postMessage('speaking');
        \${exit ? 'process.exit(0);' : ''}
      })();
    \`;
    function run(exit) {
      return new Promise((resolve, reject) => {
        const worker = new Worker(body(exit), { eval: true });
        worker.on('message', () => { if (!exit) worker.terminate(); });
        worker.on('error', reject);
        worker.on('exit', resolve);
      });
    }
    (async () => {
      for (let i = 0; i < 3; i++) {
        await run(true);
        await run(false);
      }
      console.log('workers gone');
    })();
  `);
  cleanExit(child);
  assert.equal(child.stdout, 'workers gone\n');
});
