// Makes the speech bundles the add-on's tests, benchmark and demo load, from the tiny checkpoint
// of talvo/src/testdata/model (random weights: what it speaks is noise).
//
//   node make_bundles.mjs <dir>     writes <dir>/bundle and <dir>/outside, prints <dir>/bundle
//
// A bundle directory is its manifest's parent, so one directory holds the model files once and
// every manifest variant beside them (manifest.json, missing-voices.json, ...), with the model
// configuration variants they name. <dir>/outside holds files that lie outside the bundle, for
// the paths that must not reach them (a parent-directory path and a symbolic link).
//
// The tiny checkpoint's codec runs at 1600 Hz, below what a load accepts; every configuration
// here keeps its ratios and frame size (16 samples) at another rate, 8000 Hz unless the variant
// is about the rate. Its baked-in voice is dropped (from the configuration and, as a tensor no
// layer would read, from the weights) unless the variant is about baked-in voices. Segments
// are short (each sentence ends at its first frame, then a tail of three) except in the
// "full-budget" variant, which never reports the end of speech and runs its whole frame budget.
import { copyFileSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const model = resolve(dirname(fileURLToPath(import.meta.url)), '../../../talvo/src/testdata/model');

function config({ rate = 8000, baked = false, cfgNull = true, eos = -1e30 } = {}) {
  const c = JSON.parse(readFileSync(join(model, 'tiny_config.json'), 'utf8'));
  c.mimi.sample_rate = rate;
  c.mimi.frame_rate = rate / 16;
  c.eos_threshold = eos;
  if (!baked) c.voices = [];
  if (!cfgNull) delete c.cfg_null_audio_empty;
  return JSON.stringify(c, null, 1) + '\n';
}

// A safetensors file without the tensor `name`: its bytes go, and the tensors after them move up
// (the format leaves no byte of the data to no tensor).
function withoutTensor(file, name) {
  const n = Number(file.readBigUInt64LE(0));
  const header = JSON.parse(file.subarray(8, 8 + n).toString('utf8'));
  const [begin, end] = header[name].data_offsets;
  delete header[name];
  for (const [key, entry] of Object.entries(header)) {
    if (key !== '__metadata__') entry.data_offsets = entry.data_offsets.map((o) => (o >= end ? o - (end - begin) : o));
  }
  const text = Buffer.from(JSON.stringify(header));
  const size = Buffer.alloc(8);
  size.writeBigUInt64LE(BigInt(text.length));
  const data = file.subarray(8 + n);
  return Buffer.concat([size, text, data.subarray(0, begin), data.subarray(end)]);
}

const voice = (id, extra = {}) => ({ id, name: id[0].toUpperCase() + id.slice(1), path: 'voice.safetensors', format: 'embedding', ...extra });

export const base = () => ({
  schemaVersion: 1,
  checkpointId: 'tiny-random',
  config: 'config.json',
  weights: 'tiny.safetensors',
  tokenizer: 'tokenizer.json',
  defaultVoice: 'alice',
  voices: [voice('alice'), voice('bob')],
  supportedDevices: ['cpu', 'metal'],
  temperature: 0.7,
  cfgCoef: 1.0,
  cpuQuantization: 'f32',
});

const text = (m) => JSON.stringify(m, null, 1) + '\n';
const edit = (f) => () => { const m = base(); f(m); return text(m); };

// Manifest variants by file name. Raw texts where JSON.stringify cannot say it (-0.0, a key twice).
function variants(bundle) {
  return {
    'manifest.json': edit(() => {}),
    'q8_0.json': edit((m) => { m.cpuQuantization = 'q8_0'; }),
    'negative-zero-temperature.json': () => text(base()).replace('"temperature": 0.7', '"temperature": -0.0'),
    'guided.json': edit((m) => { m.cfgCoef = 1.5; }),
    'trailing-space-ids.json': edit((m) => { m.voices = [voice('alice'), voice('alice ')]; }),
    'rate-96000.json': edit((m) => { m.config = 'config-96000.json'; }),
    'missing-voices.json': edit((m) => { delete m.voices; }),
    'extra-key.json': edit((m) => { m.extra = true; }),
    'voice-extra-key.json': edit((m) => { m.voices[1].lang = 'en'; }),
    'duplicate-key.json': () => text(base()).replace('"checkpointId": "tiny-random",', '"checkpointId": "a",\n "checkpointId": "b",'),
    'string-schema.json': edit((m) => { m.schemaVersion = '1'; }),
    'schema-2.json': edit((m) => { m.schemaVersion = 2; }),
    'blank-checkpoint.json': edit((m) => { m.checkpointId = ' \t\u3000'; }),
    'no-voices.json': edit((m) => { m.voices = []; }),
    'cpu-only.json': edit((m) => { m.supportedDevices = ['cpu']; }),
    'upper-case-devices.json': edit((m) => { m.supportedDevices = ['CPU', 'cpu']; }),
    'negative-temperature.json': edit((m) => { m.temperature = -0.5; }),
    'zero-cfg.json': edit((m) => { m.cfgCoef = 0; }),
    'negative-zero-cfg.json': () => text(base()).replace('"cfgCoef": 1', '"cfgCoef": -0.0'),
    'q4.json': edit((m) => { m.cpuQuantization = 'q4_0'; }),
    'config-parent.json': edit((m) => { m.config = '../outside/config.json'; }),
    'config-absolute.json': edit((m) => { m.config = join(bundle, 'config.json'); }),
    'voice-parent.json': edit((m) => { m.voices[1].path = '../outside/voice.safetensors'; }),
    'voice-inner-parent.json': edit((m) => { m.voices[1].path = 'voices/../voice.safetensors'; }),
    'voice-absolute.json': edit((m) => { m.voices[1].path = join(bundle, 'voice.safetensors'); }),
    'voice-directory.json': edit((m) => { m.voices[1].path = 'voices'; }),
    'voice-missing.json': edit((m) => { m.voices[1].path = 'nobody.safetensors'; }),
    'voice-symlink-escape.json': edit((m) => { m.voices[1].path = 'escape.safetensors'; }),
    'voice-symlink-inside.json': edit((m) => { m.voices[1].path = 'voices/link.safetensors'; }),
    'weights-missing.json': edit((m) => { m.weights = 'nothing.safetensors'; }),
    'tokenizer-not-json.json': edit((m) => { m.tokenizer = 'voice.safetensors'; }),
    'voice-format.json': edit((m) => { m.voices[1].format = 'wav'; }),
    'duplicate-voice.json': edit((m) => { m.voices[1].id = 'alice'; }),
    'blank-voice.json': edit((m) => { m.voices[1].id = '   '; }),
    'guided-without-cfg-null.json': edit((m) => { m.cfgCoef = 1.5; m.config = 'config-no-cfg-null.json'; }),
    'default-missing.json': edit((m) => { m.defaultVoice = 'carol'; }),
    'baked-voices.json': edit((m) => { m.config = 'config-baked.json'; m.weights = 'tiny-baked.safetensors'; }),
    'full-budget.json': edit((m) => { m.config = 'config-full-budget.json'; }),
    'rate-7999.json': edit((m) => { m.config = 'config-7999.json'; }),
    'rate-96001.json': edit((m) => { m.config = 'config-96001.json'; }),
  };
}

// Writes <dir>/bundle and <dir>/outside afresh; answers the bundle directory.
export function makeBundles(dir) {
  const bundle = join(resolve(dir), 'bundle');
  const outside = join(resolve(dir), 'outside');
  rmSync(bundle, { recursive: true, force: true });
  rmSync(outside, { recursive: true, force: true });
  mkdirSync(join(bundle, 'voices'), { recursive: true });
  mkdirSync(outside, { recursive: true });
  const weights = readFileSync(join(model, 'tiny.safetensors'));
  writeFileSync(join(bundle, 'tiny.safetensors'), withoutTensor(weights, 'voices.alice'));
  writeFileSync(join(bundle, 'tiny-baked.safetensors'), weights);
  copyFileSync(join(model, 'tiny.tokenizer.json'), join(bundle, 'tokenizer.json'));
  copyFileSync(join(model, 'voice_emb.safetensors'), join(bundle, 'voice.safetensors'));
  copyFileSync(join(model, 'voice_emb.safetensors'), join(outside, 'voice.safetensors'));
  symlinkSync('../outside/voice.safetensors', join(bundle, 'escape.safetensors'));
  symlinkSync('../voice.safetensors', join(bundle, 'voices', 'link.safetensors'));
  writeFileSync(join(bundle, 'config.json'), config());
  writeFileSync(join(outside, 'config.json'), config());
  writeFileSync(join(bundle, 'config-no-cfg-null.json'), config({ cfgNull: false }));
  writeFileSync(join(bundle, 'config-baked.json'), config({ baked: true }));
  writeFileSync(join(bundle, 'config-full-budget.json'), config({ eos: 1e30 }));
  for (const rate of [7999, 96000, 96001]) {
    writeFileSync(join(bundle, `config-${rate}.json`), config({ rate }));
  }
  for (const [name, make] of Object.entries(variants(bundle))) writeFileSync(join(bundle, name), make());
  return bundle;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.length !== 3) {
    console.error('usage: node make_bundles.mjs <dir>');
    process.exit(2);
  }
  console.log(makeBundles(process.argv[2]));
}
