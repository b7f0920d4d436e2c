// Live text as JavaScript receives it: characters whole whatever pieces the model decodes them
// in, a stream that runs out of decoder positions ending with an error (and a finish that says
// so), and an open microphone in a quiet room keeping its stream small.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';

import { loadedEngine, speechSamples, transcribeAll, voxtralBundle } from './helpers.mjs';

const OK = { code: 0, message: '' };
const chunkOf = (data) => ({ audio: { data, sample_rate: 16000 } });

// Audio for the scripted streaming model: every 80 ms step holds one byte b of the text at the
// level (5 + b) / 256, which the model answers with the token of that byte; a step of silence
// on each side. A character of n bytes is decoded in n pieces.
function spelled(text) {
  const bytes = Buffer.from(text, 'utf8');
  const samples = new Float32Array((bytes.length + 2) * 1280);
  bytes.forEach((b, i) => samples.fill((5 + b) / 256, (i + 1) * 1280, (i + 2) * 1280));
  return samples;
}

// Streams `samples` in pushes of `chunk`, with a turn of the event loop between pushes, and
// finishes with a flush. `paced`: each push waits for a result first, so that every push is a
// pass of its own (pushes of at least the cadence); pushes stop at an error.
async function stream(engine, processor_params, samples, chunk, { paced = false } = {}) {
  const results = [];
  assert.deepEqual(engine.streamInit({ processor_params }, (r) => results.push(r)), OK);
  for (let i = 0; i < samples.length; i += chunk) {
    const seen = results.length;
    assert.deepEqual(engine.streamAddAudioChunk(chunkOf(samples.subarray(i, i + chunk))), OK);
    const until = Date.now() + 10_000;
    do {
      await new Promise((resolve) => setImmediate(resolve));
    } while (paced && results.length === seen && Date.now() < until);
    if (paced && results.some((r) => r.type === 'error')) break;
  }
  const finished = await engine.streamFinish({ mode: 1 });
  return { results, finished };
}

const committed = (results) =>
  results.filter((r) => r.type === 'incremental').map((r) => r.incremental_transcript).join('');

test('characters decoded a byte at a time reach JavaScript whole', async () => {
  const text = 'café über naïve – 日本. 🎤';
  const samples = spelled(text);
  const engine = loadedEngine(voxtralBundle);
  for (const chunk of [1280, 1000, 3001, samples.length]) {
    const { results, finished } = await stream(engine, { type: 'native' }, samples, chunk);
    assert.deepEqual(finished, OK, `pushes of ${chunk}`);
    assert.ok(results.length > 0);
    for (const r of results) {
      assert.equal(r.type, 'incremental', JSON.stringify(r));
      assert.ok(!r.incremental_transcript.includes('\uFFFD'),
                `pushes of ${chunk}: ${JSON.stringify(r)}`);
    }
    assert.equal(committed(results), text, `pushes of ${chunk}`);
  }
});

// A copy of the Voxtral bundle whose model has `max_seq_len` decoder positions and no sliding
// window.
function shortModel(max_seq_len) {
  const dir = mkdtempSync(join(tmpdir(), 'vocarin-positions-'));
  for (const name of ['et_model_config.json', 'preprocessor.pte', 'tekken.json']) {
    copyFileSync(join(voxtralBundle, name), join(dir, name));
  }
  const [magic, body] = readFileSync(join(voxtralBundle, 'model.pte'), 'utf8').split(/\n(.*)/s);
  const program = JSON.parse(body);
  program.constants.max_seq_len = max_seq_len;
  writeFileSync(join(dir, 'model.pte'), `${magic}\n${JSON.stringify(program)}\n`);
  return { path: dir, remove: () => rmSync(dir, { recursive: true }) };
}

test('a stream past the decoder positions ends with an error and a failed finish', async () => {
  const model = shortModel(40);
  try {
    const engine = loadedEngine(model.path);
    const text = 'Hello, world. Hi? Yes! the next speech model.';
    const error = 'Voxtral direct streaming session failed: the decoder reached its limit of 40 ' +
      'positions; later audio cannot be transcribed';
    for (const chunk of [1280, 5000]) {
      const { results, finished } =
        await stream(engine, { type: 'native' }, spelled(text), chunk);
      assert.deepEqual(results.at(-1), { type: 'error', error_message: error },
                       `pushes of ${chunk}`);
      assert.equal(results.filter((r) => r.type === 'error').length, 1);
      // Six positions answer the model's delay and one the leading silence.
      assert.equal(committed(results), text.slice(0, 40 - 7));
      assert.deepEqual(finished, { code: 1, message: error }, `pushes of ${chunk}`);
    }
  } finally {
    model.remove();
  }
});

test('ten minutes of silence, or six after speech, keep the committing streams small', async () => {
  const engine = loadedEngine();
  const kinds = [
    { type: 'n_segment', transcribe_cadence_ms: 1000, required_unconfirmed_segments: 1 },
    { type: 'local_agreement', transcribe_cadence_ms: 1000, trim_audio_buffer_threshold_ms: 5000,
      cutoff_lookback_ms: 100, dedup_max_gap_ms: 500, dedup_max_units: 4, agreed_holdback_units: 1,
      unitization_params: { type: 'word' }, comparator_params: { type: 'text', normalized: true } },
  ];
  const speech = speechSamples();
  const offline = await transcribeAll(engine, { type: 'pcm', data: speech, sample_rate: 16000 });
  const spoken = offline.segments.map((s) => s.segment).join('').trim();
  const silence = new Float32Array(16000 * 600);
  // Six minutes after speech (past the most the model takes in one call), in whole pushes.
  const afterSpeech = new Float32Array(Math.ceil(speech.length / 80000) * 80000 + 16000 * 360);
  afterSpeech.set(speech);
  for (const [audio, samples, text] of [['silence', silence, ''],
                                        ['speech, then silence', afterSpeech, spoken]]) {
    for (const processor_params of kinds) {
      const { results, finished } =
        await stream(engine, processor_params, samples, 16000 * 5, { paced: true });
      const name = `${processor_params.type}, ${audio}`;
      assert.deepEqual(finished, OK, name);
      assert.ok(!results.some((r) => r.type === 'error'),
                `${name}: ${JSON.stringify(results.at(-1))}`);
      assert.equal(committed(results).trim(), text, name);
      // The model takes at most five minutes in one call: a stream that keeps its silence fails
      // there. Kept: what the speech and a few pushes of five seconds take.
      const held = Math.max(...results.map((r) => r.live_metrics.audio_buffer_length_ms ?? 0));
      assert.ok(held <= 30000, `${name} held ${held} ms`);
    }
  }
});
