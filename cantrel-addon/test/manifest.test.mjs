// Loading bundles: every manifest check and its message, the confinement of asset paths to the
// bundle directory, and what a load leaves behind.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { Cantrel, bundleDir, loadFresh, manifest, settle } from './helpers.mjs';
import { base } from './testdata/make_bundles.mjs';

async function loadError(name, device = 'cpu', threads = 2) {
  const { value, error } = await settle(loadFresh(name, device, threads));
  assert.equal(value, undefined, `${name} loaded`);
  assert.ok(error instanceof Error, `${name}: ${error}`);
  assert.equal(error.code, 'GenericFailure', `${name}: ${error.message}`);
  return error.message;
}

const lastLine = (name) => readFileSync(manifest(name), 'utf8').trimEnd().split('\n').length;

describe('manifest checks', () => {
  const contained = 'Bundle paths must be relative and contained';
  const escapes = 'Bundle asset escapes its directory or is not a file';
  const cases = [
    // [manifest, device, threads, message or pattern]
    ['missing-voices.json', 'cpu', 2, `missing field \`voices\` at line ${lastLine('missing-voices.json')} column 1`],
    ['extra-key.json', 'cpu', 2, /^unknown field `extra`, expected one of `schemaVersion`.* at line \d+ column \d+$/],
    ['voice-extra-key.json', 'cpu', 2, /^unknown field `lang`, expected one of `id`, `name`, `path`, `format` at line \d+ column \d+$/],
    ['duplicate-key.json', 'cpu', 2, /^duplicate field `checkpointId` at line 4 column \d+$/],
    ['string-schema.json', 'cpu', 2, /^invalid type: string "1", expected u32 at line 2 column \d+$/],
    ['schema-2.json', 'cpu', 2, 'Unsupported or incomplete TTS bundle'],
    ['blank-checkpoint.json', 'cpu', 2, 'Unsupported or incomplete TTS bundle'],
    ['no-voices.json', 'cpu', 2, 'Unsupported or incomplete TTS bundle'],
    ['cpu-only.json', 'metal', 2, 'Device is unsupported by this model bundle'],
    ['upper-case-devices.json', 'CPU', 2, 'Device is unsupported by this model bundle'],
    ['manifest.json', 'gpu', 2, 'Device is unsupported by this model bundle'],
    ['negative-temperature.json', 'cpu', 2, 'Invalid generation defaults'],
    ['zero-cfg.json', 'cpu', 2, 'Invalid generation defaults'],
    ['negative-zero-cfg.json', 'cpu', 2, 'Invalid generation defaults'],
    ['manifest.json', 'cpu', 0, 'CPU thread count must be between 1 and 256'],
    ['manifest.json', 'cpu', 257, 'CPU thread count must be between 1 and 256'],
    ['manifest.json', 'cpu', -1, 'CPU thread count must be between 1 and 256'],
    ['q4.json', 'cpu', 2, 'Unsupported CPU quantization; expected f32 or q8_0'],
    ['config-parent.json', 'cpu', 2, contained],
    ['config-absolute.json', 'cpu', 2, contained],
    ['voice-parent.json', 'cpu', 2, contained],
    ['voice-inner-parent.json', 'cpu', 2, contained],
    ['voice-absolute.json', 'cpu', 2, contained],
    ['voice-directory.json', 'cpu', 2, escapes],
    ['voice-symlink-escape.json', 'cpu', 2, escapes],
    ['voice-missing.json', 'cpu', 2, 'No such file or directory (os error 2)'],
    ['weights-missing.json', 'cpu', 2, 'No such file or directory (os error 2)'],
    ['nothing-here.json', 'cpu', 2, 'No such file or directory (os error 2)'],
    ['voice-format.json', 'cpu', 2, 'Invalid or duplicate voice'],
    ['duplicate-voice.json', 'cpu', 2, 'Invalid or duplicate voice'],
    ['blank-voice.json', 'cpu', 2, 'Invalid or duplicate voice'],
    ['guided-without-cfg-null.json', 'cpu', 2, 'This CFG configuration does not support preset voice embeddings'],
    ['default-missing.json', 'cpu', 2, 'Default voice is not present'],
    ['rate-7999.json', 'cpu', 2, 'Unsupported output sample rate'],
    ['rate-96001.json', 'cpu', 2, 'Unsupported output sample rate'],
  ];
  test('each refusal rejects with its message and code GenericFailure', async () => {
    for (const [name, device, threads, expected] of cases) {
      const message = await loadError(name, device, threads);
      if (expected instanceof RegExp) assert.match(message, expected, `${name} (${device}, ${threads})`);
      else assert.equal(message, expected, `${name} (${device}, ${threads})`);
    }
  });

  test('refusals that carry another layer\'s text', async () => {
    assert.match(await loadError('tokenizer-not-json.json'), /voice\.safetensors/);
    // The manifest's voice files reach a checkpoint that brings its own voices.
    assert.equal(await loadError('baked-voices.json'),
                 'this checkpoint has baked-in voices and supports no other voice');
    assert.equal(await loadError('.'), 'Is a directory (os error 21)');
  });

  test('bundles at the edges of what is accepted load', async () => {
    const accepted = [
      // [manifest, threads, sample rate]
      ['manifest.json', 1, 8000],
      ['manifest.json', 256, 8000],
      ['q8_0.json', 2, 8000],
      ['negative-zero-temperature.json', 2, 8000],
      ['guided.json', 2, 8000],
      ['voice-symlink-inside.json', 2, 8000],
      ['rate-96000.json', 2, 96000],
    ];
    for (const [name, threads, rate] of accepted) {
      const { value, error } = await settle(loadFresh(name, 'cpu', threads));
      assert.equal(error, undefined, `${name}: ${error?.message}`);
      assert.equal(value.sampleRate, rate, name);
    }
  });
});

