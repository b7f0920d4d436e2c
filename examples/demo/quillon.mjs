// quillon started as a child process, as the host does, for an App Group container path.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

export async function run({ buildDir }) {
  const quillon = join(buildDir, 'quillon', 'quillon');
  const identifier = 'group.com.example.desktop';
  const ok = spawnSync(quillon, ['app-group-container', identifier], { encoding: 'utf8' });
  console.log(`quillon app-group-container ${identifier} -> exit ${ok.status}, value ${JSON.parse(ok.stdout).value}`);
  const unsupported = spawnSync(quillon, ['sandbox-check'], { encoding: 'utf8' });
  console.log(`quillon sandbox-check -> exit ${unsupported.status}, ${unsupported.stderr.trim()}`);
}
