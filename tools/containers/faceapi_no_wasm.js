// An empty stand-in for TensorFlow.js's WebAssembly backend, which the reference does not use.
module.exports = {};
