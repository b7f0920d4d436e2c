// What a hostile but plausible host hands the add-on or holds around it: objects whose getters
// answer differently between reads or throw, Proxies that count what is asked of them, arrays
// whose getters grow them, and prototypes whose setters throw for the keys and indices of the
// add-on's results. Every property is read once and worked on as read; every result is built
// of own properties and every promise settles.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { checkEachKeyReadOnce } from '../../platform/addon_support/test/hostile_objects.mjs';
import {
  draftModel, embeddingModel, last, llama, llamaPath, loaded, mainModel, scratch, visionModel,
} from './helpers.mjs';

const noop = () => {};

const LOAD = {
  n_ctx: 1024, n_batch: 256, n_ubatch: 128, n_gpu_layers: 9, n_gpu_layers_exclude_moe: 1, n_threads: 4,
  main_gpu: 1, tensor_split: [0.5, 0.25], split_mode: 2, disabled_gpus: [1, 3], no_kv_offload: true,
  seed: 7, logits_all: true, vocab_only: false, use_mmap: false, use_direct_io: true, use_mlock: false,
  rope_freq_base: 1000.5, rope_freq_scale: 0.5, n_parallel: 2, kv_unified: true, num_experts_used: 2,
  flash_attn: true, vendor_lib_path: '/vendor', mmproj_path: '/mmproj',
  speculativeDecoding: { type: 'draftMtp', draftMtp: { nMax: 8, nMin: 2 } },
  cache_type_k: 'q8_0', cache_type_v: 'q4_0',
  mlx_kv_cache_quantization: { kv_bits: 4, kv_group_size: 64, quantization_kv_start: 16 },
  mlx_context_auto_fit: true, mlx_disk_cache: false,
};
const GENERATION = {
  n_threads: 2, n_predict: 2, n_keep: 1, input_prefix: '<', input_suffix: '>', memory_f16: false,
  interactive: true, multiline_input: true, antiprompt: ['User:', ''], tool_call_stop_strings: ['</tool>'],
};
const INFERENCE_V0 = {
  ...GENERATION, seed: 3, n_probs: 2, min_keep: 1, top_k: 20, top_p: 0.5, min_p: 0.1, typical_p: 0.9,
  temp: 0.7, repeat_penalty: 1.2, repeat_last_n: 32, frequency_penalty: 0.1, presence_penalty: 0.2,
  mirostat: 1, mirostat_tau: 4, mirostat_eta: 0.2, logit_bias: { 15: -1.5, 42: 2 }, grammar: 'root ::= "a"',
  jsonSchema: '{}',
};
const SAMPLING = {
  seed: 3, nProbs: 2, minKeep: 1, topK: 20, topP: 0.5, minP: 0.1, typicalP: 0.9, temp: 0.7,
  repeatPenalty: 1.2, repeatLastN: 32, frequencyPenalty: 0.1, presencePenalty: 0.2, mirostat: 1,
  mirostatTau: 4, mirostatEta: 0.2, logitBias: { 7: 1 },
  structuredOutput: { constraintType: 1, constraint: '{"type":"object"}' },
};
const VERSIONED = {
  ...GENERATION, sampling: SAMPLING,
  samplingSwitches: [{ id: 'tool', startStrings: ['<tool>'], endStrings: ['</tool>'], samplingParams: { topK: 5 } }],
  lazyGrammar: { triggers: ['{', '['], grammar: 'root ::= "x"' },
};
const INFERENCE_V1 = { version: 1, ...VERSIONED, speculativeDecoding: { enabled: true, nDraft: 4, nReuse: 2, minP: 0.3 } };
const INFERENCE_V2 = { version: 2, ...VERSIONED, speculativeDecoding: { enabled: false, nDraftExact: 1,
  nDraftMin: 2, nDraftMax: 3, nReuse: 4, minP: 0.25 } };
const INPUT = { prompt: 'Say hi', images: { photo: 'base64:AAAA' } };
const CONFIG = { prompt_cache_all: true, prompt_cache_ro: false, path_prompt_cache: '/cache', context_overflow_policy: 2,
  session_id: 'session', request_id: 'request' };

