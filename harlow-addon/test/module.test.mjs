// The module's exports, the class Harlow and its construction in both builds, argument checks
// of the methods, and loading in worker threads.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { assertCleanExit, llama, loaded, mainModel, mlx, runNode } from './helpers.mjs';

test('exports list Harlow first, then the templates and factories', () => {
  for (const build of [llama, mlx]) {
    assert.deepEqual(Object.keys(build), ['Harlow', 'PredictionInput', 'PredictionStats',
      'SamplingOutput', 'SamplingOutputType', 'Result', 'Error', 'EmbModelLoadParams',
      'DocUploadParams', 'RetrievalParams']);
  }
});

test('templates are shared objects, factories make new ones', () => {
  assert.equal(llama.PredictionInput, llama.PredictionInput);
  llama.PredictionInput.extra = 1;
  assert.equal(llama.PredictionInput.extra, 1);
  assert.deepEqual(Object.entries(llama.PredictionInput), [['prompt', ''], ['images', {}], ['extra', 1]]);
  delete llama.PredictionInput.extra;
  assert.notEqual(llama.PredictionStats(), llama.PredictionStats());
  assert.deepEqual(llama.PredictionStats(), { tokensPerSecond: 0, tokenCount: 0,
    promptTokenCount: 0, contextLength: 0, cacheFileSizeBytes: 0 });
  assert.deepEqual(llama.SamplingOutput(1, 2), { probs: [], tok: -1, stop_string: '',
    text_to_send: '', type: 0 });
  assert.deepEqual(llama.SamplingOutputType, { UNKNOWN: 0, PREDICTION: 1, EOS_TOKEN: 2,
    USER_TOKEN_LIMIT_REACHED: 3, MULTIBYTE_PENDING: 4, CANDIDATE_STOP_STRING: 5, STOP_STRING: 6 });
  assert.deepEqual(llama.Result(), { code: 0, message: '' });
  assert.deepEqual(llama.Error(), { message: '' });
  assert.deepEqual(llama.EmbModelLoadParams, { n_ctx: 0, n_batch: 0, n_gpu_layers: 0, seed: 0,
    use_mmap: false, use_mlock: false });
  assert.deepEqual(llama.DocUploadParams, { parse_by: 0, max_words: 1 });
  assert.deepEqual(llama.RetrievalParams, { max_num_results: 0, affinity_threshold: 0,
    k_nearest_neighbors: 0 });
});

test('class members: 36 prototype methods and one static, none enumerable', () => {
  const names = Object.getOwnPropertyNames(llama.Harlow.prototype).filter((n) => n !== 'constructor');
  assert.equal(names.length, 36);
  assert.equal(names[0], 'loadModel');
  assert.equal(names.at(-1), 'embeddingModelCountTokens');
  const descriptor = Object.getOwnPropertyDescriptor(llama.Harlow.prototype, 'predict');
  assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable],
    [false, false, false]);
  assert.equal(typeof llama.Harlow.listRetrievalSessionsInPath, 'function');
});

test('each build accepts only its own engine type', () => {
  const cases = [
    // [build, argument, accepted, error message]
    [llama, 1, true], [llama, 1.9, true], [llama, 2, false, 'Invalid LLMType'],
    [llama, 0, false, 'Invalid LLMType'],
    [mlx, 2, true], [mlx, 2.9, true], [mlx, 1, false, 'Invalid LLMType'],
    [mlx, 3, false, 'Invalid LLMType'], [mlx, 2 + 2 ** 32, true],
    [mlx, '2', false, 'Expected a LLMType as argument'],
    [mlx, undefined, false, 'Expected a LLMType as argument'],
    [llama, NaN, false, 'Invalid LLMType'],
  ];
  for (const [build, argument, accepted, message] of cases) {
    const name = `${build === llama ? 'harlow' : 'harlow_mlx_velder'}(${String(argument)})`;
    if (accepted) {
      assert.ok(new build.Harlow(argument) instanceof build.Harlow, name);
    } else {
      assert.throws(() => new build.Harlow(argument), { name: 'TypeError', message }, name);
    }
  }
  assert.throws(() => new mlx.Harlow(), { name: 'TypeError', message: 'Expected a LLMType as argument' });
  assert.throws(() => mlx.Harlow(2), { name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'" });
});

test('a receiver that is not a Harlow throws an Error', () => {
  for (const receiver of [{}, Object.create(llama.Harlow.prototype), new mlx.Harlow(2)]) {
    assert.throws(() => llama.Harlow.prototype.loadModel.call(receiver, mainModel), Error);
  }
});

test('argument checks throw their TypeError before the engine is called', () => {
  const harlow = loaded();
  const f = () => {};
  const cases = [
    ['loadModel', [5], 'Expected a string as argument'],
    ['loadModelWithConfig', [mainModel, {}], 'Invalid arguments'],
    ['loadModelWithConfig', [mainModel, null, f], 'Invalid arguments'],
    ['loadModelWithConfig', [mainModel, {}, {}], 'Invalid arguments'],
    ['setErrorHandler', ['f'], 'Expected a function as argument'],
    ['throttle', ['5'], 'Expected a number as argument'],
    ['isDraftModelCompatible', [1], 'Expected a string as argument'],
    ['loadDraftModel', [mainModel], 'Invalid arguments'],
    ['loadDraftModel', [mainModel, 'x'], 'Invalid arguments'],
    ['loadVisionModel', [null], 'Expected a string as argument'],
    ['stopGenerating', [5], 'Expected a request_id string as argument'],
    ['stopGenerating', [{}], 'Expected a request_id string as argument'],
  ];
  for (const [method, args, message] of cases) {
    assert.throws(() => harlow[method](...args), { name: 'TypeError', message },
      `${method}(${args.map(String).join(', ')})`);
  }
  // The failed loads left the loaded model in place.
  assert.deepEqual(harlow.getRuntimeLoadInfo(), { contextLength: 2048 });
});

test('loaded in workers, twice at once and after the main thread, then process exit', () => {
  const child = runNode(`
const { Worker } = require('node:worker_threads');
function inWorker() {
  return new Promise((resolve, reject) => {
    const worker = new Worker(
      'const { parentPort } = require("node:worker_threads");' +
      'const { Harlow } = require(' + JSON.stringify(llamaPath) + ');' +
      'const h = new Harlow(1);' +
      'const r = h.loadModelWithConfig(' + JSON.stringify(mainModel) + ', {}, () => {});' +
      'h.predict({ prompt: "" }, {}, {}, () => {}, () => {}).then(([res, stats]) =>' +
      '  parentPort.postMessage([r.code, res.code, stats.tokenCount, h.tokenize("ab", false)]));',
      { eval: true, stdout: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}
(async () => {
  new Harlow(1);
  const results = await Promise.all([inWorker(), inWorker()]);
  results.push(await inWorker());
  for (const r of results) if (JSON.stringify(r) !== '[0,0,11,[97,98]]') throw new Error(JSON.stringify(r));
  console.log('ok');
})();`);
  assertCleanExit(assert, child);
  assert.match(child.stdout, /^ok$/m);
});
