// ZemloCore: this machine's hardware and memory survey, as the host sees it.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const GiB = 1024 ** 3;

function bytes(value) {
  return value < 0 ? `unavailable (${value})` : `${(value / GiB).toFixed(2)} GiB (${value} bytes)`;
}

// The loader looks in the same build tree as the demonstration host (LOCAL_BUILD_DIR, else
// build/default).
export async function run({ root }) {
  const { ZemloCore } = createRequire(import.meta.url)(join(root, 'liborlix-addon', 'index.js'));
  const survey = ZemloCore.surveyHardware();
  const { cpuInfo } = survey.cpuSurveyResult;
  console.log(`CPU:             ${cpuInfo.name} (${cpuInfo.architecture}` +
    `${cpuInfo.supportedInstructionSetExtensions.map((e) => `, ${e}`).join('')})`);
  const gpu = survey.gpuSurveyResult;
  console.log(`GPU survey:      ${gpu.result.code}: ${gpu.result.message}`);
  for (const info of gpu.gpuInfo) console.log(`GPU:             ${JSON.stringify(info)}`);
  console.log(`device type:     ${ZemloCore.getDeviceType()}`);
  console.log(`physical RAM:    ${bytes(ZemloCore.getMachinePhysicalRAM())}`);
  console.log(`available RAM:   ${bytes(ZemloCore.getAvailableRAM())}`);
  console.log(`this process:    ${bytes(ZemloCore.getProcessUsedRAM(process.pid))}`);
  console.log(`physical VRAM:   ${bytes(ZemloCore.getMachinePhysicalVRAM())}`);
  console.log(`available VRAM:  ${bytes(ZemloCore.getAvailableVRAM())}`);
  const byDevice = ZemloCore.getAvailableVRAMByDevice();
  console.log(`VRAM by device:  ${byDevice.result.code}: ${byDevice.result.message}`);
  console.log(`8 GiB would fail to allocate: ${ZemloCore.willFailToAllocate(8 * GiB)}`);
  console.log(`1 PiB would fail to allocate: ${ZemloCore.willFailToAllocate(1024 ** 5)}`);
}
