// Prediction: streamed outputs and events in order and all delivered before the promise
// settles, every output shape, statistics, engine failures, throwing callbacks, stopping,
// unloading and collecting the object while a prediction runs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { inspect } from 'node:util';

import {
  assertCleanExit, draftModel, last, llama, loaded, mainModel, mlx, model, runNode, visionModel,
} from './helpers.mjs';

const STATS_KEYS = ['tokensPerSecond', 'tokenCount', 'promptTokenCount', 'totalTokensCount',
  'contextLength', 'cacheFileSizeBytes'];

// Runs one prediction and answers everything the callbacks saw by the time it settled.
async function run(harlow, { prompt = '', inference = {}, config = {}, images } = {}) {
  const outputs = [];
  const events = [];
  const input = images === undefined ? { prompt } : { prompt, images };
  const [result, stats] = await harlow.predict(input, inference, config,
    (output) => outputs.push(output), (type, payload) => events.push([type, payload]));
  return { result, stats, outputs, events };
}

const text = (outputs) => outputs.map((o) => o.text_to_send ?? '').join('');

test('every output and event arrives, in order, before the promise settles', async () => {
  const harlow = loaded({ n_batch: 4 });
  const reply = 'Hello world';
  for (let i = 0; i < 5; i++) {
    const { result, stats, outputs, events } = await run(harlow, { prompt: 'abcdefghij' });
    assert.deepEqual(result, { code: 0, message: '' });
    assert.equal(outputs.length, reply.length + 1);
    assert.equal(text(outputs), reply);
    assert.deepEqual(outputs.map((o) => o.token.id), [...Buffer.from(reply), 257]);
    assert.equal(outputs.at(-1).type, llama.SamplingOutputType.EOS_TOKEN);
    // Begin, one prompt-processing event per batch of 4 of the 11 prompt tokens, end.
    assert.deepEqual(events, [
      [0, { cachedTokens: 0, totalPromptTokens: 11, prefillTokensProcessed: 0 }],
      [1, { prefillTokensProcessed: 4 }], [1, { prefillTokensProcessed: 8 }],
      [1, { prefillTokensProcessed: 11 }], [2, 'eos']]);
    assert.deepEqual(Object.keys(stats), STATS_KEYS);
    assert.equal(stats.tokenCount, reply.length);
    assert.equal(stats.promptTokenCount, 11);
    assert.equal(stats.totalTokensCount, 11 + reply.length);
    assert.equal(stats.contextLength, 2048);
  }
});

