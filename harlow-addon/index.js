'use strict';
// Loads harlow.node, the build over the llama engine (engine type 1); ./mlx_velder.js loads
// the build over the MLX engine (engine type 2). loader.js says where they are looked for.
module.exports = require(require('./loader.js').locate('harlow.node'));
