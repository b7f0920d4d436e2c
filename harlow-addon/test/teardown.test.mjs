// Environments that end with work in flight: workers terminated or exiting while tokens,
// events, error reports and upload progress are on their way, and a terminate during a long
// prediction or upload, which must not wait for it (run under AddressSanitizer by the asan
// preset).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { exitDuring } from '../../platform/addon_support/test/exit_during.mjs';
import { seededRandomSource } from '../../platform/addon_support/test/worker_rounds.mjs';
import { assertCleanExit, llamaPath, mlxPath, model, runNode, scratch } from './helpers.mjs';

// Generates 400 tokens: 8 s at 20 ms each, unless stopped.
const longModel = model('long', { kind: 'main', reply: 'x'.repeat(400) });
// Generates 2,000 tokens: 10 s at 5 ms each.
const longerModel = model('longer', { kind: 'main', reply: 'x'.repeat(2000) });
const failingModel = model('failing', { kind: 'main', faults: { load: 'no such weights' } });
const embedding = model('teardown-embedding', { kind: 'embedding', dim: 16 });

// The worker's body: two objects with error handlers that keep receiving reports, a prediction
// streaming tokens and events, an upload reporting progress. `path` is the build to load.
const busyWorker = (path, engineType) => `
  const { parentPort } = require('node:worker_threads');
  const { Harlow } = require(${JSON.stringify(path)});
  const objects = [new Harlow(${engineType}), new Harlow(${engineType})];
  for (const h of objects) h.setErrorHandler(() => {});
  const [a, b] = objects;
  a.loadModelWithConfig(${JSON.stringify(longModel)}, {}, () => {});
  a.throttle(2);
  const predict = () => a.predict({ prompt: 'p' }, {}, {}, () => {}, () => {}).then(predict);
  predict();
  b.loadEmbeddingModel({ model_path: ${JSON.stringify(embedding)} }, () => {});
  b.newRetrievalSession(${JSON.stringify(scratch)});
  b.throttle(1);
  const upload = () => b.uploadDoc({ doc_id: 'd', text: 'word '.repeat(400) },
    { parse_by: 'num_words', max_words: 2 }, () => {}).then(upload);
  upload();
  // A failed load is reported to the error handler from a thread of the engine.
  setInterval(() => b.loadModel(${JSON.stringify(failingModel)}), 1);
  globalThis.keep = objects;
`;

test('workers terminated or exiting at many moments while work is delivered', () => {
  const child = runNode(`
const { Worker } = require('node:worker_threads');
${seededRandomSource}
const bodies = [${JSON.stringify(busyWorker(llamaPath, 1))},
                ${JSON.stringify(busyWorker(mlxPath, 2))}];
const rounds = 16;
function round(i) {
  if (i === rounds) return console.log('rounds ' + rounds);
  const exits = random() < 0.4;
  const delay = Math.floor(random() * 40);
  const body = bodies[i % 2] +
    (exits ? 'setTimeout(() => process.exit(0), ' + delay + ');' : '') +
    "parentPort.postMessage('ready');";
  const worker = new Worker(body, { eval: true });
  worker.on('error', (error) => { throw error; });
  worker.once('message', () => { if (!exits) setTimeout(() => worker.terminate(), delay); });
  worker.on('exit', () => setImmediate(() => round(i + 1)));
}
round(0);
`);
  assertCleanExit(assert, child);
  assert.match(child.stdout, /rounds 16/);
});

test('terminate during a long prediction or upload returns without waiting for it', () => {
  // Unstopped, the prediction takes 8 s and the upload 400 chunks of 20 ms.
  const child = runNode(`
const { Worker } = require('node:worker_threads');
async function terminateDuring(work) {
  const worker = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const { Harlow } = require(\${JSON.stringify(llamaPath)});
    const h = new Harlow(1);
    h.loadModelWithConfig(\${JSON.stringify(${JSON.stringify(longModel)})}, {}, () => {});
    h.loadEmbeddingModel({ model_path: \${JSON.stringify(${JSON.stringify(embedding)})} }, () => {});
    h.newRetrievalSession(\${JSON.stringify(${JSON.stringify(scratch)})});
    h.throttle(20);
    let started = false;
    const go = () => { if (!started) { started = true; parentPort.postMessage('running'); } };
    if (\${JSON.stringify(work)} === 'predict') {
      h.predict({ prompt: 'p' }, {}, { request_id: 'r' }, go, () => {});
    } else if (\${JSON.stringify(work)} === 'predict without id') {
      h.predict({ prompt: 'p' }, {}, {}, go, () => {});
    } else {
      h.uploadDoc({ doc_id: 'd', text: 'word '.repeat(400) }, { parse_by: 'num_words', max_words: 1 }, go);
    }\`, { eval: true });
  await new Promise((resolve) => worker.once('message', resolve));
  const start = Date.now();
  await worker.terminate();
  return Date.now() - start;
}
(async () => {
  for (const work of ['predict', 'predict without id', 'upload']) {
    const ms = await terminateDuring(work);
    // A generous bound: the work itself would take seconds.
    if (ms > 3000) throw new Error(work + ': terminate took ' + ms + ' ms');
    console.log(work + ' ' + ms);
  }
})();
`);
  assertCleanExit(assert, child);
  assert.match(child.stdout, /upload \d+/);
});

test('process.exit with predictions and uploads running and queued ends the process at once', () => {
  // Unstopped, the prediction of 2,000 tokens at 5 ms takes 10 s, the upload of 2,000 chunks
  // as long, and each queued prediction as long again after it. `started` is called by the
  // first token or progress report of the work under way.
  const rows = [
    // [name, what is under way when process.exit is called]
    ['a throttled prediction', `h.predict({ prompt: 'p' }, {}, { request_id: 'r' }, started, () => {});`],
    ['a throttled prediction without an id', `h.predict({ prompt: 'p' }, {}, {}, started, () => {});`],
    ['a throttled upload', `h.uploadDoc({ doc_id: 'd', text: 'w '.repeat(2000) },
      { parse_by: 'num_words', max_words: 1 }, started);`],
    ['a prediction with 16 more queued', `
      for (let i = 0; i < 17; i++) h.predict({ prompt: 'p' }, {}, { request_id: 'r' + i }, started, () => {});`],
    ['predictions and uploads on two objects, running and queued', `
      for (let i = 0; i < 6; i++) {
        h.predict({ prompt: 'p' }, {}, {}, started, () => {});
        other.uploadDoc({ doc_id: 'd' + i, text: 'w '.repeat(2000) }, { parse_by: 'num_words', max_words: 1 }, () => {});
      }`],
  ];
  for (const [name, work] of rows) {
    const { status, signal, stderr, exitMs } = exitDuring(`
      const { Harlow } = require(${JSON.stringify(llamaPath)});
      const [h, other] = [new Harlow(1), new Harlow(1)];
      for (const harlow of [h, other]) {
        harlow.loadModelWithConfig(${JSON.stringify(longerModel)}, {}, () => {});
        harlow.loadEmbeddingModel({ model_path: ${JSON.stringify(embedding)} }, () => {});
        harlow.newRetrievalSession(${JSON.stringify(scratch)});
        harlow.throttle(5);
      }
      ${work}`);
    assert.equal(signal, null, `${name}: ${stderr}`);
    assert.equal(status, 0, `${name}: ${stderr}`);
    // A loose bound against seconds of scripted work.
    assert.ok(exitMs < 2000, `${name}: the process took ${exitMs} ms to exit`);
    assert.doesNotMatch(stderr, /AddressSanitizer|runtime error/, name);
  }
});
