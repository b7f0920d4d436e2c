// Model operations: loading with progress and its output lines, the error handler, runtime
// information, draft and vision models, throttle, stop and start.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  assertCleanExit, draftModel, last, llama, loaded, mainModel, mlx, model, otherDraft, runNode,
  visionModel,
} from './helpers.mjs';

test('loading with options reports progress and writes its lines in order', () => {
  const child = runNode(`
const h = new Harlow(1);
const calls = [];
const result = h.loadModelWithConfig(mainModel, { n_ctx: 64 }, function (...args) {
  calls.push([this, ...args]);
});
console.log(JSON.stringify([result, calls, h.getRuntimeLoadInfo()]));
try { h.loadModelWithConfig(mainModel, {}); } catch (e) { console.log(e.name + ': ' + e.message); }
try { h.loadModelWithConfig(mainModel, { n_ctx: 'x' }, () => {}); } catch (e) { console.log(e.name); }
`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, [
    '[Harlow bindings] LoadModelWithConfig',
    `Model path: ${mainModel}`,
    'Done loading model: Model loaded',
    JSON.stringify([{ code: 0, message: 'Model loaded' },
      [[null, 0.25], [null, 0.5], [null, 0.75], [null, 1]], { contextLength: 64 }]),
    '[Harlow bindings] LoadModelWithConfig',
    'TypeError: Invalid arguments',
    '[Harlow bindings] LoadModelWithConfig',
    'TypeError',
    '',
  ].join('\n'));
});

test('a progress callback that throws ends the load and leaves the engine as it was', () => {
  const child = runNode(`
const h = new Harlow(1);
h.loadModelWithConfig(mainModel, { n_ctx: 64 }, () => {});
const failure = new RangeError('stop loading');
let calls = 0;
try {
  h.loadModelWithConfig(mainModel, { n_ctx: 128 }, () => { calls++; throw failure; });
} catch (e) {
  console.log(e === failure, calls, JSON.stringify(h.getRuntimeLoadInfo()));
}`);
  assertCleanExit(assert, child);
  assert.match(child.stdout, /^true 1 {"contextLength":64}$/m);
  assert.equal(child.stdout.match(/Done loading model/g).length, 1);
});

test('load results: success, a missing file, a file of another kind, an injected failure', () => {
  const harlow = new llama.Harlow(1);
  assert.deepEqual(harlow.getRuntimeLoadInfo(), {});
  assert.deepEqual(harlow.loadModel(mainModel), { code: 0, message: 'Model loaded' });
  assert.deepEqual(harlow.getRuntimeLoadInfo(), { contextLength: 2048 });
  assert.deepEqual(last(harlow, 'load_params').n_ctx, 2048);
  const broken = model('broken', { kind: 'main', faults: { load: 'weights are truncated' } });
  const cases = [
    ['/nonexistent/model.json', 'Failed to load model: cannot open model file: /nonexistent/model.json'],
    [draftModel, `Failed to load model: ${draftModel} is a draft model, not a main model`],
    [broken, 'Failed to load model: weights are truncated'],
  ];
  for (const [path, message] of cases) {
    assert.deepEqual(harlow.loadModel(path), { code: 1, message }, path);
  }
  assert.deepEqual(harlow.unload(), { code: 0, message: '' });
  assert.deepEqual(harlow.getRuntimeLoadInfo(), {});
  assert.deepEqual(harlow.unload(), { code: 1, message: 'No model loaded' });
});

test('engine errors reach the handler held when they are reported', () => {
  const child = runNode(`
const h = new Harlow(1);
const seen = [];
h.setErrorHandler(function (...args) { seen.push(['first', this, ...args]); });
h.loadModel('/nonexistent/a');
h.setErrorHandler((...args) => seen.push(['second', ...args]));
h.loadModel('/nonexistent/b');
setTimeout(() => { console.log(JSON.stringify(seen)); process.exit(0); }, 200);
`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, JSON.stringify([
    ['first', null, 'Failed to load model: cannot open model file: /nonexistent/a'],
    ['second', 'Failed to load model: cannot open model file: /nonexistent/b'],
  ]) + '\n');
});