test('output shapes: plain, held multi-byte text, stop strings, limits, candidates, switches', async () => {
  const echo = loaded();
  const harlow = new llama.Harlow(1);
  harlow.loadModel(model('echo', { kind: 'main' }));  // generates its prompt back
  const T = llama.SamplingOutputType;
  // Multi-byte characters are held until complete.
  let { outputs } = await run(harlow, { prompt: 'é!' });
  assert.deepEqual(outputs.map((o) => [o.type, o.text_to_send]),
    [[T.MULTIBYTE_PENDING, undefined], [T.PREDICTION, 'é'], [T.PREDICTION, '!'], [T.EOS_TOKEN, undefined]]);
  assert.deepEqual(Object.keys(outputs[0]), ['tokens', 'token', 'type']);
  // A stop string: its prefix is held, then the text before it is sent with it.
  ({ outputs } = await run(harlow, { prompt: 'ab<END>cd', inference: { antiprompt: ['<END>'] } }));
  assert.deepEqual(outputs.map((o) => o.type),
    [T.PREDICTION, T.PREDICTION, T.CANDIDATE_STOP_STRING, T.CANDIDATE_STOP_STRING,
      T.CANDIDATE_STOP_STRING, T.CANDIDATE_STOP_STRING, T.STOP_STRING]);
  assert.deepEqual(Object.keys(outputs.at(-1)), ['tokens', 'token', 'stop_string', 'type']);
  assert.equal(outputs.at(-1).stop_string, '<END>');
  // The user's token limit: an output with no token and no text.
  ({ outputs } = await run(echo, { inference: { n_predict: 2 } }));
  assert.equal(text(outputs), 'He');
  assert.deepEqual(outputs.at(-1), { tokens: [], type: T.USER_TOKEN_LIMIT_REACHED });
  // Candidates, without log-probabilities at temperature 0.
  ({ outputs } = await run(echo, { inference: { n_probs: 2, temp: 0, n_predict: 1 } }));
  assert.deepEqual(outputs[0].token, { id: 72, text: 'H',
    candidates: [{ id: 72, text: 'H' }, { id: 73, text: 'I' }] });
  assert.deepEqual(Object.keys(outputs[0].token), ['id', 'text', 'candidates']);
  ({ outputs } = await run(echo, { inference: { version: 2, sampling: { nProbs: 1 }, n_predict: 2 } }));
  assert.deepEqual(outputs[1].token, { id: 101, text: 'e', log_prob: -0.125,
    candidates: [{ id: 101, text: 'e', log_prob: -0 }] });
  // A sampling switch applies after its start string and ends with its end string.
  ({ outputs } = await run(harlow, { prompt: 'a<t>bc</t>d', inference: { version: 2,
    samplingSwitches: [{ id: 'think', startStrings: ['<t>'], endStrings: ['</t>'] }] } }));
  assert.deepEqual(outputs.filter((o) => o.samplingSwitchId).map((o) => o.token.text).join(''),
    'bc</t>');
  assert.deepEqual(Object.keys(outputs[4]), ['tokens', 'token', 'text_to_send', 'samplingSwitchId', 'type']);
});

test('a draft model marks tokens and adds the three draft counts to the statistics', async () => {
  const harlow = loaded();
  harlow.loadDraftModel(draftModel, {});
  const { stats, outputs } = await run(harlow);
  assert.deepEqual(outputs.slice(0, 3).map((o) => o.token.fromDraft), [true, false, true]);
  assert.deepEqual(Object.keys(stats), [...STATS_KEYS, 'totalDraftTokensCount',
    'ignoredDraftTokensCount', 'acceptedDraftTokensCount']);
  assert.deepEqual([stats.totalDraftTokensCount, stats.ignoredDraftTokensCount,
    stats.acceptedDraftTokensCount], [11, 5, 6]);
  const off = await run(harlow, { inference: { version: 2, speculativeDecoding: { enabled: false } } });
  assert.deepEqual(Object.keys(off.stats), STATS_KEYS);
  harlow.unloadDraftModel();
  assert.equal((await run(harlow)).outputs[0].token.fromDraft, undefined);
});

test('images need a vision model and reach the engine with the input', async () => {
  const harlow = loaded();
  const images = { a: 'data:image/png;base64,AA==', b: 'file:///x.png' };
  assert.deepEqual((await run(harlow, { images })).result,
    { code: 1, message: 'Images need a vision model' });
  harlow.loadVisionModel(visionModel);
  const { result, stats } = await run(harlow, { prompt: 'x', images });
  assert.equal(result.code, 0);
  assert.equal(stats.promptTokenCount, 2 + 2 * 16);
  assert.deepEqual(last(harlow, 'prediction_input'), { prompt: 'x', images });
  const child = runNode(`
const h = new Harlow(1);
h.predict({ prompt: 'p', images: { a: 'x', b: 'y' } }, {}, {}, () => {}, () => {});
h.predict({ prompt: 'p', images: {} }, {}, {}, () => {}, () => {});`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, '[Harlow bindings] Predict: image id: a\n' +
    '[Harlow bindings] Predict: image id: b\n[Harlow bindings] Predict: images.size() > 0\n');
});

