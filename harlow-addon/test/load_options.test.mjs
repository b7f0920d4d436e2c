// The load-options reader, checked end to end: each object goes through loadModelWithConfig or
// loadDraftModel, and the record the engine received is read back through the introspection
// query. Oracles for the numeric conversions are JavaScript's own: ToInt32 (x | 0) for integer
// keys and Math.fround for float keys.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { inspect } from 'node:util';

import { draftModel, last, llama, loaded, mainModel } from './helpers.mjs';

const DEFAULTS = {
  n_ctx: 2048, n_batch: 512, n_ubatch: 512, n_gpu_layers: 0, n_gpu_layers_exclude_moe: 0,
  n_threads: null, main_gpu: 0, tensor_split: new Array(16).fill(0), split_mode: 1,
  disabled_gpus: [], no_kv_offload: false, use_mmap: true, use_direct_io: null, use_mlock: true,
  engine_opt_int: null, mmproj_path: '', seed: -1, vocab_only: false, rope_freq_base: 0,
  rope_freq_scale: 0, n_parallel: 1, kv_unified: false, num_experts_used: 0, flash_attn: false,
  vendor_lib_path: '', engine_flag: false, cache_type_k: 1, cache_type_v: 1,
  mlx_kv_cache_quantization: null, mlx_context_auto_fit: null, mlx_disk_cache: null,
  speculativeDecoding: null, logits_all: false,
};

const harlow = new llama.Harlow(1);
const noop = () => {};

function received(options) {
  const result = harlow.loadModelWithConfig(mainModel, options, noop);
  assert.equal(result.code, 0, result.message);
  return last(harlow, 'load_params');
}

test('an empty object gives the defaults, in field order', () => {
  const record = received({});
  assert.deepEqual(Object.keys(record), Object.keys(DEFAULTS));
  assert.deepEqual(record, DEFAULTS);
});

test('each key reaches its field as converted', () => {
  const split = new Array(16).fill(0);
  split[0] = Math.fround(0.6);
  split[1] = Math.fround(0.4);
  const seventeen = Array.from({ length: 17 }, (_, i) => i + 0.5);
  const cases = [
    // [options, expected changes to the defaults]
    [{ n_ctx: 4096.9, n_batch: -7.5, n_ubatch: 2 ** 32 + 5, n_gpu_layers: 99 },
      { n_ctx: 4096, n_batch: -7, n_ubatch: 5, n_gpu_layers: 99 }],
    [{ n_gpu_layers_exclude_moe: 3, n_threads: 8, main_gpu: 1, seed: 2 ** 32 - 1 },
      { n_gpu_layers_exclude_moe: 3, n_threads: 8, main_gpu: 1, seed: -1 }],
    [{ n_ctx: NaN, seed: Infinity, main_gpu: -(2 ** 31) - 1 },
      { n_ctx: 0, seed: 0, main_gpu: (-(2 ** 31) - 1) | 0 }],
    [{ tensor_split: [0.6, 0.4] }, { tensor_split: split }],
    [{ tensor_split: seventeen },
      { tensor_split: seventeen.slice(0, 16).map(Math.fround) }],
    [{ split_mode: 3 }, { split_mode: 3 }],
    [{ split_mode: undefined }, {}],
    [{ disabled_gpus: [2, 0] }, { disabled_gpus: [2, 0] }],
    [{ no_kv_offload: true, logits_all: true, vocab_only: true, use_mmap: false,
      use_direct_io: false, use_mlock: false, flash_attn: true },
    { no_kv_offload: true, logits_all: true, vocab_only: true, use_mmap: false,
      use_direct_io: false, use_mlock: false, flash_attn: true }],
    [{ rope_freq_base: 10000.3, rope_freq_scale: 0.1 },
      { rope_freq_base: Math.fround(10000.3), rope_freq_scale: Math.fround(0.1) }],
    [{ n_parallel: null }, {}],
    [{ n_parallel: 2.9 }, { n_parallel: 2 }],
    [{ n_parallel: 16777217 }, { n_parallel: Math.fround(16777217) }],
    [{ n_parallel: 1e20 }, { n_parallel: 2147483647 }],
    [{ kv_unified: null }, {}],
    [{ kv_unified: true, num_experts_used: 4 }, { kv_unified: true, num_experts_used: 4 }],
    [{ vendor_lib_path: '/lib/x.so', mmproj_path: 'p.gguf' },
      { vendor_lib_path: '/lib/x.so', mmproj_path: 'p.gguf' }],
    [{ mmproj_path: null }, {}],
    [{ cache_type_k: 'q8_0', cache_type_v: 'bf16' }, { cache_type_k: 8, cache_type_v: 1 }],
    [{ cache_type_k: 'Q8_0', cache_type_v: 'iq4_nl' }, { cache_type_k: 1, cache_type_v: 20 }],
    [{ cache_type_k: 'f32', cache_type_v: 'q5_1' }, { cache_type_k: 0, cache_type_v: 7 }],
    [{ speculativeDecoding: null }, {}],
    [{ speculativeDecoding: { type: 'draftMtp', draftMtp: {} } },
      { speculativeDecoding: { draftMtp: { engineText: '', nMax: null, nMin: null } } }],
    [{ speculativeDecoding: { type: 'draftMtp', draftMtp: { nMax: 8, nMin: null } } },
      { speculativeDecoding: { draftMtp: { engineText: '', nMax: 8, nMin: null } } }],
    [{ mlx_kv_cache_quantization: { kv_bits: 4 } },
      { mlx_kv_cache_quantization: { kv_bits: 4, kv_group_size: null, quantization_kv_start: null } }],
    [{ mlx_kv_cache_quantization: { kv_bits: 8, kv_group_size: 64, quantization_kv_start: 128 } },
      { mlx_kv_cache_quantization: { kv_bits: 8, kv_group_size: 64, quantization_kv_start: 128 } }],
    [{ mlx_disk_cache: false, mlx_context_auto_fit: true },
      { mlx_disk_cache: false, mlx_context_auto_fit: true }],
    [{ mlx_disk_cache: null, mlx_context_auto_fit: undefined }, {}],
    [{ unknown_key: 'x', topK: 3 }, {}],
    [Object.create({ n_ctx: 77 }), { n_ctx: 77 }],
  ];
  for (const [options, changes] of cases) {
    assert.deepEqual(received(options), { ...DEFAULTS, ...changes }, JSON.stringify(options));
  }
});

