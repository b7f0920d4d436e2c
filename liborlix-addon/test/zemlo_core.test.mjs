// ZemloCore on this machine, checked against figures node and the kernel compute themselves.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import { describe, test } from 'node:test';

import { ZemloCore, loaderPath, runNode } from './helpers.mjs';
import { createRequire } from 'node:module';

const MiB = 1024 * 1024;

const MEMBERS = [
  'getCpuUsage', 'CPU_USAGE_ERROR_CODE', 'RAM_METER_ERROR_CODE', 'getMachinePhysicalRAM',
  'getAvailableRAM', 'getMachinePhysicalVRAM', 'getAvailableVRAM', 'getAvailableVRAMByDevice',
  'getProcessUsedRAM', 'willFailToAllocate', 'surveyHardware', 'getDeviceType',
];

describe('module and class', () => {
  test('exports the class ZemloCore alone', () => {
    const exports = createRequire(import.meta.url)(loaderPath);
    assert.deepEqual(Object.keys(exports), ['ZemloCore']);
    assert.equal(typeof ZemloCore, 'function');
    assert.equal(ZemloCore.name, 'ZemloCore');
  });

  test('defines twelve static members in order, none writable, enumerable or configurable', () => {
    const own = Object.getOwnPropertyNames(ZemloCore).filter((name) => MEMBERS.includes(name));
    assert.deepEqual(own, MEMBERS);
    assert.deepEqual(Object.keys(ZemloCore), []);
    for (const name of MEMBERS) {
      const descriptor = Object.getOwnPropertyDescriptor(ZemloCore, name);
      assert.equal(descriptor.enumerable, false, name);
      assert.equal(descriptor.configurable, false, name);
      assert.equal(descriptor.writable, false, name);
    }
    for (const name of MEMBERS.filter((n) => !n.endsWith('_CODE'))) {
      assert.equal(typeof ZemloCore[name], 'function', name);
    }
  });

  test('error codes are -1 and stay -1 when assigned', () => {
    assert.equal(ZemloCore.CPU_USAGE_ERROR_CODE, -1);
    assert.equal(ZemloCore.RAM_METER_ERROR_CODE, -1);
    // Modules are strict: the assignment throws.
    assert.throws(() => { ZemloCore.CPU_USAGE_ERROR_CODE = 0; }, TypeError);
    // Sloppy code: the assignment is ignored.
    const sloppy = new Function('Z', 'Z.RAM_METER_ERROR_CODE = 0; return Z.RAM_METER_ERROR_CODE;');
    assert.equal(sloppy(ZemloCore), -1);
    assert.throws(() => { delete ZemloCore.getDeviceType; }, TypeError);
  });

  test('instances carry nothing and the class needs new', () => {
    const instance = new ZemloCore();
    assert.deepEqual(Object.keys(instance), []);
    assert.ok(instance instanceof ZemloCore);
    assert.throws(() => ZemloCore(), {
      name: 'TypeError',
      message: "Class constructors cannot be invoked without 'new'",
    });
  });
});

describe('memory meters against node and the kernel', () => {
  test('physical RAM equals os.totalmem()', () => {
    assert.equal(ZemloCore.getMachinePhysicalRAM(), os.totalmem());
  });

  test('available RAM is close to os.freemem()', () => {
    const before = os.freemem();
    const ours = ZemloCore.getAvailableRAM();
    const after = os.freemem();
    const slack = 64 * MiB;  // other processes allocate between the readings
    assert.ok(ours >= Math.min(before, after) - slack && ours <= Math.max(before, after) + slack,
      `available ${ours} vs os.freemem() ${before}..${after}`);
  });

  test("the process's RAM is close to process.memoryUsage().rss", () => {
    const before = process.memoryUsage().rss;
    const ours = ZemloCore.getProcessUsedRAM(process.pid);
    const after = process.memoryUsage().rss;
    const slack = 8 * MiB;
    assert.ok(ours >= Math.min(before, after) - slack && ours <= Math.max(before, after) + slack,
      `used ${ours} vs rss ${before}..${after}`);
  });

  test("another process's RAM, and none for an id with no process", () => {
    const parent = ZemloCore.getProcessUsedRAM(process.ppid);
    assert.ok(parent > 0, `parent ${parent}`);
    // Above the kernel's largest process id (2^22).
    assert.equal(ZemloCore.getProcessUsedRAM(0x7fffffff), ZemloCore.RAM_METER_ERROR_CODE);
  });

  test('no Metal GPU: both VRAM meters answer -1 and say why', () => {
    const child = runNode(
      'console.log(JSON.stringify([ZemloCore.getMachinePhysicalVRAM(), ZemloCore.getAvailableVRAM()]))');
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), [-1, -1]);
    const logLines = child.stderr.split('\n').filter((l) => l.endsWith('] Metal is not supported on this device'));
    assert.equal(logLines.length, 2, child.stderr);
    assert.match(child.stderr, /^sysctl vm\.global_user_wire_limit: No such file or directory$/m);
  });

  test('VRAM by device is not implemented', () => {
    assert.deepEqual(ZemloCore.getAvailableVRAMByDevice(), {
      result: { code: 'Error', message: 'Not implemented' },
      deviceResults: [],
    });
  });

  test('the allocation check', () => {
    assert.equal(ZemloCore.willFailToAllocate(0), false);
    assert.equal(ZemloCore.willFailToAllocate(1024), false);
    // More than memory and swap together.
    const swapFreeKiB = Number(/^SwapFree:\s+(\d+)/m.exec(readFileSync('/proc/meminfo', 'utf8'))[1]);
    assert.equal(ZemloCore.willFailToAllocate(os.totalmem() + swapFreeKiB * 1024 + 2 ** 40), true);
    // A negative count reads as one near 2^64.
    assert.equal(ZemloCore.willFailToAllocate(-1), true);
    assert.equal(ZemloCore.willFailToAllocate(1.9), false);
  });

  test('CPU usage answers -1 and says why', () => {
    const child = runNode('console.log(ZemloCore.getCpuUsage(0, 0), ZemloCore.getCpuUsage(1234, 0))');
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, '-1 -1\n');
    assert.equal(child.stderr,
      "Failed to get CPU usage for PID '0' since PID must be positive!\n" +
      'GetCpuUsage not yet implemented for Mac!\n');
  });
});

