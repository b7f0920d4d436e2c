// Offline transcription through the add-on down to the scripted Parakeet program.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import test from 'node:test';

import {
  AsrEngine, heldBundle, loadedEngine, runNode, speechSamples, speechText, speechWav,
  transcribeAll, voxtralBundle,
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
// recording. The first transcription's model run is held until the cancel has been made, so the
// cancel always comes while it runs, however late the first progress report arrives.
test('one cancel stops only the transcription that runs, not those queued behind it', async () => {
  const held = heldBundle();
  try {
    const engine = loadedEngine(held.path);
    const samples = speechSamples();
    let first = null;
    const runs = [0, 1, 2, 3].map(() => {
      const run = { segments: 0, progress: [] };
      run.value = engine.transcribe(pcm(samples), {}, () => { run.segments += 1; }, (p) => {
        run.progress.push(p.progress);
        if (p.progress === 0 && first === null) {
          first = run;
          engine.cancelTranscription();
          held.release();
        }
      });
      return run;
    });
    for (const run of runs) run.value = await run.value;
    await new Promise((resolve) => setTimeout(resolve, 20));
    const full = (await transcribeAll(engine, pcm(samples))).segments.length;
    assert.ok(full >= 2);
    for (const [i, run] of runs.entries()) {
      assert.deepEqual(run.value, { result: { code: 0, message: '' }, stats: {} }, `run ${i}`);
      const expected = run === first ? [0, [0]] : [full, [0, 1]];
      assert.deepEqual([run.segments, run.progress], expected, `run ${i} of ${JSON.stringify(runs)}`);
    }
  } finally {
    held.remove();
  }
});

test('cancelling stops the run with code 0, the segments so far and no final progress', async () => {
  const held = heldBundle();
  try {
    const engine = loadedEngine(held.path);
    const samples = speechSamples();
    const segments = [];
    const progress = [];
    const value = await engine.transcribe(pcm(samples), {}, (s) => segments.push(s), (p) => {
      progress.push(p.progress);
      if (p.progress === 0) {
        engine.cancelTranscription();
        held.release();
      }
    });
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(value, { result: { code: 0, message: '' }, stats: {} });
    assert.deepEqual(progress, [0]);
    const full = (await transcribeAll(engine, pcm(samples))).segments;
    assert.ok(segments.length < full.length, `${segments.length} of ${full.length}`);
    assert.deepEqual(segments, full.slice(0, segments.length));
    // The flag does not outlive the run it stopped.
    const after = await transcribeAll(engine, pcm(samples));
    assert.deepEqual([after.segments, after.progress], [full, [0, 1]]);
  } finally {
    held.remove();
  }
});

// A transcription counts as asked for from the call of transcribe, not from when a pool thread
// takes it up: here the pool's only thread is held inside another object's transcription, so
// every transcription of the object under test is still queued when the cancels are made.
// Each row: cancels made before any transcription is asked for, transcriptions asked for, then
// cancels; which of them must stop. A cancel stops the oldest one waiting, repeats go to that
// same one, and a cancel made while none is asked for stops nothing later.
test('a cancel made while transcriptions wait for a pool thread stops the oldest of them', () => {
  const rows = [
    { name: 'one waiting, one cancel', before: 0, asked: 1, cancels: 1, stopped: [0] },
    { name: 'three waiting, one cancel', before: 0, asked: 3, cancels: 1, stopped: [0] },
    { name: 'three waiting, two cancels', before: 0, asked: 3, cancels: 2, stopped: [0] },
    { name: 'a cancel before any is asked for', before: 1, asked: 2, cancels: 0, stopped: [] },
  ];
  for (const row of rows) {
    const held = heldBundle();
    try {
      const child = runNode(`process.env.UV_THREADPOOL_SIZE = '1';
        (async () => {
          const { speechSamples } = await import(${JSON.stringify(import.meta.resolve('./helpers.mjs'))});
          const row = ${JSON.stringify(row)};
          const pcm = { type: 'pcm', data: speechSamples(), sample_rate: 16000 };
          const blocker = new AsrEngine();
          blocker.load({ model_path: ${JSON.stringify(held.path)} });
          const engine = new AsrEngine();
          engine.load({ model_path: parakeetBundle });
          const full = [];
          await engine.transcribe(pcm, {}, (s) => full.push(s), () => {});
          let runs;
          const blocked = blocker.transcribe(pcm, {}, () => {}, (p) => {
            if (p.progress !== 0) return;
            for (let i = 0; i < row.before; i++) engine.cancelTranscription();
            runs = Array.from({ length: row.asked }, () => {
              const run = { segments: 0, progress: [] };
              run.value = engine.transcribe(pcm, {}, () => { run.segments += 1; },
                                            (q) => run.progress.push(q.progress));
              return run;
            });
            for (let i = 0; i < row.cancels; i++) engine.cancelTranscription();
            require('node:fs').writeFileSync(${JSON.stringify(join(held.path, 'release'))}, '');
          });
          await blocked;
          for (const run of runs) run.value = await run.value;
          await new Promise((resolve) => setTimeout(resolve, 20));
          console.log(JSON.stringify({ full: full.length, runs }));
        })();`);
      assert.equal(child.status, 0, `${row.name}: ${child.stderr}`);
      const { full, runs } = JSON.parse(child.stdout);
      assert.equal(runs.length, row.asked, row.name);
      for (const [i, run] of runs.entries()) {
        assert.deepEqual(run.value, { result: { code: 0, message: '' }, stats: {} }, row.name);
        const expected = row.stopped.includes(i) ? [0, [0]] : [full, [0, 1]];
        assert.deepEqual([run.segments, run.progress], expected, `${row.name}: run ${i}`);
      }
    } finally {
      held.remove();
    }
  }
});