// Each method that reads a host's object, with arguments that hold every key it reads (nested
// ones and array elements included) and a call that answers what can be compared between two
// runs: what it returned, with the record the engine received.
function rows() {
  const harlow = loaded();
  harlow.loadEmbeddingModel({ model_path: embeddingModel }, noop);
  harlow.newRetrievalSession(mkdtempSync(join(scratch, 'host-objects-')));
  const received = (name, returned) => ({ returned, record: last(harlow, name) });
  const predicted = async (input, inference, config) => {
    const [result] = await harlow.predict(input, inference, config, noop, noop);
    return { result, input: last(harlow, 'prediction_input'), config: last(harlow, 'prediction_config') };
  };
  return [
    ['loadModelWithConfig', [LOAD], (options) => received('load_params', harlow.loadModelWithConfig(mainModel, options, noop))],
    ['loadDraftModel', [LOAD], (options) => received('draft_load_params', harlow.loadDraftModel(draftModel, options))],
    ['predict without a version', [INPUT, INFERENCE_V0, CONFIG], predicted],
    ['predict version 1', [INPUT, INFERENCE_V1, CONFIG], predicted],
    ['predict version 2', [INPUT, INFERENCE_V2, CONFIG], predicted],
    ['loadEmbeddingModel', [{ model_path: embeddingModel, n_ctx: 256, n_batch: 128, n_gpu_layers: 2, seed: 9,
      use_mmap: false, use_mlock: false, force_model_overwrite: true }],
    (params) => received('emb_load_params', harlow.loadEmbeddingModel(params, noop))],
    ['uploadDoc', [{ doc_id: 'doc', text: 'one. two. three.' }, { parse_by: 'regex', max_words: 3, regex: '\\.' }],
      async (doc, params) => received('doc_upload', await harlow.uploadDoc(doc, params, noop))],
    ['retrieve', [{ max_num_results: 2, affinity_threshold: 0.1, k_nearest_neighbors: 1 }],
      (params) => received('retrieval', harlow.retrieve('two', params))],
    ['detokenize', [[72, 105]], (tokens) => received('detokenize', harlow.detokenize(tokens))],
  ];
}

test('every key and element is read once and the call works on what was read', async () => {
  // The load readers' failures come as a TypeError with the text (the loads' own rule);
  // everywhere else the getter's own exception comes out.
  const checked = await checkEachKeyReadOnce(assert, rows(), {
    accepts: (name, error, thrown) => (name === 'loadModelWithConfig' || name === 'loadDraftModel'
      ? thrown instanceof TypeError && thrown.message === error.message : thrown === error),
  });
  assert.ok(checked > 600, `${checked} rows`);
});

test('an array whose element getters keep appending to it is walked to its length as first read', async () => {
  // Each element's getter appends another such element, up to a thousand: a walk that asked
  // for the length again before each element would read all of them.
  const growing = (value) => {
    const array = [];
    let reads = 0;
    const add = () => Object.defineProperty(array, array.length, { enumerable: true, configurable: true,
      get() { reads++; if (array.length < 1000) add(); return value; } });
    add();
    return { array, reads: () => reads };
  };
  const harlow = loaded();
  const rows = [
    // [what, element, call with the array, what the engine received]
    ['disabled_gpus', 1, (a) => harlow.loadModelWithConfig(mainModel, { disabled_gpus: a }, noop),
      () => last(harlow, 'load_params').disabled_gpus],
    ['tensor_split', 0.5, (a) => harlow.loadModelWithConfig(mainModel, { tensor_split: a }, noop),
      () => last(harlow, 'load_params').tensor_split.slice(0, 2)],
    ['antiprompt', 'stop', (a) => harlow.predict({ prompt: 'p' }, { antiprompt: a }, {}, noop, noop),
      () => last(harlow, 'prediction_config').inference_params.antiprompt],
    ['lazyGrammar triggers', '{', (a) => harlow.predict({ prompt: 'p' },
      { version: 2, lazyGrammar: { triggers: a, grammar: 'g' } }, {}, noop, noop),
    () => last(harlow, 'prediction_config').inference_params.lazyGrammar.triggers],
    ['detokenize', 72, (a) => harlow.detokenize(a), () => [last(harlow, 'detokenize')]],
  ];
  for (const [what, element, call, receivedFirst] of rows) {
    const { array, reads } = growing(element);
    await call(array);
    assert.equal(reads(), 1, what);
    assert.deepEqual(receivedFirst(), what === 'tensor_split' ? [0.5, 0] : [element], what);
  }
});

