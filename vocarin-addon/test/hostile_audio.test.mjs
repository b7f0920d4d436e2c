// Audio whose samples no recording holds (NaN, the infinities, magnitudes past 2^31) through
// the add-on: offline transcription of samples and of WAV bytes, and live stream chunks. Each
// is refused with the first such sample named, and the engine and the stream stay usable.
import assert from 'node:assert/strict';
import test from 'node:test';

import { floatWav } from '../../vocarin/test/wav_bytes.mjs';
import { loadedEngine, speechSamples, speechText, transcribeAll } from './helpers.mjs';

const RULE = 'a recording must hold finite samples of magnitude at most 2147483648';
const OK = { code: 0, message: '' };
const pcm = (data) => ({ type: 'pcm', data, sample_rate: 16000 });
const joined = (segments) => segments.map((s) => s.segment).join('').replace(/\s+/g, ' ').trim();

// [name, samples, index of the first bad sample, how the message shows it]
function hostileRows() {
  const filled = (v) => new Float32Array(16000).fill(v);
  const speechWith = (index, v) => {
    const s = speechSamples();
    s[index] = v;
    return s;
  };
  const n = speechSamples().length;
  return [
    ['all NaN', filled(NaN), 0, 'NaN'],
    ['all +Inf', filled(Infinity), 0, 'infinite'],
    ['all -Inf', filled(-Infinity), 0, 'infinite'],
    ['all 3e38', filled(3e38), 0, '3e+38'],
    ['all -3e38', filled(-3e38), 0, '-3e+38'],
    ['just past 2^31', filled(2147483904), 0, '2147483904'],
    ['speech with one NaN in the middle', speechWith(n >> 1, NaN), n >> 1, 'NaN'],
    ['speech with +Inf last', speechWith(n - 1, Infinity), n - 1, 'infinite'],
    ['speech with 1e30 first', speechWith(0, 1e30), 0, '1e+30'],
  ];
}

test('offline transcription refuses samples no recording holds, as samples and as WAV', async () => {
  const engine = loadedEngine();
  for (const [name, samples, index, shown] of hostileRows()) {
    const reason = `sample ${index} of ${samples.length} is ${shown}; ${RULE}`;
    for (const [kind, audio, prefix] of [
      ['pcm', pcm(samples), 'Invalid PCM audio buffer: '],
      ['encoded', { type: 'encoded', data: floatWav(samples) }, 'Invalid WAV buffer: '],
    ]) {
      const r = await transcribeAll(engine, audio);
      assert.deepEqual(r.result, { code: 1, message: prefix + reason }, `${name} (${kind})`);
      assert.deepEqual(r.segments, [], `${name} (${kind})`);
    }
  }
  // The engine is unharmed, and the same recording as float WAV is heard.
  for (const audio of [pcm(speechSamples()), { type: 'encoded', data: floatWav(speechSamples()) }]) {
    const r = await transcribeAll(engine, audio);
    assert.deepEqual(r.result, OK);
    assert.equal(joined(r.segments), speechText);
  }
});

test('a stream refuses a chunk holding such samples and goes on as if it never came', async () => {
  const speech = speechSamples();
  const run = async (hostile) => {
    const engine = loadedEngine();
    const results = [];
    const init = engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 0 } },
      (r) => results.push(r));
    assert.deepEqual(init, OK);
    for (let i = 0, chunk = 0; i < speech.length; i += 3200, ++chunk) {
      const part = speech.slice(i, i + 3200);
      if (hostile && chunk < hostile.length) {
        const [name, samples, index, shown] = hostile[chunk];
        const bad = samples.slice(0, 320);
        const at = Math.min(index, 319);
        bad[at] = samples[index];
        const refused = engine.streamAddAudioChunk({ audio: { data: bad, sample_rate: 16000 } });
        assert.deepEqual(refused, {
          code: 1,
          message: `Failed to buffer audio chunk: sample ${at} of 320 is ${shown}; ${RULE}`,
        }, name);
      }
      assert.deepEqual(engine.streamAddAudioChunk({ audio: { data: part, sample_rate: 16000 } }), OK);
    }
    assert.deepEqual(await engine.streamFinish({ mode: 1 }), OK);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(results.filter((r) => r.type === 'error'), []);
    return results.filter((r) => r.type === 'full').at(-1)?.full_transcript;
  };
  const clean = await run(null);
  assert.equal(clean.replace(/\s+/g, ' ').trim(), speechText);
  assert.equal(await run(hostileRows()), clean);
});
