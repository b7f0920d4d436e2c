'use strict';
// Loads the built add-on libpelagon_bindings.node. Where it is looked for, first hit wins:
//   1. PELAGON_BINDINGS_PATH, the path of the .node file itself (the simulated test build, say);
//   2. $LOCAL_BUILD_DIR/pelagon-addon/ (the build tree a test run or the demo names);
//   3. <repository>/build/default/pelagon-addon/ (the default preset's tree).
const fs = require('node:fs');
const path = require('node:path');

const FILE = 'libpelagon_bindings.node';

function locate() {
  const override = process.env.PELAGON_BINDINGS_PATH;
  if (override) {
    if (!fs.existsSync(override)) {
      throw new Error(`PELAGON_BINDINGS_PATH names ${override}, which does not exist`);
    }
    return path.resolve(override);
  }
  const buildDir = process.env.LOCAL_BUILD_DIR || path.join(__dirname, '..', 'build', 'default');
  const candidate = path.resolve(buildDir, 'pelagon-addon', FILE);
  if (!fs.existsSync(candidate)) {
    throw new Error(`${FILE} not found at ${candidate}: build the libpelagon_bindings target first`);
  }
  return candidate;
}

module.exports = require(locate());
