// Offline transcription through the add-on down to the scripted Parakeet program.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  AsrEngine, loadedEngine, speechSamples, speechText, speechWav, transcribeAll, voxtralBundle,
} from './helpers.mjs';

const pcm = (data, sample_rate = 16000) => ({ type: 'pcm', data, sample_rate });
// The recording `repeats` times over: long enough for a cancel to find the run going.
function repeatedSpeech(repeats) {
  const one = speechSamples();
  const long = new Float32Array(one.length * repeats);
  for (let i = 0; i < repeats; i++) long.set(one, i * one.length);
  return long;
}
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
    ['no model', new AsrEngine(), pcm(speechSamples()), 1, 'Transcribe failed: model not loaded'],
    ['rate 44100', loadedEngine(), pcm(speechSamples(), 44100), 1, 'PCM sample rate must be 16000 Hz'],
    ['rate 16000.7 read as 16000', loadedEngine(), pcm(speechSamples(), 16000.7), 0, ''],
    ['empty audio', loadedEngine(), pcm(new Float32Array(0)), 1, 'Invalid PCM audio buffer'],
    // The header and four bytes: no chunk fits, so there is no fmt chunk.
    ['bad WAV bytes', loadedEngine(), { type: 'encoded', data: Buffer.from('RIFF....WAVEjunk') },
      1, 'Invalid WAV buffer: missing fmt chunk'],
    ['Voxtral offline', loadedEngine(voxtralBundle), pcm(speechSamples()), -1,
      'ExecuTorch transcription does not currently support Voxtral Realtime offline transcription'],
  ];
  for (const [name, engine, audio, code, message] of cases) {
    const { result, stats } = await engine.transcribe(audio, {}, () => {}, () => {});
    assert.deepEqual(result, { code, message }, name);
    assert.deepEqual(stats, {}, name);
  }
});

// One cancel stops one transcription: of four queued on one object, the one running when the
// cancel comes ends early with code 0; the three others, waiting behind it, read the whole
// recording. The cancel is made on the first progress report; on a loaded machine that report
// can arrive after all four ended, and then the round is tried again.
test('one cancel stops only the transcription that runs, not those queued behind it', async () => {
  const engine = loadedEngine();
  const long = repeatedSpeech(40);
  const full = (await transcribeAll(engine, pcm(long))).segments.length;
  let stoppedOnce = false;
  for (let round = 0; round < 5 && !stoppedOnce; round++) {
    let cancelled = false;
    const runs = [0, 1, 2, 3].map(() => {
      const run = { segments: 0, progress: [] };
      run.value = engine.transcribe(pcm(long), {}, () => { run.segments += 1; }, (p) => {
        run.progress.push(p.progress);
        if (p.progress === 0 && !cancelled) {
          cancelled = true;
          engine.cancelTranscription();
        }
      });
      return run;
    });
    for (const run of runs) run.value = await run.value;
    await new Promise((resolve) => setTimeout(resolve, 20));
    // A stopped run reports no final progress (it may have delivered every segment already).
    const stopped = runs.filter((run) => !run.progress.includes(1));
    assert.ok(stopped.length <= 1, JSON.stringify(runs));
    for (const run of runs) {
      assert.deepEqual(run.value, { result: { code: 0, message: '' }, stats: {} });
      if (run === stopped[0]) {
        assert.deepEqual(run.progress, [0]);
      } else {
        assert.deepEqual([run.segments, run.progress], [full, [0, 1]]);
      }
    }
    stoppedOnce = stopped.length === 1;
  }
  assert.ok(stoppedOnce, 'the cancel never came while a transcription ran');
});

test('cancelling stops the run with code 0, the segments so far and no final progress', async () => {
  const engine = loadedEngine();
  const one = speechSamples();
  const repeats = 40;
  const long = repeatedSpeech(repeats);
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
