// Loads the add-on on the main thread and in workers that end before the process does, then
// exits: run under valgrind, which fails the run on any access to memory already given back.
'use strict';
const { Worker } = require('node:worker_threads');
const loaderPath = require('node:path').join(__dirname, '..', 'index.js');

function inWorker() {
  return new Promise((resolve, reject) => {
    const worker = new Worker(
      `const { ZemloCore } = require(${JSON.stringify(loaderPath)});` +
      'require("node:worker_threads").parentPort.postMessage(ZemloCore.getMachinePhysicalRAM());',
      { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}

(async () => {
  await inWorker();  // the first load happens in a worker
  const { ZemloCore } = require(loaderPath);
  const ram = ZemloCore.getMachinePhysicalRAM();
  for (let i = 0; i < 2; i++) {
    if ((await inWorker()) !== ram) throw new Error(`worker ${i} disagrees`);
  }
  console.log('ok');
})();
