// Sampling and inference options of predict, checked end to end: each options object goes
// through predict and the record the engine received is read back through the introspection
// query. Oracles: ToInt32 (x | 0) and Math.fround, JavaScript's own conversions.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { inspect } from 'node:util';

import { last, loaded } from './helpers.mjs';

const f = Math.fround;
const SAMPLING = {
  seed: -1, n_probs: 0, min_keep: 0, sampling_flag: false, top_k: 40, top_p: f(0.95),
  min_p: f(0.05), sampling_value_1: 0, sampling_value_2: f(0.1), sampling_value_3: 1,
  typical_p: 1, temp: f(0.8), repeat_penalty: f(1.1), repeat_last_n: 64, frequency_penalty: 0,
  presence_penalty: 0, mirostat: 0, mirostat_tau: 5, mirostat_eta: f(0.1), logit_bias: [],
  structured_output: { constraintType: 0, constraint: '' },
};
const SPECULATIVE = { enabled: null, nDraftExact: null, nDraftMax: null, nDraftMin: null,
  nReuse: null, minP: null };
const INFERENCE = {
  n_threads: null, n_predict: -1, inference_text: '', n_keep: 0, inference_count: 256,
  inference_flag: true, input_prefix: '', input_suffix: '', antiprompt: [],
  tool_call_stop_strings: [], memory_f16: true, interactive: false, multiline_input: false,
  sampling: SAMPLING, speculativeDecoding: SPECULATIVE, samplingSwitches: {}, lazyGrammar: null,
};

const harlow = loaded();
harlow.throttle(0);

async function received(inference) {
  const [result] = await harlow.predict({ prompt: '' }, inference, {}, () => {}, () => {});
  assert.equal(result.code, 0, result.message);
  return last(harlow, 'prediction_config').inference_params;
}

test('no keys give the defaults in every version', async () => {
  for (const inference of [{}, { version: 1 }, { version: 2 }]) {
    const record = await received(inference);
    assert.deepEqual(Object.keys(record), Object.keys(INFERENCE));
    assert.deepEqual(record, INFERENCE, inspect(inference));
  }
});

test('sampling keys in the snake_case spelling (no version) and the camelCase one', async () => {
  const cases = [
    // [snake_case keys, camelCase keys, expected sampling changes]
    [{ top_k: 50.7, seed: 2 ** 32 - 1 }, { topK: 50.7, seed: 2 ** 32 - 1 }, { top_k: 50, seed: -1 }],
    [{ n_probs: 3, min_keep: 2, repeat_last_n: -1 }, { nProbs: 3, minKeep: 2, repeatLastN: -1 },
      { n_probs: 3, min_keep: 2, repeat_last_n: -1 }],
    [{ temp: 0.7, top_p: 0.5, min_p: 0.2, typical_p: 0.9 },
      { temp: 0.7, topP: 0.5, minP: 0.2, typicalP: 0.9 },
      { temp: f(0.7), top_p: 0.5, min_p: f(0.2), typical_p: f(0.9) }],
    [{ repeat_penalty: 1.3, frequency_penalty: 0.1, presence_penalty: -0.1 },
      { repeatPenalty: 1.3, frequencyPenalty: 0.1, presencePenalty: -0.1 },
      { repeat_penalty: f(1.3), frequency_penalty: f(0.1), presence_penalty: f(-0.1) }],
    [{ mirostat: 2, mirostat_tau: 4.5, mirostat_eta: 0.3 },
      { mirostat: 2, mirostatTau: 4.5, mirostatEta: 0.3 },
      { mirostat: 2, mirostat_tau: 4.5, mirostat_eta: f(0.3) }],
    // Keys of the other spelling are ignored.
    [{ topK: 5 }, { top_k: 5 }, {}],
    [{ logit_bias: { 42: 2.5, 15: -100 } }, { logitBias: { 42: 2.5, 15: -100 } },
      { logit_bias: [[15, -100], [42, 2.5]] }],
    // An array as the bias map: its indices are the token ids.
    [{ logit_bias: [0.5, 1.5] }, { logitBias: [0.5, 1.5] }, { logit_bias: [[0, 0.5], [1, 1.5]] }],
  ];
  for (const [snake, camel, changes] of cases) {
    assert.deepEqual((await received(snake)).sampling, { ...SAMPLING, ...changes }, inspect(snake));
    assert.deepEqual((await received({ version: 2, sampling: camel })).sampling,
      { ...SAMPLING, ...changes }, inspect(camel));
  }
  // strtol-like names, and an array as the bias map.
  assert.deepEqual((await received({ logit_bias: { ' 7abc': 0.1, '-1': 1 } })).sampling.logit_bias,
    [[7, f(0.1)], [-1, 1]]);
  assert.deepEqual((await received({ version: 1, sampling: { logitBias: [0.5, 1.5] } }))
    .sampling.logit_bias, [[0, 0.5], [1, 1.5]]);
});

