// Live streams through the add-on: every processor kind, the flush ordering of streamFinish,
// and the stream's states.
import assert from 'node:assert/strict';
import test from 'node:test';

import { AsrEngine, loadedEngine, speechSamples, speechText, voxtralBundle } from './helpers.mjs';

const METRIC_KEYS = ['last_committed_timestamp_ms', 'last_processed_timestamp_ms',
  'asr_model_call_latency_ms', 'audio_buffer_length_ms'];
const OK = { code: 0, message: '' };
const chunkOf = (data, sample_rate = 16000) => ({ audio: { data, sample_rate } });

function pushAll(engine, samples, chunk = 1600) {
  for (let i = 0; i < samples.length; i += chunk) {
    assert.deepEqual(engine.streamAddAudioChunk(chunkOf(samples.subarray(i, i + chunk))), OK);
  }
}

// The text a stream's results add up to: the last full transcript, or the committed
// incremental pieces in order.
function transcriptOf(results) {
  const full = results.filter((r) => r.type === 'full');
  if (full.length) return full.at(-1).full_transcript;
  return results.filter((r) => r.type === 'incremental').map((r) => r.incremental_transcript).join('');
}
const normal = (text) => text.replace(/\s+/g, ' ').trim();

function checkShape(result) {
  const keys = {
    full: ['type', 'full_transcript', 'live_metrics'],
    incremental: ['type', 'incremental_transcript', 'speculative_transcript', 'live_metrics'],
    error: ['type', 'error_message'],
  }[result.type];
  assert.ok(keys, `unknown result ${JSON.stringify(result)}`);
  assert.deepEqual(Object.keys(result), keys);
  if (result.live_metrics) {
    assert.deepEqual(Object.keys(result.live_metrics), METRIC_KEYS);
    for (const key of METRIC_KEYS) {
      const v = result.live_metrics[key];
      assert.ok(v === undefined || Number.isInteger(v), `${key}: ${v}`);
    }
  }
}

// The recording and a second of silence. The re-transcribing kinds run the model once a
// cadence of new audio has come in (1 s here) and their finish transcribes nothing more, so
// audio after the last pass is never heard; with a second of silence behind the speech, the
// last pass hears all of it however the stream's worker batches the pushes.
function paddedSpeech() {
  const speech = speechSamples();
  const padded = new Float32Array(speech.length + 16000);
  padded.set(speech);
  return padded;
}

