// Runs a TFLite network in TensorFlow's own TFLite runtime (tfjs-tflite, WebAssembly) under node and
// writes its outputs: the reference a converted network is held to.
//   node tflite_reference.js NODE_MODULES MODEL.tflite INPUT.f32 OUTPUT.f32 N H W C
// INPUT holds N images of H x W x C float32 values; OUTPUT receives, image by image, every output
// of the network in the order the runtime lists them, float32.
'use strict';
const path = require('path');
const fs = require('fs');

const [modules, modelFile, inFile, outFile, ...dimArgs] = process.argv.slice(2);
const dims = dimArgs.map(Number);
if (!modules || !outFile || dims.length !== 4 || dims.some((d) => !(d > 0))) {
  console.error('usage: node tflite_reference.js NODE_MODULES MODEL.tflite INPUT.f32 OUTPUT.f32 N H W C');
  process.exit(2);
}
const wasmDir = path.join(modules, '@tensorflow/tfjs-tflite/wasm/');
// The runtime loads its WebAssembly module as a web worker would; give it the node equivalents.
globalThis.self = globalThis;
self.location = { origin: '', href: 'file://' + wasmDir };
globalThis.importScripts = (url) => {
  const file = url.replace(/_simd_threaded\.js$|_threaded\.js$/, '_simd.js');
  const factory = require(file);
  const wasmBinary = fs.readFileSync(file.replace(/\.js$/, '.wasm'));
  globalThis.tflite_web_api_ModuleFactory = (opts) => factory(Object.assign({}, opts, { wasmBinary }));
};
const tf = require(path.join(modules, '@tensorflow/tfjs'));
const tflite = require(path.join(modules, '@tensorflow/tfjs-tflite'));

(async () => {
  tflite.setWasmPath(wasmDir);
  const buf = fs.readFileSync(modelFile);
  const model = await tflite.loadTFLiteModel(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.length),
                                             { numThreads: 1 });
  const raw = fs.readFileSync(inFile);
  const all = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  const [n, h, w, c] = dims;
  if (all.length !== n * h * w * c) {
    throw new Error(`input holds ${all.length} values, ${n}x${h}x${w}x${c} expected`);
  }
  const parts = [];
  for (let i = 0; i < n; ++i) {
    const x = tf.tensor(all.subarray(i * h * w * c, (i + 1) * h * w * c), [1, h, w, c]);
    const y = model.predict(x);
    const outs = y instanceof tf.Tensor ? [y] : Array.isArray(y) ? y : Object.values(y);
    for (const o of outs) {
      parts.push(Buffer.from(Float32Array.from(await o.data()).buffer));
    }
  }
  fs.writeFileSync(outFile, Buffer.concat(parts));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