test('structured output in both spellings', async () => {
  const cases = [
    [{ grammar: 'root ::= "a"' }, { constraintType: 0, constraint: 'root ::= "a"' }],
    [{ grammar: 'g', jsonSchema: '{}' }, { constraintType: 1, constraint: '{}' }],
    [{ version: 2, sampling: { structuredOutput: { constraintType: 1, constraint: '{"type":"object"}' } } },
      { constraintType: 1, constraint: '{"type":"object"}' }],
    [{ version: 2, sampling: { structuredOutput: { constraint: 'g' } } },
      { constraintType: 0, constraint: '' }],
    [{ version: 1, sampling: { structuredOutput: { constraintType: 0, constraint: 'g' } } },
      { constraintType: 0, constraint: 'g' }],
  ];
  for (const [inference, expected] of cases) {
    assert.deepEqual((await received(inference)).sampling.structured_output, expected,
      inspect(inference));
  }
});

test('inference versions differ in where sampling and the other records come from', async () => {
  const cases = [
    [{ top_k: 20 }, { sampling: { ...SAMPLING, top_k: 20 } }],
    [{ version: 2, top_k: 20 }, {}],
    [{ version: 2, sampling: { topK: 20 } }, { sampling: { ...SAMPLING, top_k: 20 } }],
    [{ n_threads: 4, n_predict: 7.9, n_keep: 2, input_prefix: '<', input_suffix: '>',
      memory_f16: false, interactive: true, multiline_input: true, antiprompt: ['a', ''],
      tool_call_stop_strings: ['</t>'] },
    { n_threads: 4, n_predict: 7, n_keep: 2, input_prefix: '<', input_suffix: '>',
      memory_f16: false, interactive: true, multiline_input: true, antiprompt: ['a', ''],
      tool_call_stop_strings: ['</t>'] }],
    // Without a version the records of versions 1 and 2 are not looked at, however formed.
    [{ lazyGrammar: 5, samplingSwitches: 'x', speculativeDecoding: 1, sampling: 2 }, {}],
    [{ version: 1, speculativeDecoding: { nDraft: 8 } },
      { speculativeDecoding: { ...SPECULATIVE, nDraftMin: 8 } }],
    [{ version: 2, speculativeDecoding: { nDraft: 8 } }, {}],
    [{ version: 1, speculativeDecoding: { enabled: false, nReuse: 3, minP: 0.7 } },
      { speculativeDecoding: { ...SPECULATIVE, enabled: false, nReuse: 3, minP: f(0.7) } }],
    [{ version: 2, speculativeDecoding: { nDraftMax: 16, nDraftMin: 2, nDraftExact: 4, minP: 0.7 } },
      { speculativeDecoding: { ...SPECULATIVE, nDraftMax: 16, nDraftMin: 2, nDraftExact: 4, minP: f(0.7) } }],
    [{ version: 2, samplingSwitches: undefined, lazyGrammar: undefined }, {}],
    [{ version: 2, samplingSwitches: [] }, {}],
    [{ version: 2, sampling: { topK: 9 },
      samplingSwitches: [{ id: 'a', samplingParams: { topK: 5 } },
        { id: 'b', startStrings: ['<think>'], endStrings: ['</think>', ''], samplingParams: undefined }] },
    { sampling: { ...SAMPLING, top_k: 9 }, samplingSwitches: {
      a: { startStrings: [], endStrings: [], samplingParams: { ...SAMPLING, top_k: 5 } },
      b: { startStrings: ['<think>'], endStrings: ['</think>', ''], samplingParams: SAMPLING } } }],
    [{ version: 1, lazyGrammar: { triggers: [''], grammar: 'root ::= x' } },
      { lazyGrammar: { triggers: [''], grammar: 'root ::= x' } }],
  ];
  for (const [inference, changes] of cases) {
    assert.deepEqual(await received(inference), { ...INFERENCE, ...changes }, inspect(inference));
  }
});

