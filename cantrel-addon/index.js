'use strict';
// Loads the built add-on cantrel.node. Where it is looked for, first hit wins:
//   1. CANTREL_ADDON_PATH, the path of the .node file itself;
//   2. $LOCAL_BUILD_DIR/cantrel-addon/ (the build tree a test run or the demo names);
//   3. <repository>/build/default/cantrel-addon/ (the default preset's tree).
const fs = require('node:fs');
const path = require('node:path');

const FILE = 'cantrel.node';

function locate() {
  const override = process.env.CANTREL_ADDON_PATH;
  if (override) {
    if (!fs.existsSync(override)) {
      throw new Error(`CANTREL_ADDON_PATH names ${override}, which does not exist`);
    }
    return path.resolve(override);
  }
  const buildDir = process.env.LOCAL_BUILD_DIR || path.join(__dirname, '..', 'build', 'default');
  const candidate = path.resolve(buildDir, 'cantrel-addon', FILE);
  if (!fs.existsSync(candidate)) {
    throw new Error(`${FILE} not found at ${candidate}: build the cantrel target first`);
  }
  return candidate;
}

module.exports = require(locate());