test('an error handler that throws raises an uncaught exception, and later reports still arrive', () => {
  const child = runNode(`
const h = new Harlow(1);
const uncaught = [];
process.on('uncaughtException', (e) => uncaught.push(e.message));
let calls = 0;
h.setErrorHandler((message) => { calls++; throw new Error('handler: ' + message.slice(-1)); });
h.loadModel('/nonexistent/a');
h.loadModel('/nonexistent/b');
setTimeout(() => { console.log(JSON.stringify([calls, uncaught])); process.exit(0); }, 200);
`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, JSON.stringify([2, ['handler: a', 'handler: b']]) + '\n');
  assert.doesNotMatch(child.stderr, /DEP0168/);
});

test('collecting a Harlow releases its error handler, so the process can end', () => {
  const child = runNode(`
(() => {
  const h = new Harlow(1);
  h.setErrorHandler(() => {});
  h.setErrorHandler(() => {});
})();
setImmediate(() => { global.gc(); console.log('collected'); });
`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, 'collected\n');
});

test('throttle passes the number truncated to an integer', () => {
  const harlow = new llama.Harlow(1);
  for (const [value, expected] of [[2.7, 2], [-3.9, -3], [NaN, 0], [2 ** 40 + 0.5, 2 ** 40]]) {
    harlow.throttle(value);
    assert.equal(last(harlow, 'throttle'), expected, String(value));
  }
});

test('vision model: loaded with the flag true whatever the host passes, and unloaded', () => {
  const harlow = loaded();
  assert.equal(harlow.isVisionModelLoaded(), false);
  assert.deepEqual(harlow.loadVisionModel(visionModel, false), { code: 0, message: '' });
  assert.deepEqual(last(harlow, 'vision'), { path: visionModel, flag: true });
  assert.equal(harlow.isVisionModelLoaded(), true);
  assert.equal(harlow.unloadVisionModel(), undefined);
  assert.equal(harlow.isVisionModelLoaded(), false);
  assert.equal(harlow.loadVisionModel(mainModel).code, 1);
});

test('draft model: compatibility by family, load and unload', () => {
  const harlow = loaded();
  assert.deepEqual(harlow.isDraftModelCompatible(draftModel), { code: 0, message: '' });
  assert.deepEqual(harlow.isDraftModelCompatible(otherDraft), { code: 1,
    message: "Draft model family 'other' does not match the model's family 'tiny'" });
  assert.equal(harlow.loadDraftModel(otherDraft, {}).code, 1);
  assert.deepEqual(harlow.loadDraftModel(draftModel, {}), { code: 0, message: '' });
  assert.equal(harlow.unloadDraftModel(), undefined);
  assert.equal(new llama.Harlow(1).isDraftModelCompatible(draftModel).message, 'No model loaded');
});

test('stopGenerating: no id stops all, a string stops that request through the concrete engine', () => {
  for (const [build, type] of [[llama, 1], [mlx, 2]]) {
    const harlow = new build.Harlow(type);
    for (const args of [[], [undefined], [null]]) {
      harlow.stopGenerating(...args);
      assert.deepEqual(last(harlow, 'stop'), { all: true });
      harlow.stopGenerating('x');
    }
    assert.deepEqual(last(harlow, 'stop'), { request_id: 'x' });
  }
});

test('start writes its line and passes false; stop refuses predictions until start', async () => {
  const child = runNode(`
const h = new Harlow(1);
h.loadModel(mainModel);
h.stop();
h.predict({ prompt: 'a' }, {}, {}, () => {}, () => {}).then(([stopped]) => {
  h.start();
  console.log(JSON.stringify([stopped, h.queryModelMetadata('standin.last.start')]));
  return h.predict({ prompt: 'a' }, {}, {}, () => {}, () => {});
}).then(([result]) => console.log(JSON.stringify(result)));
`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, [
    '[Harlow bindings] Start',
    JSON.stringify([{ code: 1, message: 'Engine is stopped' }, 'false']),
    JSON.stringify({ code: 0, message: '' }),
    '',
  ].join('\n'));
});
