// The add-on's conversions over the simulated machine (the test build liborlix_bindings_sim):
// records this machine cannot produce, such as an Apple-silicon GPU, as the host receives them.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const buildDir = process.env.LOCAL_BUILD_DIR ??
  join(fileURLToPath(new URL('../..', import.meta.url)), 'build', 'default');
const { ZemloCore, simulate } =
  createRequire(import.meta.url)(resolve(buildDir, 'liborlix-addon', 'liborlix_bindings_sim.node'));

const ARM64 = 0x100000C;
const GiB = 2 ** 30;
const appleSilicon = {
  cputype: ARM64,
  brand: 'Apple M3 Max',
  osProductVersion: '15.1',
  memsize: 64 * GiB,
  metal: { name: 'Apple M3 Max', families: [1001, 1007, 1009], workingSet: 48 * GiB },
};

test('an Apple-silicon machine is surveyed into objects with their keys in order', () => {
  simulate(appleSilicon);
  const survey = ZemloCore.surveyHardware();
  // JSON text compares key order too.
  assert.equal(JSON.stringify(survey), JSON.stringify({
    gpuSurveyResult: {
      result: { code: 'Success', message: 'Successfully queried Apple Silicon for GPU Info.' },
      gpuInfo: [{
        name: 'Apple M3 Max',
        deviceId: 0,
        totalMemoryCapacityBytes: 64 * GiB,
        dedicatedMemoryCapacityBytes: 48 * GiB,
        integrationType: 'Integrated',
        detectionPlatform: 'Metal',
        detectionPlatformVersion: '',
        otherInfo: { osProductVersion: '15.1', metalGpuFamilyNumeric: '9' },
      }],
    },
    cpuSurveyResult: {
      result: { code: 'Success', message: '' },
      cpuInfo: { name: 'Apple M3 Max', architecture: 'ARM64', supportedInstructionSetExtensions: ['AdvSIMD'] },
    },
  }));
});

test('failed meters reach the host as the double nearest 2^64 - 1', () => {
  simulate({ ...appleSilicon, memsize: null, metal: { name: null, families: [], workingSet: 2n ** 63n } });
  const [gpu] = ZemloCore.surveyHardware().gpuSurveyResult.gpuInfo;
  assert.equal(gpu.totalMemoryCapacityBytes, 2 ** 64);
  assert.equal(gpu.dedicatedMemoryCapacityBytes, 2 ** 64);
  assert.equal(gpu.name, 'Apple Silicon');
  assert.deepEqual(Object.keys(gpu.otherInfo), ['osProductVersion']);
});

test('device types by model and battery', () => {
  const cases = [
    [{ model: 'MacBookPro18,3' }, 'Laptop'],
    [{ model: 'Mac14,3', battery: true }, 'MacMini'],
    [{ model: 'Mac16,9' }, 'MacStudio'],
    [{ model: 'Mac15,3', battery: true }, 'Laptop'],
    [{ model: 'Mac15,3' }, 'Desktop'],
    [{ model: 'VirtualMac2,1' }, 'Other'],
    [{}, 'Other'],
    [{ battery: true }, 'Laptop'],
  ];
  for (const [machine, expected] of cases) {
    simulate(machine);
    assert.equal(ZemloCore.getDeviceType(), expected, JSON.stringify(machine));
  }
});

test('meters carry large figures exactly', () => {
  simulate({
    memsize: 2 ** 52,
    pageSize: 16384,
    vm: { free: 1000, inactive: 24, purgeable: 0, wire: 10 },
    wireLimit: 16384 * 110,
    metal: { name: 'GPU', families: [], workingSet: 16384 * 50 },
    processes: { 4242: [2 ** 40, 2 ** 41] },
  });
  assert.equal(ZemloCore.getMachinePhysicalRAM(), 2 ** 52);
  assert.equal(ZemloCore.getAvailableRAM(), 1024 * 16384);
  assert.equal(ZemloCore.getMachinePhysicalVRAM(), 16384 * 50);
  assert.equal(ZemloCore.getAvailableVRAM(), 16384 * 50);  // headroom 100 pages, working set 50
  assert.equal(ZemloCore.getProcessUsedRAM(4242), 2 ** 41);
  assert.equal(ZemloCore.getProcessUsedRAM(4243), -1);
  assert.equal(ZemloCore.willFailToAllocate(1024 * 16384), false);
});
