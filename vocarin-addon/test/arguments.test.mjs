// Argument checks of every method: the class of the error and, where the text is the add-on's
// own, the text; and what counts as supplied.
import assert from 'node:assert/strict';
import test from 'node:test';

import { AsrEngine, parakeetBundle } from './helpers.mjs';

const noop = () => {};
const pcm = (data, extra = {}) => ({ type: 'pcm', data, sample_rate: 16000, ...extra });

// [name, call, message or null for the host's own conversion TypeError]
function throws(engine) {
  return [
    ['load without arguments', () => engine.load(), 'Invalid arguments'],
    ['load with null', () => engine.load(null), 'Invalid arguments'],
    ['load with a string', () => engine.load('x'), 'Invalid arguments'],
    ['load without model_path', () => engine.load({}), "'model_path' is required"],
    ['load with undefined model_path', () => engine.load({ model_path: undefined }),
      "'model_path' is required"],
    ['load with null model_path', () => engine.load({ model_path: null }), null],
    ['load with numeric python_path', () => engine.load({ model_path: 'x', python_path: 3 }), null],
    ['transcribe with three arguments', () => engine.transcribe(pcm(new Float32Array(1)), {}, noop),
      'Expected (object, object, function, function) as arguments'],
    ['transcribe with null params', () => engine.transcribe(pcm(new Float32Array(1)), null, noop, noop),
      'Expected (object, object, function, function) as arguments'],
    ['transcribe with a non-function callback', () => engine.transcribe(pcm(new Float32Array(1)), {}, noop, 1),
      'Expected (object, object, function, function) as arguments'],
    ['transcribe without type', () => engine.transcribe({}, {}, noop, noop), "'audio_data.type' is required"],
    ['transcribe with numeric type', () => engine.transcribe({ type: 1 }, {}, noop, noop), null],
    ['transcribe with type PCM', () => engine.transcribe(pcm(new Float32Array(1), { type: 'PCM' }), {}, noop, noop),
      "'audio_data.type' must be 'encoded' or 'pcm'"],
    ['encoded without a Buffer', () => engine.transcribe({ type: 'encoded', data: [82, 73, 70, 70] }, {}, noop, noop),
      "'audio_data.data' must be a Buffer for encoded"],
    ['pcm with an Int16Array', () => engine.transcribe(pcm(new Int16Array(4)), {}, noop, noop),
      "'audio_data.data' must be a Float32Array for pcm"],
    ['pcm without data', () => engine.transcribe({ type: 'pcm', sample_rate: 16000 }, {}, noop, noop),
      "'audio_data.data' must be a Float32Array for pcm"],
    ['pcm without sample_rate', () => engine.transcribe({ type: 'pcm', data: new Float32Array(4) }, {}, noop, noop),
      "'audio_data.sample_rate' is required for pcm"],
    ['pcm with a string sample_rate', () => engine.transcribe(pcm(new Float32Array(4), { sample_rate: '16000' }), {}, noop, noop),
      null],
    ['streamInit with one argument', () => engine.streamInit({}), 'Expected (params, callback)'],
    ['streamInit with a non-function callback', () => engine.streamInit({}, {}), 'Expected (params, callback)'],
    ['streamAddAudioChunk without arguments', () => engine.streamAddAudioChunk(), 'Expected (chunk)'],
    ['streamAddAudioChunk with a number', () => engine.streamAddAudioChunk(5), 'Expected (chunk)'],
    ['chunk without audio', () => engine.streamAddAudioChunk({}), "Missing 'audio' in chunk"],
    ['chunk with string audio', () => engine.streamAddAudioChunk({ audio: 'x' }), "Missing 'audio' in chunk"],
    ['chunk with an Int16Array', () => engine.streamAddAudioChunk({ audio: { data: new Int16Array(4), sample_rate: 16000 } }),
      "'audio.data' is required and must be a Float32Array"],
    ['chunk without sample_rate', () => engine.streamAddAudioChunk({ audio: { data: new Float32Array(4) } }),
      "'audio.sample_rate' is required"],
    ['chunk with a null sample_rate', () => engine.streamAddAudioChunk({ audio: { data: new Float32Array(4), sample_rate: null } }),
      null],
    ['streamFinish without arguments', () => engine.streamFinish(), 'Expected (params)'],
    ['streamFinish without mode', () => engine.streamFinish({}), "'mode' is required in finish params"],
    ['streamFinish with a string mode', () => engine.streamFinish({ mode: '1' }), null],
  ];
}

