// readDragPasteboardImage over the simulated drag pasteboard.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { loadSim, testdata, tick } from './helpers.mjs';

const addon = loadSim();
const URL = 'file:///Users/me/Desktop/shot.tiff';
const png = readFileSync(`${testdata}picture.png`);
const tiff = readFileSync(`${testdata}picture.tiff`);

function drag(extra = {}) {
  return addon.setDragPasteboard({ fileUrl: URL, data: { 'public.png': png }, ...extra });
}

test('resolves with the image, byte for byte, or converted to PNG', async () => {
  drag();
  const image = await addon.readDragPasteboardImage(URL, 5000);
  assert.deepEqual(Object.keys(image), ['bytes', 'mimeType', 'fileName']);
  assert.ok(image.bytes.equals(png));
  assert.equal(image.mimeType, 'image/png');
  assert.equal(image.fileName, 'shot.png');

  drag({ data: { 'public.tiff': tiff }, strings: { 'com.apple.pasteboard.promised-suggested-file-name': '../Photo.tiff' } });
  const converted = await addon.readDragPasteboardImage(URL, 5000);
  assert.equal(converted.mimeType, 'image/png');
  assert.equal(converted.fileName, 'Photo.png');
  assert.deepEqual([...converted.bytes.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
});

test('null for another URL, a changed pasteboard, or no image', async () => {
  drag();
  assert.equal(await addon.readDragPasteboardImage('file:///other.png', 5000), null);
  drag({ bumpAtRead: 1 });
  assert.equal(await addon.readDragPasteboardImage(URL, 5000), null);
  drag({ data: {} });
  assert.equal(await addon.readDragPasteboardImage(URL, 5000), null);
  // A drag that starts after the call is not the drag the call saw.
  drag({ readDelayMs: 100 });
  const pending = addon.readDragPasteboardImage(URL, 5000);
  drag();
  assert.equal(await pending, null);
});

test('the timeout settles first with null, once; the late read is dropped', async () => {
  drag({ readDelayMs: 600 });
  for (const timeout of [0, -5, 30]) {
    const start = Date.now();
    assert.equal(await addon.readDragPasteboardImage(URL, timeout), null);
    assert.ok(Date.now() - start < 600, `timeout ${timeout}`);
  }
  // A huge timeout saturates instead of wrapping round to an immediate one.
  drag({ readDelayMs: 20 });
  const image = await addon.readDragPasteboardImage(URL, Number.MAX_SAFE_INTEGER);
  assert.ok(image && image.bytes.equals(png));
});

test('two calls in a row each resolve once, the second after the first', async () => {
  drag({ readDelayMs: 50 });
  const order = [];
  const first = addon.readDragPasteboardImage(URL, 5000).then((v) => { order.push(1); return v; });
  const second = addon.readDragPasteboardImage(URL, 5000).then((v) => { order.push(2); return v; });
  const [a, b] = await Promise.all([first, second]);
  assert.ok(a.bytes.equals(png) && b.bytes.equals(png));
  assert.deepEqual(order, [1, 2]);
});

// Width and height from a PNG's header chunk.
const pngSize = (bytes) => [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
const bmp = readFileSync(`${testdata}../../platform/apple/testdata/images/picture.bmp`);
const PROMISED = 'com.apple.pasteboard.promised-file-content-type';

test('every bitmap type the platform knows converts, HEIC and icons included', async () => {
  const rows = [
    { type: 'public.heic', file: 'picture.heic' },
    { type: 'com.microsoft.ico', file: 'picture.ico' },
    { type: 'com.microsoft.bmp', bytes: bmp },
    { type: 'public.image', file: 'picture.heic' },
  ];
  for (const row of rows) {
    const bytes = row.bytes ?? readFileSync(`${testdata}${row.file}`);
    drag({ data: { [row.type]: bytes }, strings: { [PROMISED]: row.type } });
    const image = await addon.readDragPasteboardImage(URL, 60_000);
    assert.ok(image, row.type);
    assert.equal(image.mimeType, 'image/png', row.type);
    assert.equal(image.fileName, 'shot.png', row.type);
    assert.deepEqual(pngSize(image.bytes), [24, 16], row.type);
  }
});

test('an image cut short resolves null instead of a picture filled in grey', async () => {
  const rows = [];
  for (const [name, whole] of [['PNG', png], ['BMP', bmp]]) {
    for (const length of [Math.floor(whole.length / 2), whole.length - 1, 16]) rows.push([name, whole, length]);
  }
  rows.push(['TIFF', tiff, Math.floor(tiff.length / 2)]);
  for (const [name, whole, length] of rows) {
    drag({ data: { 'public.tiff': whole.subarray(0, length) } });
    assert.equal(await addon.readDragPasteboardImage(URL, 60_000), null, `${name} cut to ${length}`);
  }
});

test('an SVG under an image type is never decoded: null at once, and the next read still works',
  { timeout: 30_000 }, async () => {
    const bomb = readFileSync(`${testdata}filter-bomb.svg`);
    for (const type of ['public.tiff', 'public.svg-image', 'public.image']) {
      drag({ data: { [type]: bomb }, strings: { [PROMISED]: type } });
      assert.equal(await addon.readDragPasteboardImage(URL, 60_000), null, type);
    }
    drag();
    const image = await addon.readDragPasteboardImage(URL, 60_000);
    assert.ok(image && image.bytes.equals(png));
  });

const images = `${testdata}../../platform/apple/testdata/images/`;
const fixture = (name) => readFileSync(`${images}${name}`);

// An ICNS file of one entry.
function icns(type, payload) {
  const header = Buffer.alloc(16);
  header.write('icns', 0, 'latin1');
  header.writeUInt32BE(16 + payload.length, 4);
  header.write(type, 8, 'latin1');
  header.writeUInt32BE(8 + payload.length, 12);
  return Buffer.concat([header, payload]);
}

test('a JPEG whose scans would take seconds of passes resolves null at once, and the read queued behind it resolves',
  { timeout: 60_000 }, async () => {
    drag();
    await addon.readDragPasteboardImage(URL, 60_000);  // every earlier read has run
    drag({ data: { 'public.tiff': fixture('jpeg-progression-over-work-bound.jpeg') } });
    const start = Date.now();
    const bomb = addon.readDragPasteboardImage(URL, 60_000).then((v) => [v, Date.now() - start]);
    await tick(200);  // its read has taken the data
    drag();
    const next = addon.readDragPasteboardImage(URL, 3_000);
    const [result, took] = await bomb;
    assert.equal(result, null);
    assert.ok(took < 2_000, `${took} ms`);
    const image = await next;
    assert.ok(image && image.bytes.equals(png));
  });

test('damaged images and formats that are guessed resolve null; an icon converts to its picture',
  { timeout: 60_000 }, async () => {
    const rows = [
      ['public.tiff', fixture('jpeg-cut-end-marker.jpeg'), null],
      ['public.tiff', fixture('gif-data-ends-early.gif'), null],
      ['public.tiff', fixture('gif-frame-outside-screen.gif'), null],
      ['public.tiff', fixture('png-interlaced-last-pass-missing.png'), null],
      ['public.tiff', fixture('webp-frames-over-pixel-limit.webp'), null],
      ['com.apple.icns', fixture('icns-svg.icns'), null],
      ['com.apple.icns', icns('ic08', fixture('picture.tga')), null],
      ['com.apple.icns', icns('ic08', png.subarray(0, png.length >> 1)), null],
      ['com.apple.icns', fixture('icns-png.icns'), [24, 16]],
      ['com.microsoft.ico', fixture('ico-png.ico'), [24, 16]],
      ['com.apple.icns', fixture('icns-rle.icns'), [16, 16]],
    ];
    for (const [type, bytes, size] of rows) {
      drag({ data: { [type]: bytes }, strings: { [PROMISED]: type } });
      const start = Date.now();
      const image = await addon.readDragPasteboardImage(URL, 60_000);
      const what = `${type} of ${bytes.length} bytes`;
      assert.ok(Date.now() - start < 2_000, what);
      if (size === null) {
        assert.equal(image, null, what);
      } else {
        assert.deepEqual(pngSize(image.bytes), size, what);
      }
    }
  });