describe('hardware survey against node and the kernel', () => {
  const cpuinfo = readFileSync('/proc/cpuinfo', 'utf8');

  test('this x86-64 machine: its CPU and no Apple GPU', () => {
    const survey = ZemloCore.surveyHardware();
    assert.deepEqual(Object.keys(survey), ['gpuSurveyResult', 'cpuSurveyResult']);
    assert.deepEqual(survey.gpuSurveyResult, {
      result: {
        code: 'NoDevicesFound',
        message: 'Error trying to query Apple gpus: No Apple GPUs found or not an Apple ARM64 platform.',
      },
      gpuInfo: [],
    });
    const { result, cpuInfo } = survey.cpuSurveyResult;
    assert.deepEqual(result, { code: 'Success', message: '' });
    assert.deepEqual(Object.keys(cpuInfo), ['name', 'architecture', 'supportedInstructionSetExtensions']);
    assert.equal(cpuInfo.name, os.cpus()[0].model);
    const architecture = { x64: 'x86_64', arm64: 'ARM64' }[os.arch()] ?? 'Unknown';
    assert.equal(cpuInfo.architecture, architecture);
    if (architecture === 'x86_64') {
      const hasAvx2 = /^flags\s*:.*\bavx2\b/m.test(cpuinfo);
      assert.deepEqual(cpuInfo.supportedInstructionSetExtensions, hasAvx2 ? ['AVX2'] : []);
    }
  });

  test('the device type is one of the five kinds', () => {
    assert.ok(['Laptop', 'Desktop', 'MacMini', 'MacStudio', 'Other'].includes(ZemloCore.getDeviceType()));
  });
});

describe('argument checks', () => {
  const cases = [
    ['getCpuUsage()', () => ZemloCore.getCpuUsage(), 'Two arguments expected for GetCpuUsage'],
    ['getCpuUsage(1234)', () => ZemloCore.getCpuUsage(1234), 'Two arguments expected for GetCpuUsage'],
    ['getCpuUsage("1", 2)', () => ZemloCore.getCpuUsage('1', 2), 'Both GetCpuUsage arguments must be numbers!'],
    ['getCpuUsage(1, null)', () => ZemloCore.getCpuUsage(1, null), 'Both GetCpuUsage arguments must be numbers!'],
    ['getCpuUsage(1n, 2)', () => ZemloCore.getCpuUsage(1n, 2), 'Both GetCpuUsage arguments must be numbers!'],
    ['getProcessUsedRAM()', () => ZemloCore.getProcessUsedRAM(), 'One argument expected for GetProcessUsedRAM'],
    ['getProcessUsedRAM(1, 2)', () => ZemloCore.getProcessUsedRAM(1, 2), 'One argument expected for GetProcessUsedRAM'],
    ['getProcessUsedRAM(0)', () => ZemloCore.getProcessUsedRAM(0), 'GetProcessUsedRAM PID must be a non-negative number!'],
    ['getProcessUsedRAM(-5)', () => ZemloCore.getProcessUsedRAM(-5), 'GetProcessUsedRAM PID must be a non-negative number!'],
    ['getProcessUsedRAM(0.5)', () => ZemloCore.getProcessUsedRAM(0.5), 'GetProcessUsedRAM PID must be a non-negative number!'],
    ['getProcessUsedRAM(NaN)', () => ZemloCore.getProcessUsedRAM(NaN), 'GetProcessUsedRAM PID must be a non-negative number!'],
    ['getProcessUsedRAM("1")', () => ZemloCore.getProcessUsedRAM('1'), 'GetProcessUsedRAM PID must be a non-negative number!'],
    ['willFailToAllocate()', () => ZemloCore.willFailToAllocate(), 'A number was expected'],
    ['willFailToAllocate("10")', () => ZemloCore.willFailToAllocate('10'), 'A number was expected'],
  ];
  for (const [name, call, message] of cases) {
    test(name, () => assert.throws(call, { name: 'TypeError', message }));
  }

  test('extra arguments are ignored', () => {
    assert.equal(ZemloCore.getCpuUsage(-1, 0, 'extra'), -1);
    assert.equal(ZemloCore.getMachinePhysicalRAM('extra'), os.totalmem());
    assert.equal(ZemloCore.willFailToAllocate(0, 'extra'), false);
  });
});
