// What a hostile but plausible host hands the add-on or holds around it: objects whose getters
// answer differently between reads or throw, Proxies that count what is asked of them, and
// prototypes whose setters throw for the keys of the add-on's results. Every property is read
// once and worked on as read; every result is built of own properties and every promise settles.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import test from 'node:test';

import { checkEachKeyReadOnce } from '../../platform/addon_support/test/hostile_objects.mjs';
import { AsrEngine, loadedEngine, loaderPath, parakeetBundle, speechWav } from './helpers.mjs';

const noop = () => {};
const silence = new Float32Array(1600);

// Each method that reads a host's object, with arguments that hold every key it reads (nested
// ones included) and a call that answers what can be compared between two runs.
function rows() {
  const offline = loadedEngine();
  const streams = loadedEngine();
  const pushes = loadedEngine();
  assert.equal(pushes.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 1000 } },
    noop).code, 0);
  const started = async (params) => {
    const result = streams.streamInit(params, noop);
    if (result.code === 0) await streams.streamFinish({ mode: 0 });
    return result;
  };
  const processor = (params) => [{ processor_params: params }];
  return {
    pushes,
    rows: [
      ['load', [{ model_path: parakeetBundle, python_path: '/usr/bin/python3' }],
        (params) => new AsrEngine().load(params)],
      ['transcribe pcm', [{ type: 'pcm', data: silence, sample_rate: 16000 }],
        (audio) => offline.transcribe(audio, {}, noop, noop)],
      ['transcribe encoded', [{ type: 'encoded', data: speechWav }],
        (audio) => offline.transcribe(audio, {}, noop, noop)],
      ['streamInit parakeet', processor({ type: 'parakeet', left_context_ms: 1000, chunk_ms: 500,
        right_context_ms: 500, max_symbols_per_step: 5, max_speculative_lookahead_ms: 200,
        window_prefill_speculative_cadence_ms: 200 }), started],
      ['streamInit local_agreement', processor({ type: 'local_agreement', transcribe_cadence_ms: 500,
        trim_audio_buffer_threshold_ms: 5000, cutoff_lookback_ms: 100, dedup_max_gap_ms: 100,
        dedup_max_units: 3, agreed_holdback_units: 1, unitization_params: { type: 'word' },
        comparator_params: { type: 'text', normalized: true }, beyond_buffer_timestamp_tolerance_ms: 50,
        timeline_params: { timeline_file_path: '/nonexistent/timeline' } }), started],
      ['streamInit n_segment', processor({ type: 'n_segment', transcribe_cadence_ms: 500,
        required_unconfirmed_segments: 2 }), started],
      ['streamInit full_buffer', processor({ type: 'full_buffer', transcribe_cadence_ms: 500 }), started],
      ['streamAddAudioChunk', [{ audio: { data: silence, sample_rate: 16000 } }],
        (chunk) => pushes.streamAddAudioChunk(chunk)],
      ['streamFinish without a stream', [{ mode: 0 }], (params) => new AsrEngine().streamFinish(params)],
    ],
  };
}

test('every key is read once and the call works on what was read', async (t) => {
  const { pushes, rows: table } = rows();
  t.after(() => pushes.streamFinish({ mode: 0 }));
  const checked = await checkEachKeyReadOnce(assert, table);
  assert.ok(checked > 100, `${checked} rows`);
});

test('the samples copied are those of the array tested, as it is once every getter has run', async () => {
  // A converter that tested two reads of `data` and copied a third would copy 4 bytes per
  // element of the Uint8Array, past its end; one that took the length before the sample rate's
  // getter ran would copy from a buffer that is gone.
  const engine = loadedEngine();
  assert.equal(engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 1000 } },
    noop).code, 0);
  const ok = [{ code: 0, message: '' }, { code: 0, message: '' }];
  const emptied = [{ code: 1, message: 'Failed to buffer audio chunk' }, { code: 1, message: 'Invalid PCM audio buffer' }];
  const rows = [
    // [name, the data and sample rate a chunk and a recording are given, what push and transcribe answer]
    ...[64, 1 << 20].map((bytes) => [`a getter answering a Float32Array twice, then a ${bytes}-byte Uint8Array`,
      () => {
        const answers = [new Float32Array(16), new Float32Array(16), new Uint8Array(bytes)];
        let reads = 0;
        return { get data() { return answers[Math.min(reads++, 2)]; }, sample_rate: 16000 };
      }, ok]),
    ["the sample rate's getter detaches the array's buffer", () => {
      const data = new Float32Array(1600);
      return { data, get sample_rate() { structuredClone(data.buffer, { transfer: [data.buffer] }); return 16000; } };
    }, emptied],
    ["the sample rate's getter shrinks the array's resizable buffer to nothing", () => {
      const data = new Float32Array(new ArrayBuffer(6400, { maxByteLength: 6400 }));
      return { data, get sample_rate() { data.buffer.resize(0); return 16000; } };
    }, emptied],
  ];
  for (const [name, audio, [pushed, transcribed]] of rows) {
    assert.deepEqual(engine.streamAddAudioChunk({ audio: audio() }), pushed, name);
    const recording = Object.defineProperties({ type: 'pcm' }, Object.getOwnPropertyDescriptors(audio()));
    assert.deepEqual((await engine.transcribe(recording, {}, noop, noop)).result, transcribed, name);
  }
  await engine.streamFinish({ mode: 0 });
});

