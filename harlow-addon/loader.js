'use strict';
// Finds a built add-on file. Where it is looked for, first hit wins:
//   1. HARLOW_ADDON_PATH, the path of the .node file itself (its file name must match);
//   2. $LOCAL_BUILD_DIR/harlow-addon/ (the build tree a test run or the demo names);
//   3. <repository>/build/default/harlow-addon/ (the default preset's tree).
const fs = require('node:fs');
const path = require('node:path');

function locate(file) {
  const override = process.env.HARLOW_ADDON_PATH;
  if (override && path.basename(override) === file) {
    if (!fs.existsSync(override)) {
      throw new Error(`HARLOW_ADDON_PATH names ${override}, which does not exist`);
    }
    return path.resolve(override);
  }
  const buildDir = process.env.LOCAL_BUILD_DIR || path.join(__dirname, '..', 'build', 'default');
  const candidate = path.resolve(buildDir, 'harlow-addon', file);
  if (!fs.existsSync(candidate)) {
    throw new Error(`${file} not found at ${candidate}: build its target first`);
  }
  return candidate;
}

module.exports = { locate };
