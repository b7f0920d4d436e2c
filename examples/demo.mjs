// Demonstration host: loads each deliverable that is built and uses it on small bundled inputs.
// Each deliverable has a section in examples/demo/<name>.mjs exporting `run(context)`.
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const context = {
  root,
  buildDir: process.env.LOCAL_BUILD_DIR ?? join(root, 'build', 'default'),
  examples: join(root, 'examples'),
};

let failures = 0;
for (const file of readdirSync(join(context.examples, 'demo')).filter((f) => f.endsWith('.mjs')).sort()) {
  const name = file.replace(/\.mjs$/, '');
  console.log(`\n== ${name}`);
  try {
    const section = await import(pathToFileURL(join(context.examples, 'demo', file)));
    await section.run(context);
  } catch (error) {
    failures += 1;
    console.error(`${name}: ${error.stack ?? error}`);
  }
}
process.exitCode = failures ? 1 : 0;