test('each built processor kind transcribes a stream and flushes on finish', async () => {
  const kinds = [
    ['full_buffer', { type: 'full_buffer', transcribe_cadence_ms: 1000 }],
    ['n_segment', { type: 'n_segment', transcribe_cadence_ms: 1000, required_unconfirmed_segments: 1 }],
    ['local_agreement words', { type: 'local_agreement', transcribe_cadence_ms: 1000,
      trim_audio_buffer_threshold_ms: 20000, cutoff_lookback_ms: 1000, dedup_max_gap_ms: 500,
      dedup_max_units: 4, agreed_holdback_units: 0, unitization_params: { type: 'word' },
      comparator_params: { type: 'text', normalized: true }, timeline_params: 'ignored' }],
    // Cuts behind committed sentences: the next pass must not commit their punctuation again.
    // Pushes of 500 ms, 20 ms apart, so that the worker runs a pass for each.
    ['local_agreement words, exact, cut often, paced', { type: 'local_agreement', transcribe_cadence_ms: 500,
      trim_audio_buffer_threshold_ms: 500, cutoff_lookback_ms: 100, dedup_max_gap_ms: 500,
      dedup_max_units: 4, agreed_holdback_units: 1, unitization_params: { type: 'word' },
      comparator_params: { type: 'text', normalized: false } }],
    ['parakeet defaults', { type: 'parakeet' }],
    ['parakeet short windows', { type: 'parakeet', left_context_ms: 2000, chunk_ms: 500,
      right_context_ms: 500, max_speculative_lookahead_ms: 500 }],
    // 64-bit read: a 32-bit conversion would wrap this to a negative count and fail the stream.
    ['parakeet 2^31 + 5 symbols', { type: 'parakeet', chunk_ms: 500, max_symbols_per_step: 2 ** 31 + 5 }],
  ];
  const engine = loadedEngine();
  for (const [name, processor_params] of kinds) {
    const results = [];
    assert.deepEqual(engine.streamInit({ processor_params }, (r) => results.push(r)), OK, name);
    if (name.endsWith('paced')) {
      const samples = paddedSpeech();
      for (let i = 0; i < samples.length; i += 8000) {
        assert.deepEqual(engine.streamAddAudioChunk(chunkOf(samples.subarray(i, i + 8000))), OK);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    } else {
      pushAll(engine, paddedSpeech());
    }
    assert.deepEqual(await engine.streamFinish({ mode: 1 }), OK, name);
    const count = results.length;
    results.forEach(checkShape);
    assert.ok(!results.some((r) => r.type === 'error'), `${name}: ${JSON.stringify(results)}`);
    assert.equal(transcriptOf(results), speechText, name);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(results.length, count, `${name}: results after the finish settled`);
  }
});

// Audio for the scripted streaming model: every 80 ms step holds one byte b of the text at the
// level (5 + b) / 256, which the model answers with the token of that byte; a step of silence
// on each side.
function spelled(text) {
  const bytes = Buffer.from(text, 'utf8');
  const samples = new Float32Array((bytes.length + 2) * 1280);
  bytes.forEach((b, i) => samples.fill((5 + b) / 256, (i + 1) * 1280, (i + 2) * 1280));
  return samples;
}

test('a native stream over a streaming model delivers its pieces as committed text', async () => {
  const engine = loadedEngine(voxtralBundle);
  const results = [];
  assert.deepEqual(engine.streamInit({ processor_params: { type: 'native' } }, (r) => results.push(r)), OK);
  pushAll(engine, spelled(speechText), 1000);
  assert.deepEqual(await engine.streamFinish({ mode: 1 }), OK);
  results.forEach(checkShape);
  assert.ok(results.length > 0);
  for (const r of results) {
    assert.equal(r.type, 'incremental', JSON.stringify(r));
    assert.equal(r.speculative_transcript, '');
  }
  assert.equal(transcriptOf(results), speechText);
});

test('a processor check failing on the first audio arrives once as an error result', async () => {
  const engine = loadedEngine();
  const results = [];
  assert.deepEqual(engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 0 } },
                                     (r) => results.push(r)), OK);
  pushAll(engine, speechSamples());
  assert.deepEqual(engine.streamAddAudioChunk(chunkOf(new Float32Array(160))), OK);
  // A stream that failed does not finish as a success.
  assert.deepEqual(await engine.streamFinish({ mode: 1 }), { code: 1, message: 'chunk_ms must be > 0' });
  assert.equal(results.length, 1);
  checkShape(results[0]);
  assert.deepEqual(results[0], { type: 'error', error_message: 'chunk_ms must be > 0' });
});

test('configurations the library refuses leave no stream, and another kind can follow', async () => {
  const cases = [
    ['native over Parakeet', loadedEngine(), { type: 'native' },
      'ExecuTorchEngine direct streaming transcription sessions are not supported for Parakeet'],
    ['native without a model', new AsrEngine(), { type: 'native' },
      'ExecuTorchEngine streaming transcription failed: model not loaded'],
    ['n_segment with 0 segments', loadedEngine(), { type: 'n_segment', transcribe_cadence_ms: 100,
      required_unconfirmed_segments: 0 }, 'required_unconfirmed_segments must be > 0, got 0'],
    ['n_segment with -3 segments', loadedEngine(), { type: 'n_segment', transcribe_cadence_ms: 100,
      required_unconfirmed_segments: -3 }, 'required_unconfirmed_segments must be > 0, got -3'],
  ];
  for (const [name, engine, processor_params, message] of cases) {
    const result = engine.streamInit({ processor_params }, () => {});
    assert.deepEqual(result, { code: 1, message }, name);
    assert.deepEqual(await engine.streamFinish({ mode: 1 }), { code: 1, message: 'Stream not initialized' }, name);
    assert.deepEqual(engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 100 } },
                                       () => {}), OK, name);
    assert.deepEqual(await engine.streamFinish({ mode: 0 }), OK, name);
  }
});

