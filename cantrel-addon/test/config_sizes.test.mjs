// Model configurations with sizes no model has: the load refuses them with the configuration
// reader's message naming the key, before anything is sized from them, and the engine stays
// usable afterwards.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { Cantrel, bundleDir, manifest, settle } from './helpers.mjs';
import { base } from './testdata/make_bundles.mjs';

// A manifest naming a copy of the bundle's configuration whose `"key": old` reads `"key": value`.
function variant(name, key, old, value) {
  const text = readFileSync(join(bundleDir, 'config.json'), 'utf8');
  const from = `"${key}": ${old},`;
  assert.ok(text.includes(from), `${key} in config.json`);
  writeFileSync(join(bundleDir, `config-${name}.json`), text.replace(from, `"${key}": ${value},`));
  writeFileSync(manifest(`${name}.json`),
    JSON.stringify({ ...base(), config: `config-${name}.json` }, null, 1) + '\n');
  return manifest(`${name}.json`);
}

test('a size beyond its bound rejects the load naming the key; dispose and a new load work', async () => {
  const cases = [
    // [variant, key, its value in config.json, the value tried, bound]
    ['layers-1e12', 'num_layers', 2, '1000000000000', 1024],
    ['layers-2e18', 'num_layers', 2, '2000000000000000000', 1024],
    ['layers-u64-max', 'num_layers', 2, '18446744073709551615', 1024],
    ['codec-layers-1e12', 'transformer_num_layers', 2, '1000000000000', 1024],
    ['text-bins-1e12', 'n_bins', 10, '1000000000000', 4194304],
  ];
  for (const [name, key, old, value, bound] of cases) {
    const engine = new Cantrel();
    const { value: loaded, error } = await settle(engine.load(variant(name, key, old, value), 'cpu', 2));
    assert.equal(loaded, undefined, `${name} loaded`);
    assert.match(error?.message ?? '',
      new RegExp(`^invalid value: integer \`${value}\`, expected \`${key}\` of at most ${bound} at line \\d+ column \\d+$`),
      name);
    await engine.dispose();
  }
  const engine = new Cantrel();
  const loaded = await engine.load(manifest(), 'cpu', 2);
  assert.equal(loaded.sampleRate, 8000);
  await engine.dispose();
});
