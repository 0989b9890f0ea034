// Runs a TensorFlow.js graph model (model.json and its shards) in TensorFlow.js itself (CPU backend)
// under node and writes the named outputs: the reference a converted graph is held to.
//   node tfjs_reference.js NODE_MODULES MODEL.json INPUT.f32 D0,D1,... OUTPUT.f32 NAME,NAME,...
// INPUT holds the float32 input of the given shape; OUTPUT receives the outputs' float32 values one
// after another, in the order named.
'use strict';
const path = require('path');
const fs = require('fs');

const [modules, modelJson, inFile, dims, outFile, names] = process.argv.slice(2);
if (!modules || !modelJson || !inFile || !dims || !outFile || !names) {
  console.error('usage: node tfjs_reference.js NODE_MODULES MODEL.json INPUT.f32 D0,D1,... OUTPUT.f32 NAME,...');
  process.exit(2);
}
const tf = require(path.join(modules, '@tensorflow/tfjs'));

// The model is read from disk as TensorFlow.js's own browser loader would fetch it.
const handler = {
  load: async () => {
    const model = JSON.parse(fs.readFileSync(modelJson, 'utf8'));
    const dir = path.dirname(modelJson);
    const specs = [];
    const buffers = [];
    for (const group of model.weightsManifest) {
      specs.push(...group.weights);
      for (const p of group.paths) buffers.push(fs.readFileSync(path.join(dir, p)));
    }
    const all = Buffer.concat(buffers);
    return {
      modelTopology: model.modelTopology,
      format: model.format,
      generatedBy: model.generatedBy,
      convertedBy: model.convertedBy,
      signature: model.signature,
      userDefinedMetadata: model.userDefinedMetadata,
      weightSpecs: specs,
      weightData: all.buffer.slice(all.byteOffset, all.byteOffset + all.length),
    };
  },
};

(async () => {
  await tf.setBackend('cpu');
  await tf.ready();
  const model = await tf.loadGraphModel(handler);
  const shape = dims.split(',').map(Number);
  const raw = fs.readFileSync(inFile);
  const data = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  if (data.length !== shape.reduce((a, b) => a * b, 1)) throw new Error(`input holds ${data.length} values`);
  const x = tf.tensor(data, shape, 'float32');
  let outs = model.execute(x, names.split(','));
  if (!Array.isArray(outs)) outs = [outs];
  const parts = [];
  for (const o of outs) parts.push(Buffer.from((await o.data()).buffer));
  fs.writeFileSync(outFile, Buffer.concat(parts));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