test('every method refuses bad arguments with a TypeError', () => {
  const engine = new AsrEngine();
  for (const [name, call, message] of throws(engine)) {
    assert.throws(call, (error) => {
      assert.ok(error instanceof TypeError, `${name}: ${error}`);
      if (message !== null) assert.equal(error.message, message, name);
      return true;
    }, name);
  }
});

const LA_BASE = {
  type: 'local_agreement', transcribe_cadence_ms: 500, trim_audio_buffer_threshold_ms: 1,
  cutoff_lookback_ms: 1, dedup_max_gap_ms: 1, dedup_max_units: 1, agreed_holdback_units: 1,
  unitization_params: { type: 'token' }, comparator_params: { type: 'token_id' },
};
const without = (key) => Object.fromEntries(Object.entries(LA_BASE).filter(([k]) => k !== key));

test('streamInit reads processor_params in order and names the first fault', () => {
  const cases = [
    [{}, "Missing 'processor_params' in stream init params"],
    [{ processor_params: null }, "Missing 'processor_params' in stream init params"],
    [{ processor_params: 'parakeet' }, "Missing 'processor_params' in stream init params"],
    [{ processor_params: {} }, "Missing 'type' in processor_params"],
    [{ processor_params: { type: 'Parakeet' } },
      "Unsupported processor type. Must be 'full_buffer', 'local_agreement', 'n_segment', 'parakeet', or 'native'"],
    [{ processor_params: { type: 'full_buffer', chunk_ms: 100 } },
      "'transcribe_cadence_ms' is required in processor_params"],
    [{ processor_params: { type: 'n_segment', transcribe_cadence_ms: 100 } },
      "'required_unconfirmed_segments' is required for n_segment"],
    [{ processor_params: without('transcribe_cadence_ms') }, "'transcribe_cadence_ms' is required in processor_params"],
    ...['trim_audio_buffer_threshold_ms', 'cutoff_lookback_ms', 'dedup_max_gap_ms', 'dedup_max_units',
      'agreed_holdback_units', 'unitization_params', 'comparator_params'].map((key) =>
      [{ processor_params: without(key) }, `'${key}' is required for local_agreement`]),
    [{ processor_params: { ...LA_BASE, unitization_params: 'token' } },
      "'unitization_params' is required for local_agreement"],
    [{ processor_params: { ...LA_BASE, timeline_params: {} } },
      "'timeline_file_path' is required when 'timeline_params' is provided"],
    [{ processor_params: { ...LA_BASE, unitization_params: {} } }, "Missing 'type' in unitization_params"],
    [{ processor_params: { ...LA_BASE, unitization_params: { type: 'char' } } },
      "Unsupported unitization_params type. Must be 'token' or 'word'"],
    [{ processor_params: { ...LA_BASE, comparator_params: {} } }, "Missing 'type' in comparator_params"],
    [{ processor_params: { ...LA_BASE, comparator_params: { type: 'text' } } },
      "'normalized' is required in text comparator_params"],
    [{ processor_params: { ...LA_BASE, comparator_params: { type: 'text', normalized: 'yes' } } },
      "'normalized' must be a boolean in comparator_params"],
    [{ processor_params: { ...LA_BASE, comparator_params: { type: 'exact' } } },
      "Unsupported comparator_params type. Must be 'token_id' or 'text'"],
    // Conversion failures come in reading order: cadence is read before the presence tests.
    [{ processor_params: { ...LA_BASE, transcribe_cadence_ms: 'x', cutoff_lookback_ms: undefined } }, null],
    [{ processor_params: { type: 'parakeet', chunk_ms: 'x' } }, null],
    [{ processor_params: { type: 7 } }, null],
  ];
  const engine = new AsrEngine();
  for (const [params, message] of cases) {
    const name = JSON.stringify(params);
    assert.throws(() => engine.streamInit(params, noop), (error) => {
      assert.ok(error instanceof TypeError, `${name}: ${error}`);
      if (message !== null) assert.equal(error.message, message, name);
      return true;
    }, name);
  }
  // No stream function survives a thrown reading: a valid configuration opens a stream.
  engine.load({ model_path: parakeetBundle });
  assert.deepEqual(engine.streamInit({ processor_params: { type: 'parakeet' } }, noop), { code: 0, message: '' });
});