describe('outside files and paths that are not what they seem', () => {
  // Files that are not small regular files, beside the bundle's model files. A FIFO has no
  // writer: reading it would block the load (and dispose, and a worker's exit) for ever.
  const manifestOf = (edit) => { const m = base(); edit(m); return JSON.stringify(m); };
  const files = {
    'fifo.json': (p) => execFileSync('mkfifo', [p]),
    'zero.json': (p) => symlinkSync('/dev/zero', p),
    'sparse.json': (p) => { writeFileSync(p, ''); truncateSync(p, 600 * 1024 * 1024); },
    'config-fifo.json': (p) => writeFileSync(p, manifestOf((m) => { m.config = 'fifo.json'; })),
    'config-sparse.json': (p) => writeFileSync(p, manifestOf((m) => { m.config = 'sparse.json'; })),
    'config-dir.json': (p) => writeFileSync(p, manifestOf((m) => { m.config = 'voices'; })),
    'voice-nul.json': (p) => writeFileSync(p, manifestOf((m) => { m.voices[1].path = 'voice.safetensors\u0000zzz'; })),
    'weights-nul.json': (p) => writeFileSync(p, manifestOf((m) => { m.weights = 'tiny.safetensors\u0000.pte'; })),
    'config-nul.json': (p) => writeFileSync(p, manifestOf((m) => { m.config = 'config.json\u0000x'; })),
    'tokenizer-nul.json': (p) => writeFileSync(p, manifestOf((m) => { m.tokenizer = 'tokenizer.json\u0000'; })),
    'temperature-1e999.json': (p) => writeFileSync(p, JSON.stringify(base(), null, 1).replace('"temperature": 0.7', '"temperature": 1e999')),
    'temperature-minus-1e999.json': (p) => writeFileSync(p, JSON.stringify(base(), null, 1).replace('"temperature": 0.7', '"temperature": -1e999')),
    'cfg-1e309.json': (p) => writeFileSync(p, JSON.stringify(base(), null, 1).replace('"cfgCoef": 1', '"cfgCoef": 1e309')),
  };
  for (const [name, make] of Object.entries(files)) make(join(bundleDir, name));
  const nul = 'Bundle paths must not contain a NUL character';
  const contained = 'Bundle asset escapes its directory or is not a file';
  const tooLarge = (name) => `${join(bundleDir, name)} is larger than 4194304 bytes`;
  const rows = [
    // [what, manifest path, message]
    ['manifest is a FIFO', manifest('fifo.json'), `${join(bundleDir, 'fifo.json')} is a FIFO, not a regular file`],
    ['manifest is /dev/zero', manifest('zero.json'), '/dev/zero is a character device, not a regular file'],
    ['manifest is a 600 MB sparse file', manifest('sparse.json'), tooLarge('sparse.json')],
    ['manifest is a directory', bundleDir, 'Is a directory (os error 21)'],
    ['configuration is a FIFO', manifest('config-fifo.json'), contained],
    ['configuration is a 600 MB sparse file', manifest('config-sparse.json'), tooLarge('sparse.json')],
    ['configuration is a directory', manifest('config-dir.json'), contained],
    ['manifest path with a NUL', manifest() + '\0junk', nul],
    ['bundle directory path with a NUL', bundleDir + '\0/manifest.json', nul],
    ['voice path with a NUL', manifest('voice-nul.json'), nul],
    ['weights path with a NUL', manifest('weights-nul.json'), nul],
    ['configuration path with a NUL', manifest('config-nul.json'), nul],
    ['tokenizer path with a NUL', manifest('tokenizer-nul.json'), nul],
    ['temperature 1e999', manifest('temperature-1e999.json'), /^number out of range at line \d+ column \d+$/],
    ['temperature -1e999', manifest('temperature-minus-1e999.json'), /^number out of range at line \d+ column \d+$/],
    ['cfgCoef 1e309', manifest('cfg-1e309.json'), /^number out of range at line \d+ column \d+$/],
  ];

  test('each is refused with its message, and none holds the load', async () => {
    for (const [what, path, expected] of rows) {
      const engine = new Cantrel();
      const { value, error } = await settle(engine.load(path, 'cpu', 2));
      assert.equal(value, undefined, `${what}: loaded`);
      assert.equal(error?.code, 'GenericFailure', `${what}: ${error?.message}`);
      if (expected instanceof RegExp) assert.match(error.message, expected, what);
      else assert.equal(error.message, expected, what);
      await engine.dispose();
    }
  });
});

