// Desktop integration (libpelagon_bindings): all fifteen functions, run on the SIMULATED macOS
// platform. This machine has no Accessibility, event taps, AppKit windows or drag pasteboard,
// so the section loads the add-on's test build, whose platform layer is a simulation driven
// from here: the trust, the focused text field, the keys, the network and the views below are
// made up, not this machine's.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

export async function run({ root, buildDir }) {
  console.log('[simulated platform: nothing below is read from or done to this machine]');
  const addon = createRequire(import.meta.url)(join(buildDir, 'pelagon-addon', 'libpelagon_bindings_sim.node'));
  addon.simulate({ trusted: false, promptGrants: true, layout: 'de' });

  console.log(`isAccessibilityTrusted:   ${addon.isAccessibilityTrusted()}`);
  console.log(`promptAccessibilityTrust: ${addon.promptAccessibilityTrust()}`);
  addon.setFocusedInput({ role: 'AXTextArea', selectedRect: [412, 230, 0, 18] });
  console.log(`getFocusedInputBounds:        ${JSON.stringify(addon.getFocusedInputBounds())}`);
  console.log(`getChangedFocusedInputBounds: ${JSON.stringify(addon.getChangedFocusedInputBounds())}`);

  const sent = addon.sendTextViaKeyboardEvent('Zoë @ 5 €\n');
  const keys = addon.postedKeyEvents().filter((e) => e.down && e.text)
    .map((e) => `${JSON.stringify(e.text)}→key ${e.keyCode}${e.flags ? ` flags 0x${e.flags.toString(16)}` : ''}`);
  console.log(`sendTextViaKeyboardEvent (German Mac layout): ${JSON.stringify(sent)}`);
  console.log(`  key downs: ${keys.join(', ')}`);

  const phases = [];
  console.log(`startGlobalShortcutListener: ${JSON.stringify(addon.startGlobalShortcutListener('doubleRightShiftStartSingleRightShiftStop', (p) => phases.push(p)))}`);
  const rightShift = () => addon.injectKeyEvent('flagsChanged', { keyCode: 60, flags: 0x20004 });
  rightShift();
  addon.advanceClock(300);
  rightShift();
  console.log(`setGlobalShortcutStopPhaseEnabled: ${JSON.stringify(addon.setGlobalShortcutStopPhaseEnabled(true))}`);
  rightShift();
  let entered = 0;
  console.log(`startEnterStopListener: ${JSON.stringify(addon.startEnterStopListener(() => { entered += 1; }))}`);
  addon.injectKeyEvent('keyDown', { keyCode: 36 });

  const costs = [];
  console.log(`getNetworkCostState: ${addon.getNetworkCostState()}`);
  console.log(`startNetworkCostStateListener: ${JSON.stringify(addon.startNetworkCostStateListener((s) => costs.push(s)))}`);
  await new Promise((r) => setTimeout(r, 50));
  addon.setNetworkPath({ status: 'satisfied', expensive: true });
  addon.setNetworkPath({ status: 'satisfied', constrained: true });
  await new Promise((r) => setTimeout(r, 50));
  console.log(`  shortcut phases: ${JSON.stringify(phases)}; Enter-stop calls: ${entered}; cost states: ${JSON.stringify(costs)}`);
  for (const stop of ['stopGlobalShortcutListener', 'stopEnterStopListener', 'stopNetworkCostStateListener']) {
    console.log(`${stop}: ${JSON.stringify(addon[stop]())}`);
  }

  const view = addon.makeView({ width: 640, height: 480, subviews: 2 });
  const glass = addon.setWindowGlass(view, { x: 20, y: 20, width: 600, height: 44, appearance: 'dark', style: 'regular', tintColor: { red: 0.1, green: 0.2, blue: 0.3, alpha: 0.4 } });
  console.log(`setWindowGlass: ${glass} ${JSON.stringify(addon.viewGlass(view))}`);
  console.log(`setWindowGlass(handle, null): ${addon.setWindowGlass(view, null)}`);

  const url = 'file:///Users/demo/Desktop/scan.tiff';
  addon.setDragPasteboard({ fileUrl: url, data: { 'public.tiff': readFileSync(join(root, 'pelagon-addon', 'testdata', 'picture.tiff')) },
    strings: { 'com.apple.pasteboard.promised-suggested-file-name': 'Scan 1.tiff' } });
  const image = await addon.readDragPasteboardImage(url, 2000);
  console.log(`readDragPasteboardImage: ${image.mimeType} ${image.fileName} (${image.bytes.length} bytes, converted from TIFF)`);
}
