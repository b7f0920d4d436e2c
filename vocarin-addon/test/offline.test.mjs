// Offline transcription through the add-on down to the scripted Parakeet program.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  AsrEngine, loadedEngine, speechSamples, speechText, speechWav, transcribeAll, voxtralBundle,
} from './helpers.mjs';

const pcm = (data, sample_rate = 16000) => ({ type: 'pcm', data, sample_rate });
const joined = (segments) => segments.map((s) => s.segment).join('').trim();

test('a WAV buffer and its samples transcribe alike, with progress 0 then 1', async () => {
  const engine = loadedEngine();
  const fromWav = await transcribeAll(engine, { type: 'encoded', data: speechWav });
  assert.deepEqual(fromWav.result, { code: 0, message: '' });
  assert.deepEqual(fromWav.stats, {});
  assert.deepEqual(Object.keys(fromWav), ['result', 'stats', 'segments', 'progress']);
  assert.deepEqual(fromWav.progress, [0, 1]);
  assert.ok(fromWav.segments.length >= 2);
  assert.equal(joined(fromWav.segments).replace(/\s+/g, ' '), speechText);
  for (const s of fromWav.segments) {
    assert.deepEqual(Object.keys(s), ['segment', 'start_time_ms', 'end_time_ms']);
    assert.ok(s.start_time_ms <= s.end_time_ms);
  }
  const starts = fromWav.segments.map((s) => s.start_time_ms);
  assert.deepEqual(starts, [...starts].sort((a, b) => a - b));

  const fromPcm = await transcribeAll(engine, pcm(speechSamples()), {});
  assert.deepEqual(fromPcm.segments, fromWav.segments);
});

test('params are not read, the samples are copied and a view gives only its own elements', async () => {
  const engine = loadedEngine();
  const samples = speechSamples();
  const reference = (await transcribeAll(engine, pcm(samples))).segments;

  const padded = new Float32Array(samples.length + 4000).fill(0.5);
  padded.set(samples, 2000);
  const view = new Float32Array(padded.buffer, 2000 * 4, samples.length);
  const segments = [];
  const pending = engine.transcribe(pcm(view), { anything: 1 }, (s) => segments.push(s), () => {});
  view.fill(0.09);  // after the call: must not change what is transcribed
  assert.equal((await pending).result.code, 0);
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(segments, reference);
});

test('library failures resolve the promise with the code and message', async () => {
  const cases = [
    ['no model', new AsrEngine(), pcm(speechSamples()), (r) => r.code !== 0],
    ['rate 44100', loadedEngine(), pcm(speechSamples(), 44100),
      (r) => r.code === 1 && r.message.includes('16000')],
    ['rate 16000.7 read as 16000', loadedEngine(), pcm(speechSamples(), 16000.7), (r) => r.code === 0],
    ['empty audio', loadedEngine(), pcm(new Float32Array(0)),
      (r) => r.code === 1 && r.message.length > 0],
    ['bad WAV bytes', loadedEngine(), { type: 'encoded', data: Buffer.from('RIFF....WAVEjunk') },
      (r) => r.code === 1 && r.message.length > 0],
    ['Voxtral offline', loadedEngine(voxtralBundle), pcm(speechSamples()),
      (r) => r.code === -1 &&
             r.message === 'ExecuTorch transcription does not currently support Voxtral Realtime offline transcription'],
  ];
  for (const [name, engine, audio, ok] of cases) {
    const { result, stats } = await engine.transcribe(audio, {}, () => {}, () => {});
    assert.ok(ok(result), `${name}: ${JSON.stringify(result)}`);
    assert.deepEqual(stats, {}, name);
  }
});

test('cancelling stops the run with code 0, the segments so far and no final progress', async () => {
  const engine = loadedEngine();
  const one = speechSamples();
  const repeats = 40;
  const long = new Float32Array(one.length * repeats);
  for (let i = 0; i < repeats; i++) long.set(one, i * one.length);
  const segments = [];
  const progress = [];
  // Keeps asking from the first progress report on, so that a loaded machine cannot let the
  // run end between one request and the next.
  let settled = false;
  const cancel = () => {
    if (settled) return;
    engine.cancelTranscription();
    setImmediate(cancel);
  };
  const value = await engine.transcribe(pcm(long), {}, (s) => segments.push(s), (p) => {
    progress.push(p.progress);
    if (p.progress === 0) cancel();
  });
  settled = true;
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(value, { result: { code: 0, message: '' }, stats: {} });
  assert.deepEqual(progress, [0]);
  const full = (await transcribeAll(engine, pcm(one))).segments.length * repeats;
  assert.ok(segments.length < full, `${segments.length} of ${full}`);
  // The flag does not outlive the run it stopped.
  const after = await transcribeAll(engine, pcm(one));
  assert.deepEqual(after.progress, [0, 1]);
});
