// Runs oxipng, the WebAssembly build of the npm package @jsquash/oxipng
// (one thread), on one file, for bench/dupliq_vs_optimizers.sh:
//   node bench/oxipng_wasm.mjs MODULE_DIR LEVEL IN OUT
// Lossless settings: alpha is not optimised, an interlaced input stays
// interlaced.  Prints the CPU milliseconds (user + system) of the
// optimisation itself, without Node's start and the module's compilation.
import { readFileSync, writeFileSync } from 'node:fs';

const [dir, level, input, output] = process.argv.slice(2);
const codec = await import(`${dir}/codec/pkg/squoosh_oxipng.js`);
codec.initSync(readFileSync(`${dir}/codec/pkg/squoosh_oxipng_bg.wasm`));
const data = new Uint8Array(readFileSync(input));
const interlaced = data.length > 28 && data[28] === 1;
const start = process.cpuUsage();
const out = codec.optimise(data, Number(level), interlaced, false);
const used = process.cpuUsage(start);
writeFileSync(output, out);
console.log(Math.round((used.user + used.system) / 1000));
