#!/usr/bin/env node
// Times ONNX Runtime (onnxruntime-node, CPU) on the detector's model: warm-up passes, then the
// mean of PASSES passes on one random input, printed as "MS ms". Usage:
//   node run.js MODEL WIDTH HEIGHT THREADS PASSES
// MODEL must take any input size (scripts/bench-nn-peers.sh makes such a copy of the model).
'use strict';

function fail(text) {
  process.stderr.write(`onnxruntime peer: ${text}\n`);
  process.exit(1);
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--help' || args[0] === '-h') {
    process.stdout.write('usage: node run.js MODEL WIDTH HEIGHT THREADS PASSES\n');
    return;
  }
  if (args.length !== 5) fail('usage: node run.js MODEL WIDTH HEIGHT THREADS PASSES');
  const [model, ...numbers] = args;
  const [width, height, threads, passes] = numbers.map(Number);
  if (![width, height, threads, passes].every((n) => Number.isInteger(n) && n > 0)) fail('WIDTH, HEIGHT, THREADS and PASSES are positive integers');
  const ort = require('onnxruntime-node');
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const data = Float32Array.from({ length: 3 * width * height }, () => Math.random() * 255);
  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', data, [1, 3, height, width]) };
  for (let i = 0; i < 20; ++i) await session.run(feeds);
  const start = process.hrtime.bigint();
  for (let i = 0; i < passes; ++i) await session.run(feeds);
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / passes;
  process.stdout.write(`${ms.toFixed(3)} ms\n`);
}

main().catch((e) => fail(e.message));