test('results are own properties and every promise settles whatever setters the prototypes hold', () => {
  // Every key the add-on puts on an object it makes, and the first indices of its arrays, have
  // a setter on Object.prototype (Array.prototype) that throws and counts, from before the
  // add-on is loaded (Node's own assignments aside). What each call answers, what each callback receives and what each promise
  // settles with are compared with a run on plain prototypes.
  const keys = [
    'Harlow', 'PredictionInput', 'PredictionStats', 'SamplingOutput', 'SamplingOutputType', 'Result',
    'Error', 'EmbModelLoadParams', 'DocUploadParams', 'RetrievalParams', 'prompt', 'images', 'probs',
    'tok', 'UNKNOWN', 'PREDICTION', 'STOP_STRING', 'max_num_results', 'affinity_threshold',
    'k_nearest_neighbors', 'parse_by', 'max_words', 'code', 'message', 'contextLength', 'tokensPerSecond',
    'tokenCount', 'promptTokenCount', 'totalTokensCount', 'cacheFileSizeBytes', 'totalDraftTokensCount',
    'ignoredDraftTokensCount', 'acceptedDraftTokensCount', 'tokens', 'token', 'stop_string',
    'text_to_send', 'samplingSwitchId', 'type', 'id', 'text', 'log_prob', 'candidates', 'fromDraft',
    'cachedTokens', 'totalPromptTokens', 'prefillTokensProcessed', 'session_name', 'working_directory',
    'session_id', 'session_data_size_bytes', 'session_data_rel_path', 'embd_model_load_params', 'n_ctx',
    'n_batch', 'n_gpu_layers', 'model_path', 'seed', 'use_mmap', 'use_mlock', 'processed_docs',
    'in_memory_size_bytes', 'params', 'regex', 'doc', 'doc_id', 'size_bytes', 'retrievals', 'chunk_idx',
    'affinity_score', 'cited_text', 'source_id', 'start_line_number', 'end_line_number',
    'start_char_number', 'end_char_number', 'before_neighbors', 'after_neighbors',
  ];
  const run = (hostile) => spawnSync(process.execPath, ['-e', `
    const { mainModel, draftModel, embeddingModel, visionModel, sessions } = ${JSON.stringify({
      mainModel, draftModel, embeddingModel, visionModel, sessions: mkdtempSync(join(scratch, 'setters-')) })};
    const keys = ${JSON.stringify(keys)};
    const indices = ['0', '1', '2'];
    const hits = new Map();
    // The file of the code that assigned (built-ins such as Array.prototype.push passed over):
    // none for the add-on's deliveries and settlements, this script for its methods, node:...
    // for Node's own code, whose assignments (a module's id, a child pushed on a list) are
    // carried out as they would be without the setter.
    function assigner() {
      const saved = Error.prepareStackTrace;
      Error.prepareStackTrace = (_, sites) => sites;
      const holder = {};
      Error.captureStackTrace(holder, assigner);
      const sites = holder.stack;
      Error.prepareStackTrace = saved;
      return sites.slice(1).map((site) => site.getFileName()).find((file) => file) ?? '';
    }
    const setter = (key, name) => function set(value) {
      if (assigner().startsWith('node:')) {
        Object.defineProperty(this, key, { value, writable: true, enumerable: true, configurable: true });
        return;
      }
      hits.set(name, (hits.get(name) ?? 0) + 1);
      throw new Error('setter ' + name);
    };
    const install = () => {
      for (const key of keys) Object.defineProperty(Object.prototype, key, { configurable: true, set: setter(key, key) });
      for (const index of indices) {
        Object.defineProperty(Array.prototype, index, { configurable: true, set: setter(index, '[' + index + ']') });
      }
    };
    const remove = () => {
      for (const key of keys) delete Object.prototype[key];
      for (const index of indices) delete Array.prototype[index];
    };
    if (${hostile}) install();
    const addon = require(${JSON.stringify(llamaPath)});
    // Own properties only, as JSON shows them; timings are left out.
    const own = (v) => JSON.stringify(v, (k, x) => (k === 'tokensPerSecond' ? 'timing'
      : x && typeof x === 'object' ? (Array.isArray(x)
        ? Array.from({ length: x.length }, (_, i) => (Object.hasOwn(x, i) ? x[i] : 'hole'))
        : Object.fromEntries(Object.getOwnPropertyNames(x).map((n) => [n, x[n] === undefined ? 'undefined' : x[n]])))
      : x));
    const seen = new Map();
    const note = (what, v) => { if (!seen.has(what)) seen.set(what, new Set()); seen.get(what).add(own(v)); };
    const settled = new Map();
    const track = (what, promise) => promise.then((v) => settled.set(what, own(v)),
                                                  (e) => settled.set(what, 'rejected ' + e.message));
    const { Harlow } = addon;
    // Option objects without a prototype: the setters' keys are not options they hold.
    const bare = (o) => Object.assign(Object.create(null), o);
    note('exports', Object.getOwnPropertyNames(addon));
    note('templates', [addon.PredictionInput, addon.PredictionStats(), addon.SamplingOutput(), addon.SamplingOutputType,
      addon.Result(), addon.Error(), addon.EmbModelLoadParams, addon.DocUploadParams, addon.RetrievalParams]);
    const h = new Harlow(1);
    note('load', h.loadModelWithConfig(mainModel, bare({}), () => {}));
    note('runtime', h.getRuntimeLoadInfo());
    note('draft', h.loadDraftModel(draftModel, bare({})));
    note('vision', h.loadVisionModel(visionModel));
    note('tokenize', h.tokenize('hi', true));
    note('embedding', h.loadEmbeddingModel(bare({ model_path: embeddingModel }), () => {}));
    note('embed', h.embedString('some words'));
    note('new session', h.newRetrievalSession(sessions, 'named')[0]);
    note('embedding tokens', h.embeddingModelTokenize('a b', false));
    const upload = h.uploadDoc(bare({ doc_id: 'd', text: 'one. two. three.' }), bare({ parse_by: 'regex', regex: '\\\\.' }),
      (text, value) => note('upload progress', [text, value]));
    track('upload', upload);
    upload.then(() => {
      note('session', h.getCurrentRetrievalSession()[1].processed_docs);
      note('list', addon.Harlow.listRetrievalSessionsInPath(sessions)[1].map((s) => s.session_name));
      note('retrieve', h.retrieve('two', bare({ max_num_results: 2, k_nearest_neighbors: 1 })));
      note('has', h.hasDoc('d'));
    });
    // With the draft model and candidates asked for, and without either: the outputs of the
    // two shapes are built in two ways.
    track('predict', h.predict(bare({ prompt: 'p', images: bare({ i: 'x' }) }), bare({ n_predict: 4, n_probs: 2 }), bare({}),
      (output) => note('output', output), (type, payload) => note('event', [type, payload])));
    const g = new Harlow(1);
    g.loadModelWithConfig(mainModel, bare({}), () => {});
    track('predict plain', g.predict(bare({ prompt: 'p' }), bare({ n_predict: 3 }), bare({}),
      (output) => note('plain output', output), () => {}));
    track('predict without a model', new Harlow(1).predict(bare({ prompt: 'p' }), bare({}), bare({}), () => {}, () => {}));
    track('upload without a session', new Harlow(1).uploadDoc(bare({ doc_id: 'x' }), bare({}), () => {}));
    (async function wait(deadline) {
      if (settled.size < 5 && Date.now() < deadline) return setTimeout(() => wait(deadline), 10);
      await new Promise((r) => setTimeout(r, 50));
      remove();
      console.log(JSON.stringify({ hits: Object.fromEntries(hits),
        seen: Object.fromEntries([...seen].map(([k, v]) => [k, [...v].sort()])),
        settled: Object.fromEntries([...settled].sort()) }));
    })(Date.now() + 20000);
  `], { encoding: 'utf8', env: process.env, timeout: 60_000 });
  const [plain, hostile] = [run(false), run(true)].map((child) => {
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    assert.doesNotMatch(child.stderr, /setter|Uncaught|AddressSanitizer/);
    return JSON.parse(child.stdout.split('\n').filter((line) => line.startsWith('{')).at(-1));
  });
  assert.equal(Object.keys(plain.settled).length, 5, JSON.stringify(plain));
  for (const what of ['output', 'plain output', 'event', 'upload progress', 'session', 'retrieve']) {
    assert.ok(plain.seen[what]?.length > 0, `${what}: ${JSON.stringify(plain.seen)}`);
  }
  assert.deepEqual(hostile, plain);
  assert.deepEqual(plain.hits, {});
});
