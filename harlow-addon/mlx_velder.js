'use strict';
// Loads harlow_mlx_velder.node, the build over the MLX engine (engine type 2).
module.exports = require(require('./loader.js').locate('harlow_mlx_velder.node'));
