#!/usr/bin/env node
// Runs a TensorFlow.js graph model with the WebAssembly backend on one raw float32 NHWC input and
// writes the named outputs as raw float32, so the converted ONNX model can be compared with it.
// Usage: node run.js MODEL.json INPUT.f32 N,H,W,C NAME=FILE [NAME=FILE...]
'use strict';
const fs = require('fs');
const path = require('path');

function fail(text) {
  process.stderr.write(`tfjs-runner: ${text}\n`);
  process.exit(1);
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length < 4 || args[0] === '--help' || args[0] === '-h') {
    process.stdout.write('usage: node run.js MODEL.json INPUT.f32 N,H,W,C NAME=FILE [NAME=FILE...]\n');
    process.exit(args.length < 4 && !(args[0] === '--help' || args[0] === '-h') ? 2 : 0);
  }
  const [modelPath, inputPath, shapeText, ...outputSpecs] = args;
  const tf = require('@tensorflow/tfjs');
  const wasm = require('@tensorflow/tfjs-backend-wasm');
  // The .wasm files come from the installed package: nothing is downloaded at run time.
  const wasmDir = path.dirname(require.resolve('@tensorflow/tfjs-backend-wasm/dist/tfjs-backend-wasm.wasm'));
  wasm.setWasmPaths(wasmDir + path.sep);
  if (!(await tf.setBackend('wasm'))) fail('the wasm backend did not start');

  const model = JSON.parse(fs.readFileSync(modelPath, 'utf8'));
  const dir = path.dirname(modelPath);
  const specs = [].concat(...model.weightsManifest.map((g) => g.weights));
  const shards = [].concat(...model.weightsManifest.map((g) => g.paths.map((p) => fs.readFileSync(path.join(dir, p)))));
  const joined = Buffer.concat(shards);
  const weightData = joined.buffer.slice(joined.byteOffset, joined.byteOffset + joined.byteLength);
  const graph = await tf.loadGraphModel(tf.io.fromMemory({
    modelTopology: model.modelTopology, weightSpecs: specs, weightData,
    format: model.format, generatedBy: model.generatedBy, convertedBy: model.convertedBy,
    signature: model.signature,
  }));

  const shape = shapeText.split(',').map(Number);
  const raw = fs.readFileSync(inputPath);
  const count = shape.reduce((a, b) => a * b, 1);
  if (raw.byteLength !== count * 4) fail(`${inputPath} holds ${raw.byteLength} bytes, the shape needs ${count * 4}`);
  const input = tf.tensor(new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength)), shape);
  const names = outputSpecs.map((s) => s.slice(0, s.lastIndexOf('=')));
  const files = outputSpecs.map((s) => s.slice(s.lastIndexOf('=') + 1));
  const inputName = Object.keys(model.signature.inputs)[0];
  const results = graph.execute({ [inputName]: input }, names);
  const list = Array.isArray(results) ? results : [results];
  for (let i = 0; i < list.length; ++i) {
    const data = await list[i].data();
    const temp = files[i] + '.tmp';
    fs.writeFileSync(temp, Buffer.from(data.buffer, data.byteOffset, data.byteLength));
    fs.renameSync(temp, files[i]);
  }
}

main().catch((e) => fail(e && e.message ? e.message : String(e)));
