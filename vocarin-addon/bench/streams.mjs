// Figures:
//   real-time factor of each processor kind: wall time of a stream (pushes, finish, every
//     result delivered) over the duration of its audio;
//   push-to-callback latency: from the push that completes a transcription window to the
//     callback carrying its result (median and 99th percentile);
//   results per second through the stream callback against a worker thread echoing
//     postMessage, node's own way to carry a value from another thread to this one.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

const { AsrEngine } = createRequire(import.meta.url)('../index.js');
const testdata = (name) => fileURLToPath(new URL(`../test/testdata/${name}`, import.meta.url));
const wav = readFileSync(testdata('speech.wav'));
const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
const speech = Float32Array.from(pcm, (v) => v / 32768);

const engine = new AsrEngine();
if (engine.load({ model_path: testdata('parakeet') }).code !== 0) throw new Error('load failed');

const push = (data, chunk) => {
  for (let i = 0; i < data.length; i += chunk) {
    engine.streamAddAudioChunk({ audio: { data: data.subarray(i, i + chunk), sample_rate: 16000 } });
  }
};

const kinds = {
  full_buffer: { type: 'full_buffer', transcribe_cadence_ms: 1000 },
  local_agreement: { type: 'local_agreement', transcribe_cadence_ms: 1000,
    trim_audio_buffer_threshold_ms: 20000, cutoff_lookback_ms: 1000, dedup_max_gap_ms: 500,
    dedup_max_units: 4, agreed_holdback_units: 0, unitization_params: { type: 'word' },
    comparator_params: { type: 'token_id' } },
  n_segment: { type: 'n_segment', transcribe_cadence_ms: 1000, required_unconfirmed_segments: 1 },
  parakeet: { type: 'parakeet', chunk_ms: 1000, right_context_ms: 500 },
};
for (const [name, processor_params] of Object.entries(kinds)) {
  let best = Infinity;
  for (let round = 0; round < 5; round++) {
    const start = process.hrtime.bigint();
    engine.streamInit({ processor_params }, () => {});
    push(speech, 1600);
    await engine.streamFinish({ mode: 1 });
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  const audio = speech.length / 16000;
  console.log(`real-time factor ${name}: ${(best / audio).toFixed(5)} (${(best * 1000).toFixed(1)} ms for ${audio.toFixed(1)} s)`);
}

// Latency: full-buffer streams with a 100 ms cadence, fed 100 ms chunks one at a time; each
// push completes a window, and the time to its result is taken. Streams are kept to one second
// so that the window's model call stays small.
{
  const samples = [];
  let pushedAt = 0n;
  let waiting = null;
  const chunk = speech.subarray(16000, 17600);  // speech, so that every window has a result
  for (let stream = 0; stream < 40; stream++) {
    engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 100 } }, () => {
      if (!waiting) return;
      samples.push(Number(process.hrtime.bigint() - pushedAt) / 1000);
      const w = waiting;
      waiting = null;
      w();
    });
    for (let i = 0; i < 10; i++) {
      const delivered = new Promise((resolve) => { waiting = resolve; });
      pushedAt = process.hrtime.bigint();
      engine.streamAddAudioChunk({ audio: { data: chunk, sample_rate: 16000 } });
      await Promise.race([delivered, new Promise((resolve) => setTimeout(resolve, 100))]);
      waiting = null;
    }
    await engine.streamFinish({ mode: 0 });
  }
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  console.log(`push-to-callback latency: median ${at(0.5).toFixed(0)} us, p99 ${at(0.99).toFixed(0)} us (${samples.length} pushes, each with its window's model call)`);
}

// Throughput: results of a chunked-transducer stream stepping every 80 ms of audio (one model
// step per result), against postMessage echoes.
{
  let results = 0;
  engine.streamInit({ processor_params: { type: 'parakeet', left_context_ms: 1000, chunk_ms: 80, right_context_ms: 0 } }, () => { results++; });
  const start = process.hrtime.bigint();
  for (let i = 0; i < 20; i++) push(speech, 1280);
  await engine.streamFinish({ mode: 0 });
  const ours = results / (Number(process.hrtime.bigint() - start) / 1e9);

  const worker = new Worker(`const { parentPort } = require('node:worker_threads');
    parentPort.on('message', (n) => { for (let i = 0; i < n; i++) parentPort.postMessage({ i }); });`,
  { eval: true });
  const n = results;
  await new Promise((resolve) => { worker.once('message', resolve); worker.postMessage(1); });
  const theirsStart = process.hrtime.bigint();
  await new Promise((resolve) => {
    let got = 0;
    worker.on('message', () => { if (++got === n) resolve(); });
    worker.postMessage(n);
  });
  const theirs = n / (Number(process.hrtime.bigint() - theirsStart) / 1e9);
  await worker.terminate();
  console.log(`results per second: ${ours.toFixed(0)} vs worker postMessage echo ${theirs.toFixed(0)}, ratio ${(ours / theirs).toFixed(2)} (${n} results, each a model call)`);
}