test('a function is accepted as the options object', () => {
  const options = () => {};
  options.n_ctx = 99;
  assert.equal(received(options).n_ctx, 99);
});

test('wrong values fail with the first failing key, and nothing reaches the engine', () => {
  const cases = [
    // [options, error name, message]
    [{ n_ctx: undefined }, 'TypeError', 'A number was expected'],
    [{ n_ctx: '5' }, 'TypeError', 'A number was expected'],
    [{ split_mode: null }, 'TypeError', 'A number was expected'],
    [{ split_mode: 4 }, 'TypeError', 'Invalid split mode: 4'],
    [{ split_mode: -1 }, 'TypeError', 'Invalid split mode: -1'],
    [{ tensor_split: 0.5 }, 'TypeError', 'An array was expected'],
    [{ tensor_split: [0.5, 'x'] }, 'TypeError', 'A number was expected'],
    [{ disabled_gpus: [1, null] }, 'TypeError', 'A number was expected'],
    [{ use_mmap: 1 }, 'TypeError', 'A boolean was expected'],
    [{ vendor_lib_path: null }, 'TypeError', 'A string was expected'],
    [{ cache_type_k: 8 }, 'TypeError', 'A string was expected'],
    [{ speculativeDecoding: 'draftMtp' }, 'TypeError',
      'Load speculative decoding params must be an object'],
    [{ speculativeDecoding: { type: 1 } }, 'TypeError',
      'Load speculative decoding params require a type'],
    [{ speculativeDecoding: {} }, 'TypeError', 'Load speculative decoding params require a type'],
    [{ speculativeDecoding: { type: 'eagle' } }, 'TypeError',
      'Unknown load speculative decoding type: eagle'],
    [{ speculativeDecoding: { type: 'draftMtp', draftMtp: 3 } }, 'TypeError',
      'Load draft MTP speculative decoding params require a draftMtp object'],
    [{ speculativeDecoding: { type: 'draftMtp', draftMtp: { nMax: '8' } } }, 'TypeError',
      'Load draft MTP speculative decoding nMax must be a number'],
    [{ speculativeDecoding: { type: 'draftMtp', draftMtp: { nMin: true } } }, 'TypeError',
      'Load draft MTP speculative decoding nMin must be a number'],
    [{ mlx_kv_cache_quantization: {} }, 'TypeError', 'A number was expected'],
    [{ mlx_kv_cache_quantization: { kv_bits: 4, kv_group_size: null } }, 'TypeError',
      'A number was expected'],
    [{ mlx_context_auto_fit: 'yes' }, 'TypeError', 'MLX context AutoFit must be a boolean'],
    [{ mlx_disk_cache: 0 }, 'TypeError', 'MLX disk cache must be a boolean'],
    // The earlier step is reported: split_mode (step 9) before seed (step 12).
    [{ seed: 'x', split_mode: 9 }, 'TypeError', 'Invalid split mode: 9'],
    // n_threads (read sixth) before use_mmap (fifteenth).
    [{ use_mmap: 1, n_threads: 'x' }, 'TypeError', 'A number was expected'],
    [{ get n_ctx() { throw new RangeError('getter'); } }, 'TypeError', 'getter'],
  ];
  const before = last(harlow, 'load_params');
  for (const [options, name, message] of cases) {
    assert.throws(() => harlow.loadModelWithConfig(mainModel, options, noop), { name, message },
      inspect(options));
    assert.deepEqual(last(harlow, 'load_params'), before, 'engine called for ' + inspect(options));
  }
});

test('the draft model load converts its options the same way and passes them present', () => {
  const main = loaded();
  const result = main.loadDraftModel(draftModel, { n_ctx: 512, cache_type_v: 'q4_0' });
  assert.deepEqual(result, { code: 0, message: '' });
  assert.deepEqual(last(main, 'draft_load_params'), { ...DEFAULTS, n_ctx: 512, cache_type_v: 2 });
  assert.throws(() => main.loadDraftModel(draftModel, { split_mode: 7 }),
    { name: 'TypeError', message: 'Invalid split mode: 7' });
  assert.equal(last(main, 'draft_load_params').n_ctx, 512);
});
