// SPDX-License-Identifier: MIT
// The page's weight: every file of the built page (code, styles and the WebAssembly module)
// compressed with gzip at its highest level must come to less than the limit together.
//
//   node tests/web/size.mjs WEB_DIR [LIMIT_BYTES]
//
// Exit status 0 under the limit, 1 over it, 77 (skipped) when the page was not built.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';

const dir = process.argv[2];
const limit = Number(process.argv[3] ?? 300 * 1000);
let files;
try {
    files = readdirSync(dir).filter((name) => statSync(path.join(dir, name)).isFile());
} catch {
    files = [];
}
if (!files.includes('qvwasm.wasm')) {
    console.log(`skipped: the page was not built (no qvwasm.wasm in ${dir}; emscripten missing?)`);
    process.exit(77);
}
let raw = 0;
let packed = 0;
for (const name of files.sort()) {
    const bytes = readFileSync(path.join(dir, name));
    const size = gzipSync(bytes, { level: 9 }).length;
    raw += bytes.length;
    packed += size;
    console.log(`${String(bytes.length).padStart(8)} ${String(size).padStart(8)}  ${name}`);
}
console.log(`${String(raw).padStart(8)} ${String(packed).padStart(8)}  in all (bytes, gzip bytes); ` +
            `limit ${limit}`);
if (packed >= limit) {
    console.error(`the page is ${packed} bytes with gzip, over the limit of ${limit}`);
    process.exit(1);
}