test('option errors throw from predict and nothing reaches the engine', async () => {
  await received({ n_keep: 1 });
  const before = last(harlow, 'prediction_config');
  const cases = [
    // [inference options, error name, message]
    [{ top_k: '50' }, 'TypeError', 'A number was expected'],
    [{ temp: null }, 'TypeError', 'A number was expected'],
    // The earlier key is reported: antiprompt (step 9) before the sampling keys.
    [{ temp: 'x', antiprompt: 'stop' }, 'Error', 'An array was expected'],
    [{ grammar: 5 }, 'TypeError', 'A string was expected'],
    [{ logit_bias: { abc: 1 } }, 'TypeError', 'Logit bias keys must be strings representing numbers'],
    [{ logit_bias: { ' 7abc': 0.1, '-1': 1, b: 0 } }, 'TypeError',
      'Logit bias keys must be strings representing numbers'],
    [{ logit_bias: { 99999999999: 1 } }, 'TypeError', 'Logit bias keys must be strings representing numbers'],
    [{ logit_bias: { x: 'y' } }, 'TypeError', 'Logit bias keys must be strings representing numbers'],
    [{ logit_bias: { 5: '1' } }, 'TypeError', 'Logit bias values must be numbers'],
    [{ logit_bias: null }, 'TypeError', 'Cannot convert undefined or null to object'],
    [{ version: 2, sampling: { structuredOutput: { constraintType: 2, constraint: 'x' } } },
      'Error', 'Invalid constraint type'],
    [{ version: 2, sampling: { structuredOutput: { constraintType: -1, constraint: 'x' } } },
      'Error', 'Invalid constraint type'],
    [{ version: 2, sampling: { structuredOutput: { constraintType: 1, constraint: 5 } } },
      'TypeError', 'A string was expected'],
    [{ version: 0 }, 'TypeError', 'Invalid inference params version: 0'],
    [{ version: 3 }, 'TypeError', 'Invalid inference params version: 3'],
    [{ version: '2' }, 'TypeError', 'A number was expected'],
    [{ n_predict: 'x', input_prefix: 5 }, 'TypeError', 'A number was expected'],
    [{ antiprompt: 'stop' }, 'Error', 'An array was expected'],
    [{ antiprompt: ['a', 1] }, 'TypeError', 'A string was expected'],
    [{ version: 2, samplingSwitches: null }, 'Error', 'An array was expected'],
    [{ version: 2, samplingSwitches: [{ id: 'a' }, { id: 'a' }] }, 'Error',
      "Duplicate sampling switch ID found: 'a'"],
    [{ version: 2, samplingSwitches: [{ startStrings: ['x'] }] }, 'Error',
      "Each sampling switch config must have an 'id' field"],
    [{ version: 2, samplingSwitches: [{ id: 1 }] }, 'TypeError', 'A string was expected'],
    [{ version: 1, lazyGrammar: null }, 'TypeError', 'Lazy grammar must be an object'],
    [{ version: 1, lazyGrammar: {} }, 'Error', "Lazy grammar config must have a 'triggers' field"],
    [{ version: 1, lazyGrammar: { triggers: 'x' } }, 'TypeError',
      'Lazy grammar triggers must be an array of strings'],
    [{ version: 1, lazyGrammar: { triggers: [1] } }, 'TypeError', 'Lazy grammar triggers must be strings'],
    [{ version: 1, lazyGrammar: { triggers: [] } }, 'Error', 'Lazy grammar triggers must be a non-empty array'],
    [{ version: 1, lazyGrammar: { triggers: ['a'] } }, 'Error',
      "Lazy grammar config must have a 'grammar' field"],
    [{ version: 1, lazyGrammar: { triggers: ['a'], grammar: 1 } }, 'TypeError',
      'Lazy grammar grammar must be a string'],
    [{ version: 1, lazyGrammar: { triggers: ['a'], grammar: '' } }, 'Error',
      'Lazy grammar grammar must be non-empty'],
    [{ version: 2, speculativeDecoding: { enabled: 1 } }, 'TypeError', 'A boolean was expected'],
  ];
  let delivered = 0;
  const count = () => { delivered += 1; };
  for (const [inference, name, message] of cases) {
    assert.throws(() => harlow.predict({ prompt: '' }, inference, {}, count, count),
      (e) => e.constructor.name === name && e.message === message, inspect(inference));
  }
  // A prediction queued by mistake writes its record on a thread of the engine, later: one
  // more prediction, awaited, comes after any of them, and none may have delivered anything.
  const [result] = await harlow.predict({ prompt: '' }, { n_keep: 1 }, {}, () => {}, () => {});
  assert.equal(result.code, 0, result.message);
  assert.equal(delivered, 0);
  assert.deepEqual(last(harlow, 'prediction_config'), before);
});
