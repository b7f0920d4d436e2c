// What a host's own objects can do at the boundary: arguments that only look like numbers, and
// prototypes with setters for the keys of the survey's records.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { prototypesPrelude, traced } from '../../platform/addon_support/test/hostile_objects.mjs';
import { ZemloCore } from './helpers.mjs';

const buildDir = process.env.LOCAL_BUILD_DIR ??
  join(fileURLToPath(new URL('../..', import.meta.url)), 'build', 'default');
const simPath = resolve(buildDir, 'liborlix-addon', 'liborlix_bindings_sim.node');

test('arguments that only look like numbers are refused unread', () => {
  const log = [];
  const fake = (value) => traced({ toString: () => String(value), valueOf: () => value }, log);
  const both = { name: 'TypeError', message: 'Both GetCpuUsage arguments must be numbers!' };
  const pid = { name: 'TypeError', message: 'GetProcessUsedRAM PID must be a non-negative number!' };
  const rows = [
    [() => ZemloCore.getCpuUsage(fake(1), 0), both],
    [() => ZemloCore.getCpuUsage(1, new Number(0)), both],
    [() => ZemloCore.getProcessUsedRAM(fake(process.pid)), pid],
    [() => ZemloCore.getProcessUsedRAM(new Number(process.pid)), pid],
    [() => ZemloCore.willFailToAllocate(fake(0)), TypeError],
    [() => ZemloCore.willFailToAllocate(new Number(0)), TypeError],
  ];
  for (const [call, expected] of rows) assert.throws(call, expected, String(call));
  assert.deepEqual(log, []);
});

test("the survey's records are own properties whatever setters the prototypes hold", () => {
  const keys = ['code', 'message', 'name', 'deviceId', 'totalMemoryCapacityBytes',
    'dedicatedMemoryCapacityBytes', 'integrationType', 'detectionPlatform', 'detectionPlatformVersion',
    'otherInfo', 'osProductVersion', 'metalGpuFamilyNumeric', 'architecture',
    'supportedInstructionSetExtensions', 'gpuSurveyResult', 'cpuSurveyResult', 'result', 'gpuInfo',
    'cpuInfo', 'deviceResults'];
  const child = spawnSync(process.execPath, ['-e', prototypesPrelude(keys) + `
const { ZemloCore, simulate } = require(${JSON.stringify(simPath)});
simulate({ cputype: 0x100000C, brand: 'Apple M3', osProductVersion: '15.1', memsize: 2 ** 34,
  metal: { name: 'Apple M3', families: [1001, 1009], workingSet: 2 ** 33 } });
prototypes.armed = true;
const values = { survey: ZemloCore.surveyHardware(), vram: ZemloCore.getAvailableVRAMByDevice() };
prototypes.armed = false;
prototypes.write({ hits: prototypes.hits, problems: prototypes.check(values), values });
`], { encoding: 'utf8', env: process.env, timeout: 60_000 });
  assert.equal(child.status, 0, child.stderr);
  // JSON text compares key order too.
  assert.equal(child.stdout, JSON.stringify({
    hits: [],
    problems: [],
    values: {
      survey: {
        gpuSurveyResult: {
          result: { code: 'Success', message: 'Successfully queried Apple Silicon for GPU Info.' },
          gpuInfo: [{
            name: 'Apple M3', deviceId: 0, totalMemoryCapacityBytes: 2 ** 34, dedicatedMemoryCapacityBytes: 2 ** 33,
            integrationType: 'Integrated', detectionPlatform: 'Metal', detectionPlatformVersion: '',
            otherInfo: { osProductVersion: '15.1', metalGpuFamilyNumeric: '9' },
          }],
        },
        cpuSurveyResult: {
          result: { code: 'Success', message: '' },
          cpuInfo: { name: 'Apple M3', architecture: 'ARM64', supportedInstructionSetExtensions: ['AdvSIMD'] },
        },
      },
      vram: { result: { code: 'Error', message: 'Not implemented' }, deviceResults: [] },
    },
  }) + '\n');
});