// Waits for the tries at landing a call inside a load's body, which runs on the blocking pool
// for about as long as a whole load takes (a few ms), once a pool thread has taken it. Even
// tries hold this thread without yielding for 0 to 1.5 times the quickest of three loads
// measured here, in 20 steps; odd tries wait on a timer for 0 to 39 ms, for a machine so busy
// that the body starts late.
async function pauses() {
  let took = Infinity;
  for (let i = 0; i < 3; i++) {
    const engine = new Cantrel();
    const start = performance.now();
    await engine.load(manifest(), 'cpu', 2);
    took = Math.min(took, performance.now() - start);
    await engine.dispose();
  }
  return async (attempt) => {
    const k = attempt >> 1;
    if (attempt % 2) return new Promise((resolve) => setTimeout(resolve, k % 40));
    const until = performance.now() + (took * 1.5 * (k % 20)) / 20;
    while (performance.now() < until);
  };
}

describe('load', () => {
  test('resolves with the bundle\'s description, keys in byte order', async () => {
    const result = await loadFresh();
    assert.deepEqual(Object.keys(result), ['channels', 'checkpointId', 'defaultVoice', 'sampleRate', 'voices']);
    assert.deepEqual(result, {
      channels: 1,
      checkpointId: 'tiny-random',
      defaultVoice: 'alice',
      sampleRate: 8000,
      voices: [{ id: 'alice', name: 'Alice' }, { id: 'bob', name: 'Bob' }],
    });
    const spaced = await loadFresh('trailing-space-ids.json');
    assert.deepEqual(spaced.voices.map((v) => v.id), ['alice', 'alice ']);
  });

  test('a failed load leaves the engine fresh; a second load is refused', async () => {
    const engine = new Cantrel();
    await assert.rejects(engine.load(manifest('default-missing.json'), 'cpu', 2), { message: 'Default voice is not present' });
    await engine.load(manifest(), 'cpu', 2);
    await assert.rejects(engine.load(manifest(), 'cpu', 2), { message: 'Model already loaded', code: 'GenericFailure' });
  });

  test('two loads at once: the second is busy', async () => {
    // The first load may end before the second call when this thread is descheduled between
    // them (then the second meets the loaded model): try a few times.
    for (let attempt = 0; attempt < 10; attempt++) {
      const engine = new Cantrel();
      const [first, second] = await Promise.all([settle(engine.load(manifest(), 'cpu', 2)),
                                                 settle(engine.load(manifest(), 'cpu', 2))]);
      assert.equal(first.value?.sampleRate, 8000);
      if (second.error?.message === 'Model already loaded') continue;
      assert.deepEqual([second.error?.message, second.error?.code], ['Engine is busy', 'GenericFailure']);
      return;
    }
    assert.fail('no second load came while the first ran');
  });

  test('dispose during a load: the load fails with "Load cancelled", dispose resolves after it', async () => {
    // A dispose that comes before the load's body has started refuses it ("Engine is disposed"),
    // or after it has ended finds it loaded: try later and later until one lands during the build.
    const pause = await pauses();
    for (let attempt = 0; attempt < 160; attempt++) {
      const engine = new Cantrel();
      const order = [];
      const load = settle(engine.load(manifest(), 'cpu', 2)).then((r) => { order.push('load'); return r; });
      await pause(attempt);
      const dispose = engine.dispose().then(() => order.push('dispose'));
      const { error } = await load;
      await dispose;
      await assert.rejects(engine.load(manifest(), 'cpu', 2), { message: 'Engine is disposed' });
      if (error?.message !== 'Load cancelled') continue;
      assert.deepEqual(order, ['load', 'dispose']);
      return;
    }
    assert.fail('no dispose landed during a load');
  });

  test('cancel during a load fails it only after the build; the engine stays fresh', async () => {
    // A cancel that comes before the load has taken the engine is cleared by it: try until one
    // lands during the build.
    const pause = await pauses();
    for (let attempt = 0; attempt < 160; attempt++) {
      const engine = new Cantrel();
      const load = settle(engine.load(manifest(), 'cpu', 2));
      await pause(attempt);
      engine.cancel();
      const { error } = await load;
      if (!error) continue;
      assert.equal(error.message, 'Load cancelled');
      assert.equal((await engine.load(manifest(), 'cpu', 2)).sampleRate, 8000);
      return;
    }
    assert.fail('no cancel landed during a load');
  });
});
