import { createRequire } from 'node:module';
import os from 'node:os';

const { ZemloCore } = createRequire(import.meta.url)('../index.js');

// Nanoseconds per call, the best of five rounds.
function time(fn, calls = 20000) {
  let best = Infinity;
  for (let round = 0; round < 5; round++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) fn();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / calls);
  }
  return best;
}

const pid = process.pid;
const figures = [
  ['physical RAM', () => ZemloCore.getMachinePhysicalRAM(), 'os.totalmem()', () => os.totalmem()],
  ['available RAM', () => ZemloCore.getAvailableRAM(), 'os.freemem()', () => os.freemem()],
  ['process RAM', () => ZemloCore.getProcessUsedRAM(pid), 'process.memoryUsage.rss()',
    () => process.memoryUsage.rss()],
];
for (const [name, ours, theirsName, theirs] of figures) {
  const a = time(ours);
  const b = time(theirs);
  console.log(`${name}: ${a.toFixed(0)} ns vs ${theirsName} ${b.toFixed(0)} ns, ratio ${(a / b).toFixed(2)}`);
}
