// Teardown with deliveries in flight: worker threads terminated at many moments, and worker
// threads ending themselves with process.exit, while stream results, a finish and an offline
// transcription are being delivered. Each case runs in a child node, so that an abort is seen
// as one; every round must leave the process alive and say nothing of callbacks that threw.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import test from 'node:test';

import { exitDuring } from '../../platform/addon_support/test/exit_during.mjs';
import { seededRounds, workerRoundsProgram } from '../../platform/addon_support/test/worker_rounds.mjs';
import { loaderPath, parakeetBundle, runNode } from './helpers.mjs';

// What each worker runs: a stream whose results arrive while audio is still pushed, a finish
// queued behind an offline transcription, and the transcription's segments and progress.
const WORKER_BODY = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { AsrEngine } = require(workerData.loaderPath);
  const { readFileSync } = require('node:fs');
  const wav = readFileSync(require('node:path').join(workerData.parakeetBundle, '..', 'speech.wav'));
  const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
  const samples = Float32Array.from(pcm, (v) => v / 32768);
  const engine = new AsrEngine();
  engine.load({ model_path: workerData.parakeetBundle });
  if (workerData.exitAfter >= 0) setTimeout(() => process.exit(3), workerData.exitAfter);
  parentPort.postMessage('delivering');
  // Round after round until the worker ends, so that something is always in flight.
  (async () => {
    for (;;) {
      let delivered = 0;
      const count = () => { delivered++; };
      engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 100 } }, count);
      for (let i = 0; i < samples.length; i += 800) {
        engine.streamAddAudioChunk({ audio: { data: samples.subarray(i, i + 800), sample_rate: 16000 } });
      }
      const transcribed = engine.transcribe({ type: 'pcm', data: samples, sample_rate: 16000 }, {}, count, count);
      const finished = engine.streamFinish({ mode: workerData.round % 2 });
      await Promise.all([transcribed, finished]);
    }
  })();
`;

function survivedEveryRound(child, n) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, `rounds ${n}\n`, child.stderr);
  assert.doesNotMatch(child.stderr, /callback threw|AddressSanitizer|runtime error/);
}

test('workers terminated or exiting at many moments while deliveries are in flight', () => {
  const plan = seededRounds(31, 10, 60);
  const child = runNode(workerRoundsProgram(plan, WORKER_BODY,
    '{ loaderPath, parakeetBundle }'));
  survivedEveryRound(child, plan.length);
});

test('process.exit with transcriptions or a finish under way ends the process at once', () => {
  // A finish that is queued or running when the process exits would wait for its flush, which
  // the exiting JavaScript thread never runs: the process would not end at all. Transcriptions
  // under way are cancelled and queued ones do not start. `started` is called once the work is
  // under way.
  const rows = [
    // [name, what is under way when process.exit is called]
    ['64 transcriptions, one running and the rest queued', `
      for (let i = 0; i < 64; i++) engine.transcribe({ type: 'pcm', data: speech, sample_rate: 16000 }, {}, () => {}, started);`],
    ['a finish queued or running', `
      engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 200 } }, () => {});
      for (let i = 0; i < speech.length; i += 1600) {
        engine.streamAddAudioChunk({ audio: { data: speech.subarray(i, i + 1600), sample_rate: 16000 } });
      }
      engine.streamFinish({ mode: 1 });
      setImmediate(started);`],
    ['a finish and transcriptions', `
      engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 500 } }, () => {});
      engine.streamAddAudioChunk({ audio: { data: speech, sample_rate: 16000 } });
      engine.streamFinish({ mode: 1 });
      const other = loaded();
      for (let i = 0; i < 8; i++) other.transcribe({ type: 'pcm', data: speech, sample_rate: 16000 }, {}, () => {}, started);`],
  ];
  for (const [name, work] of rows) {
    const { status, signal, stderr, exitMs } = exitDuring(`
      const { AsrEngine } = require(${JSON.stringify(loaderPath)});
      const { readFileSync } = require('node:fs');
      const wav = readFileSync(${JSON.stringify(join(parakeetBundle, '..', 'speech.wav'))});
      const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
      const speech = Float32Array.from(pcm, (v) => v / 32768);
      const loaded = () => {
        const engine = new AsrEngine();
        engine.load({ model_path: ${JSON.stringify(parakeetBundle)} });
        return engine;
      };
      const engine = loaded();
      ${work}`, { timeout: 20_000 });
    assert.equal(signal, null, `${name}: ${stderr}`);
    assert.equal(status, 0, `${name}: ${stderr}`);
    // A loose bound (against a flush that never comes).
    assert.ok(exitMs < 2000, `${name}: the process took ${exitMs} ms to exit`);
    assert.doesNotMatch(stderr, /AddressSanitizer|runtime error/, name);
  }
});