test('the prediction configuration reaches the engine', async () => {
  const harlow = loaded();
  const cases = [
    [{}, { prompt_cache_all: false, prompt_cache_ro: false, path_prompt_cache: '',
      context_overflow_policy: 0, session_id: '', request_id: '' }],
    [{ prompt_cache_all: true, prompt_cache_ro: true, path_prompt_cache: '/c', context_overflow_policy: 2,
      session_id: 's', request_id: 'r' }, { prompt_cache_all: true, prompt_cache_ro: true,
      path_prompt_cache: '/c', context_overflow_policy: 2, session_id: 's', request_id: 'r' }],
    [{ path_prompt_cache: undefined, context_overflow_policy: undefined, session_id: null,
      request_id: null }, { prompt_cache_all: false, prompt_cache_ro: false, path_prompt_cache: '',
      context_overflow_policy: 0, session_id: '', request_id: '' }],
  ];
  for (const [config, expected] of cases) {
    await run(harlow, { config });
    const { inference_params: _, ...received } = last(harlow, 'prediction_config');
    assert.deepEqual(received, expected, inspect(config));
  }
});

test('argument errors throw and queue nothing', async () => {
  const harlow = loaded();
  let delivered = 0;
  const f = () => { delivered += 1; };
  const cases = [
    [[{ prompt: '' }, {}, {}, f], 'TypeError', 'Expected (object, object, object, function, function) as arguments'],
    [[{ prompt: '' }, {}, {}, f, {}], 'TypeError', 'Expected (object, object, object, function, function) as arguments'],
    [[{ prompt: '' }, null, {}, f, f], 'TypeError', 'Expected (object, object, object, function, function) as arguments'],
    [[{}, {}, {}, f, f], 'TypeError', 'Expected predictionInput.prompt'],
    [[{ prompt: 5 }, {}, {}, f, f], 'TypeError', 'A string was expected'],
    [[{ prompt: '', images: { a: 5 } }, {}, {}, f, f], 'TypeError', 'Image values must be strings'],
    [[{ prompt: '' }, {}, { context_overflow_policy: 3 }, f, f], 'TypeError', 'Invalid context overflow policy'],
    [[{ prompt: '' }, {}, { context_overflow_policy: -1 }, f, f], 'TypeError', 'Invalid context overflow policy'],
    [[{ prompt: '' }, {}, { prompt_cache_all: undefined }, f, f], 'TypeError', 'A boolean was expected'],
    [[{ prompt: '' }, {}, { request_id: 7 }, f, f], 'TypeError', 'A string was expected'],
  ];
  for (const [args, name, message] of cases) {
    assert.throws(() => harlow.predict(...args), { name, message }, inspect(args));
  }
  // A prediction queued by mistake writes its record on a thread of the engine, later: one
  // more prediction, awaited, comes after any of them, and none may have delivered anything.
  const sentinel = await run(harlow, { config: { request_id: 'after' } });
  assert.equal(sentinel.result.code, 0);
  assert.equal(delivered, 0);
  assert.equal(last(harlow, 'prediction_config').request_id, 'after');
});

test('what the engine throws resolves the promise with code 1 and zero statistics', async () => {
  const cases = [
    ['runtime_error', 'prediction fault'], ['string', 'prediction fault'],
    ['c_string', 'prediction fault'], ['other', 'Unknown exception during inferencing.'],
  ];
  for (const [fault, message] of cases) {
    const harlow = new llama.Harlow(1);
    harlow.loadModel(model(`throws-${fault}`, { kind: 'main', reply: 'x', faults: { predict: fault } }));
    const { result, stats } = await run(harlow);
    assert.deepEqual(result, { code: 1, message }, fault);
    assert.deepEqual(stats, { tokensPerSecond: 0, tokenCount: 0, promptTokenCount: 0,
      totalTokensCount: 0, contextLength: 0, cacheFileSizeBytes: 0 }, fault);
  }
  assert.deepEqual((await run(new mlx.Harlow(2))).result, { code: 1, message: 'No model loaded' });
});

