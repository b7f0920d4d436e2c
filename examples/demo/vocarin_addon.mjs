// The speech-recognition add-on: the JavaScript class AsrEngine loads the stand-in Parakeet
// bundle, transcribes a short recording offline, then again live, pushed in 100 ms chunks into
// a stream that commits text window by window.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

export async function run({ root, buildDir }) {
  process.env.LOCAL_BUILD_DIR ??= buildDir;
  const { AsrEngine } = createRequire(import.meta.url)(join(root, 'vocarin-addon', 'index.js'));
  const testdata = join(root, 'vocarin-addon', 'test', 'testdata');
  const bundle = join(testdata, 'parakeet');
  const wav = readFileSync(join(testdata, 'speech.wav'));
  console.log(`model directory: ${bundle}`);
  console.log(`audio:           ${join(testdata, 'speech.wav')} (${wav.length} bytes)`);

  const engine = new AsrEngine();
  const loaded = engine.load({ model_path: bundle });
  if (loaded.code !== 0) throw new Error(`load failed: ${loaded.message}`);

  console.log('offline:');
  const { result } = await engine.transcribe({ type: 'encoded', data: wav }, {},
    (s) => console.log(`  [${s.start_time_ms} - ${s.end_time_ms} ms] ${s.segment.trim()}`),
    (p) => console.log(`  progress ${p.progress}`));
  await new Promise((resolve) => setTimeout(resolve, 10));
  console.log(`  result: code ${result.code}`);

  console.log('live:');
  const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
  const samples = Float32Array.from(pcm, (v) => v / 32768);
  let committed = '';
  const init = engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 1000, right_context_ms: 500 } },
    (r) => {
      if (r.type === 'error') {
        console.log(`  error: ${r.error_message}`);
        return;
      }
      committed += r.incremental_transcript;
      const at = r.live_metrics.last_committed_timestamp_ms;
      console.log(`  [${at ?? '-'} ms] ${committed.trim()}${r.speculative_transcript ? ` (${r.speculative_transcript.trim()})` : ''}`);
    });
  if (init.code !== 0) throw new Error(`streamInit failed: ${init.message}`);
  for (let i = 0; i < samples.length; i += 1600) {
    engine.streamAddAudioChunk({ audio: { data: samples.subarray(i, i + 1600), sample_rate: 16000 } });
  }
  const finished = await engine.streamFinish({ mode: 1 });
  console.log(`  finish: code ${finished.code}; transcript: ${committed.trim()}`);
}