test('results are own properties and every promise settles whatever setters the prototypes hold', () => {
  // Every key the add-on puts on an object it makes has a setter on Object.prototype that
  // throws (and counts), from before the add-on is loaded. What each call answers, what each
  // callback receives and what each promise settles with are compared with a run on plain
  // prototypes.
  const keys = ['AsrEngine', 'code', 'message', 'result', 'stats', 'segment', 'start_time_ms',
    'end_time_ms', 'progress', 'type', 'full_transcript', 'incremental_transcript',
    'speculative_transcript', 'live_metrics', 'error_message', 'last_committed_timestamp_ms',
    'last_processed_timestamp_ms', 'asr_model_call_latency_ms', 'audio_buffer_length_ms'];
  const run = (hostile) => spawnSync(process.execPath, ['-e', `
    const loaderPath = ${JSON.stringify(loaderPath)};
    const parakeetBundle = ${JSON.stringify(parakeetBundle)};
    const keys = ${JSON.stringify(keys)};
    const hits = new Map();
    if (${hostile}) {
      for (const key of keys) {
        Object.defineProperty(Object.prototype, key, { configurable: true,
          set(v) { hits.set(key, (hits.get(key) ?? 0) + 1); throw new Error('setter ' + key); } });
      }
    }
    const { readFileSync } = require('node:fs');
    const wav = readFileSync(require('node:path').join(parakeetBundle, '..', 'speech.wav'));
    const { AsrEngine } = require(loaderPath);
    const exported = Object.hasOwn(require(loaderPath), 'AsrEngine');
    // Own properties only, as JSON shows them (undefined spelled out); a stream result by the
    // names of its own keys and its type, since its timings differ from run to run.
    const own = (v) => JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x)
      ? Object.fromEntries(Object.getOwnPropertyNames(x).map((n) => [n, x[n] === undefined ? 'undefined' : x[n]]))
      : x));
    const shape = (v) => Object.getOwnPropertyNames(v).join() + ' ' + Object.getOwnPropertyDescriptor(v, 'type')?.value +
      ' ' + (v.live_metrics ? Object.getOwnPropertyNames(v.live_metrics).join() : '');
    const seen = new Map();
    const note = (what, form = own) => (v) => { if (!seen.has(what)) seen.set(what, new Set()); seen.get(what).add(form(v)); };
    const settled = new Map();
    const track = (what, promise) => promise.then((v) => settled.set(what, own(v)),
                                                  (e) => settled.set(what, 'rejected ' + e.message));
    (async () => {
      const engine = new AsrEngine();
      note('load')(engine.load({ model_path: parakeetBundle }));
      track('transcribe', engine.transcribe({ type: 'encoded', data: wav }, {}, note('segment'), note('progress')));
      track('transcribe failing', engine.transcribe({ type: 'pcm', data: new Float32Array(8), sample_rate: 8000 }, {},
        () => {}, () => {}));
      note('streamInit')(engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 500 } }, note('stream', shape)));
      const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
      const samples = Float32Array.from(pcm, (v) => v / 32768);
      note('push')(engine.streamAddAudioChunk({ audio: { data: samples, sample_rate: 16000 } }));
      track('streamFinish', engine.streamFinish({ mode: 1 }));
      const failing = new AsrEngine();
      failing.load({ model_path: parakeetBundle });
      failing.streamInit({ processor_params: { type: 'parakeet', chunk_ms: -5 } }, note('stream error', shape));
      failing.streamAddAudioChunk({ audio: { data: samples, sample_rate: 16000 } });
      track('failing streamFinish', failing.streamFinish({ mode: 1 }));
      track('streamFinish without a stream', new AsrEngine().streamFinish({ mode: 0 }));
      const deadline = Date.now() + 20000;
      while (settled.size < 5 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => setTimeout(r, 50));
      for (const key of keys) delete Object.prototype[key];
      console.log(JSON.stringify({ exported, hits: Object.fromEntries(hits),
        seen: Object.fromEntries([...seen].map(([k, v]) => [k, [...v].sort()])),
        settled: Object.fromEntries([...settled].sort()) }));
    })();
  `], { encoding: 'utf8', env: process.env, timeout: 60_000 });
  const [plain, hostile] = [run(false), run(true)].map((child) => {
    assert.equal(child.signal, null, child.stderr);
    assert.equal(child.status, 0, child.stderr);
    assert.doesNotMatch(child.stderr, /callback threw|setter/);
    return JSON.parse(child.stdout);
  });
  assert.equal(Object.keys(plain.settled).length, 5, JSON.stringify(plain));
  for (const what of ['segment', 'progress', 'stream', 'stream error']) {
    assert.ok(plain.seen[what]?.length > 0, `${what}: ${JSON.stringify(plain.seen)}`);
  }
  assert.deepEqual(hostile, plain);
  assert.deepEqual(plain.hits, {});
  assert.equal(plain.exported, true);
});