test('the class is constructed with new and keeps its six methods on the prototype', () => {
  assert.throws(() => AsrEngine(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  const names = ['load', 'transcribe', 'cancelTranscription', 'streamInit', 'streamAddAudioChunk', 'streamFinish'];
  assert.deepEqual(Object.getOwnPropertyNames(AsrEngine.prototype).filter((n) => n !== 'constructor'), names);
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(AsrEngine.prototype, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
  }
});

test('load reads its keys through the prototype chain and from functions', () => {
  const engine = new AsrEngine();
  const inherited = Object.create({ model_path: parakeetBundle });
  assert.deepEqual(engine.load(inherited), { code: 0, message: '' });
  const fn = () => {};
  fn.model_path = parakeetBundle;
  assert.deepEqual(engine.load(fn), { code: 0, message: '' });
  assert.deepEqual(engine.load({ model_path: parakeetBundle, python_path: '/usr/bin/python3' }), { code: 0, message: '' });
  const missing = engine.load({ model_path: '/nonexistent/model' });
  assert.equal(missing.code, 1);
  assert.deepEqual(Object.keys(missing), ['code', 'message']);
  assert.ok(missing.message.length > 0);
  assert.equal(engine.cancelTranscription(), undefined);
});

test('streamFinish without a stream resolves at once, but a missing mode still throws', async () => {
  const engine = new AsrEngine();
  assert.deepEqual(await engine.streamFinish({ mode: 1 }), { code: 1, message: 'Stream not initialized' });
  assert.deepEqual(engine.streamAddAudioChunk({ audio: { data: new Float32Array(4), sample_rate: 16000 } }),
                   { code: 1, message: 'Stream not initialized' });
});

test('model directories that are not what they seem are refused with the load failure', async () => {
  const { execFileSync } = await import('node:child_process');
  const { mkdirSync, mkdtempSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const { join } = await import('node:path');
  const dir = mkdtempSync(join(tmpdir(), 'asr-model-'));
  try {
    const envelopeDir = join(dir, 'envelope-dir');
    mkdirSync(join(envelopeDir, 'et_model_config.json'), { recursive: true });
    const envelopeFifo = join(dir, 'envelope-fifo');
    mkdirSync(envelopeFifo);
    execFileSync('mkfifo', [join(envelopeFifo, 'et_model_config.json')]);
    const failed = 'ExecuTorch model load failed: ';
    const rows = [
      // [what, model_path, message]
      ['a path holding a NUL', parakeetBundle + '\0junk', `${failed}Model path contains a NUL character`],
      ['an envelope that is a directory', envelopeDir,
        `${failed}Failed to parse JSON file ${join(envelopeDir, 'et_model_config.json')}: is a directory, not a regular file`],
      ['an envelope that is a FIFO', envelopeFifo,
        `${failed}Failed to parse JSON file ${join(envelopeFifo, 'et_model_config.json')}: is a FIFO, not a regular file`],
    ];
    for (const [what, modelPath, message] of rows) {
      const engine = new AsrEngine();
      assert.deepEqual(engine.load({ model_path: modelPath }), { code: 1, message }, what);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
