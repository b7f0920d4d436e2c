// Teardown rounds for the add-ons' node tests: worker threads ended at seeded moments while
// their deliveries are in flight, either terminated by their parent or exiting on their own
// with process.exit, two at a time so that one environment ends while another delivers.

// `n` rounds of [how the worker ends, delay in ms]: every third one exits by itself, the others
// are terminated; delays below `maxDelay`, drawn from `seed`.
export function seededRounds(seed, n, maxDelay) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return Array.from({ length: n }, (_, i) => [i % 3 === 2 ? 'exit' : 'terminate', Math.floor(next() * maxDelay)]);
}

// The source of a CommonJS program that runs `plan`. Each round starts a worker from `body`,
// whose workerData is `workerData` (a JavaScript expression evaluated by the program) with
// `exitAfter` (the delay of an exit round, -1 otherwise) and `round` (its index). The worker
// posts a message once its work is under way and, in an exit round, calls process.exit(3)
// `exitAfter` ms after it started; a terminate round is terminated `delay` ms after that
// message. The program prints "rounds N" when every worker ended with the code its round
// chose (1 when terminated), and exits with 9 otherwise.
export function workerRoundsProgram(plan, body, workerData) {
  return `
    const { Worker } = require('node:worker_threads');
    const plan = ${JSON.stringify(plan)};
    const body = ${JSON.stringify(body)};
    const common = ${workerData};
    function round([how, delay], i) {
      return new Promise((resolve, reject) => {
        const worker = new Worker(body, { eval: true,
          workerData: { ...common, round: i, exitAfter: how === 'exit' ? delay : -1 } });
        worker.once('message', () => {
          if (how === 'terminate') setTimeout(() => worker.terminate(), delay);
        });
        worker.on('error', reject);
        worker.on('exit', (code) => {
          if (code !== (how === 'exit' ? 3 : 1)) reject(new Error('round ' + i + ' exit ' + code));
          else resolve();
        });
      });
    }
    (async () => {
      let done = 0;
      for (let i = 0; i < plan.length; i += 2) {
        await Promise.all(plan.slice(i, i + 2).map((r, k) => round(r, i + k)));
        done += plan.slice(i, i + 2).length;
      }
      console.log('rounds', done);
    })().catch((e) => { console.error(e); process.exit(9); });
  `;
}

// The source of `random()`, the same seeded generator for a test's own child program, so that
// a failing round can be run again.
export const seededRandomSource = `
let seed = 31;
const random = () => {
  seed = (seed + 0x6D2B79F5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};`;
