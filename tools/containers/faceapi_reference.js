// Runs face-api's own age/gender and expression networks (TensorFlow.js, CPU backend) under node
// and writes their outputs: the reference the converted networks are held to.
//   node faceapi_reference.js NODE_MODULES FACE_API_PACKAGE INPUT.f32 OUTPUT.f32 N
// INPUT holds N face crops of 112 x 112 x 3 (R, G, B, 0..255) float32 values; OUTPUT receives, per
// crop, the regressed age, the two gender probabilities and the seven expression probabilities.
'use strict';
const Module = require('module');
const path = require('path');
const fs = require('fs');

const [modules, pkg, inFile, outFile, count] = process.argv.slice(2);
const n = Number(count);
if (!modules || !pkg || !outFile || !(n > 0)) {
  console.error('usage: node faceapi_reference.js NODE_MODULES FACE_API_PACKAGE INPUT.f32 OUTPUT.f32 N');
  process.exit(2);
}
// The node build of face-api loads TensorFlow.js and its WebAssembly backend; the CPU backend of
// the installed TensorFlow.js is all it needs here, so the WebAssembly backend is left out.
const resolve = Module._resolveFilename;
Module._resolveFilename = function (request, parent, ...rest) {
  if (request === '@tensorflow/tfjs-backend-wasm') return path.join(__dirname, 'faceapi_no_wasm.js');
  if (request === '@tensorflow/tfjs') request = path.join(modules, '@tensorflow/tfjs');
  return resolve.call(this, request, parent, ...rest);
};
const faceapi = require(path.join(pkg, 'dist/face-api.node-wasm.js'));
const tf = faceapi.tf;

(async () => {
  await tf.setBackend('cpu');
  await tf.ready();
  const dir = path.join(pkg, 'model');
  await faceapi.nets.ageGenderNet.loadFromDisk(dir);
  await faceapi.nets.faceExpressionNet.loadFromDisk(dir);
  const raw = fs.readFileSync(inFile);
  const all = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  if (all.length !== n * 112 * 112 * 3) throw new Error(`input holds ${all.length} values`);
  const crops = [];
  for (let i = 0; i < n; ++i) crops.push(tf.tensor3d(all.subarray(i * 112 * 112 * 3, (i + 1) * 112 * 112 * 3), [112, 112, 3]));
  const input = await faceapi.toNetInput(crops);
  const ag = faceapi.nets.ageGenderNet.forwardInput(input);
  const ex = faceapi.nets.faceExpressionNet.forwardInput(input);
  const age = await ag.age.data();
  const gender = await ag.gender.data();
  const expr = await ex.data();
  const out = new Float32Array(n * 10);
  for (let i = 0; i < n; ++i) {
    out[10 * i] = age[i];
    out.set(gender.subarray(2 * i, 2 * i + 2), 10 * i + 1);
    out.set(expr.subarray(7 * i, 7 * i + 7), 10 * i + 3);
  }
  fs.writeFileSync(outFile, Buffer.from(out.buffer));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