test('a token callback that throws raises uncaught exceptions; later tokens still arrive', () => {
  const child = runNode(`
const h = new Harlow(1);
h.loadModel(mainModel);
const uncaught = [];
process.on('uncaughtException', (e) => uncaught.push(e.message));
let seen = 0;
h.predict({ prompt: '' }, {}, {}, () => { seen++; if (seen <= 2) throw new Error('t' + seen); },
  () => { throw new Error('event'); })
  .then(([result]) => console.log(JSON.stringify([result.code, seen, uncaught.length,
    uncaught.filter((m) => m === 'event').length])));`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, '[0,12,5,3]\n');
  assert.doesNotMatch(child.stderr, /DEP0168/);
});

test('stopGenerating during a throttled prediction: by its id, by another id, without an id', async () => {
  for (const [build, type] of [[llama, 1], [mlx, 2]]) {
    const harlow = new build.Harlow(type);
    harlow.loadModel(mainModel);
    harlow.throttle(20);
    const cases = [
      // [argument of stopGenerating, stopped]
      ['mine', true], ['theirs', false], [undefined, true],
    ];
    for (const [id, stopped] of cases) {
      let stopAfterFirst = true;
      const outputs = [];
      const done = harlow.predict({ prompt: '' }, {}, { request_id: 'mine' }, (o) => {
        outputs.push(o);
        if (stopAfterFirst) {
          stopAfterFirst = false;
          harlow.stopGenerating(id);
        }
      }, () => {});
      const [result, stats] = await done;
      if (stopped) {
        assert.deepEqual(result, { code: 0, message: 'Generation stopped' }, String(id));
        assert.ok(stats.tokenCount < 11, `${id}: ${stats.tokenCount}`);
        assert.notEqual(outputs.at(-1).type, build.SamplingOutputType.EOS_TOKEN);
      } else {
        assert.deepEqual(result, { code: 0, message: '' }, String(id));
        assert.equal(stats.tokenCount, 11);
      }
    }
  }
});

test('unloading during a prediction stops it', async () => {
  const harlow = loaded();
  harlow.throttle(20);
  let unloaded = false;
  const [result, stats] = await harlow.predict({ prompt: '' }, {}, {}, () => {
    if (!unloaded) unloaded = harlow.unload().code === 0;
  }, () => {});
  assert.equal(unloaded, true);
  assert.equal(result.message, 'Generation stopped');
  assert.ok(stats.tokenCount < 11);
  assert.deepEqual(harlow.getRuntimeLoadInfo(), {});
});

test('the object may be collected while its prediction runs', () => {
  const child = runNode(`
const settled = [];
for (let i = 0; i < 3; i++) {
  const h = new Harlow(1);
  h.loadModel(mainModel);
  h.throttle(5);
  let tokens = 0;
  h.predict({ prompt: '' }, {}, {}, () => { tokens++; global.gc(); }, () => {})
    .then(([result, stats]) => settled.push([result.code, stats.tokenCount, tokens]));
}
// One that never settles leaves the list short.
printWhenSettled(settled, 3, setInterval(() => global.gc(), 5));`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, JSON.stringify([[0, 11, 12], [0, 11, 12], [0, 11, 12]]) + '\n');
});

test('a throttle too long for the clock waits until the prediction is stopped', async () => {
  // 2^62 ms does not fit the clock's nanoseconds: it saturates instead of wrapping to no delay.
  for (const delay of [2 ** 62, Number.MAX_SAFE_INTEGER]) {
    const harlow = loaded();
    harlow.throttle(delay);
    let tokens = 0;
    const done = harlow.predict({ prompt: '' }, {}, {}, () => { tokens++; }, () => {});
    await new Promise((resolve) => setTimeout(resolve, 300));
    const seen = tokens;
    harlow.stopGenerating();
    const [result, stats] = await done;
    assert.ok(seen <= 1, `${delay}: ${seen} tokens before the stop`);
    assert.deepEqual(result, { code: 0, message: 'Generation stopped' }, String(delay));
    assert.ok(stats.tokenCount <= 1, `${delay}: ${stats.tokenCount}`);
  }
});