test('one stream per object: a second init is refused, other objects are independent', async () => {
  const a = loadedEngine();
  const b = loadedEngine();
  const results = [];
  const params = { processor_params: { type: 'full_buffer', transcribe_cadence_ms: 500 } };
  assert.deepEqual(a.streamInit(params, (r) => results.push(r)), OK);
  assert.deepEqual(a.streamInit(params, () => assert.fail('second callback')),
                   { code: 1, message: 'Stream already initialized' });
  assert.deepEqual(b.streamInit(params, () => {}), OK);
  pushAll(a, paddedSpeech());
  assert.deepEqual(a.streamAddAudioChunk(chunkOf(new Float32Array(0))), { code: 1, message: 'Failed to buffer audio chunk' });
  assert.deepEqual(a.streamAddAudioChunk(chunkOf(new Float32Array(10), 8000)), { code: 1, message: 'Failed to buffer audio chunk' });
  assert.deepEqual(await a.streamFinish({ mode: 1 }), OK);
  assert.equal(transcriptOf(results), speechText);
  assert.deepEqual(await b.streamFinish({ mode: 1 }), OK);
  // A new stream after the finish.
  assert.deepEqual(a.streamInit(params, () => {}), OK);
  assert.deepEqual(await a.streamFinish({ mode: 0 }), OK);
});

test('two finishes at once: the second answers at once and the first flushes', async () => {
  const engine = loadedEngine();
  const results = [];
  engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 500 } }, (r) => results.push(r));
  pushAll(engine, speechSamples());
  const first = engine.streamFinish({ mode: 1 });
  const second = engine.streamFinish({ mode: 1 });
  assert.deepEqual(await second, { code: 1, message: 'Stream not initialized' });
  assert.deepEqual(await first, OK);
  assert.equal(normal(transcriptOf(results)), speechText);
});

test('a push while a finish holds the stream blocks, then finds no stream', async () => {
  const engine = loadedEngine();
  const one = speechSamples();
  const long = new Float32Array(one.length * 6);
  for (let i = 0; i < 6; i++) long.set(one, i * one.length);
  let slow = true;
  engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 200 } }, () => {
    if (!slow) return;
    slow = false;
    const until = Date.now() + 150;  // keeps the JavaScript thread busy while the finish starts
    while (Date.now() < until);
  });
  pushAll(engine, long);
  const finished = engine.streamFinish({ mode: 1 });
  const until = Date.now() + 150;
  while (Date.now() < until);
  assert.deepEqual(engine.streamAddAudioChunk(chunkOf(new Float32Array(160))),
                   { code: 1, message: 'Stream not initialized' });
  assert.deepEqual(await finished, OK);
});

test('200 streams with slow callbacks: every result arrives before the finish settles', async () => {
  const engine = loadedEngine();
  const samples = speechSamples().subarray(0, 25600);  // "Hello, world." and a pause
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  let expected = null;
  for (let i = 0; i < 200; i++) {
    const results = [];
    const delayMs = random() * 0.5;
    engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 500, right_context_ms: 500 } }, (r) => {
      const until = performance.now() + delayMs;
      while (performance.now() < until);
      results.push(r);
    });
    pushAll(engine, samples, 800 + Math.floor(random() * 4000));
    assert.deepEqual(await engine.streamFinish({ mode: 1 }), OK, `stream ${i}`);
    const text = normal(transcriptOf(results));
    expected ??= text;
    assert.equal(text, expected, `stream ${i}`);
    assert.ok(!results.some((r) => r.type === 'error'), `stream ${i}`);
  }
  assert.equal(expected, 'Hello, world.');
});
