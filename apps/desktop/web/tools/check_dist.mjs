// Checks that the page build gave exactly the three files the native program embeds, and prints
// their sizes raw and brotli-compressed (the program stores them compressed).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

// The native build passes the folder it built into; by default the page's own dist/.
const dist = process.argv[2] ? resolve(process.argv[2]) : new URL('../dist/', import.meta.url).pathname;
const expected = ['assets/index.css', 'assets/index.js', 'index.html'];

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path)];
  });
}

const found = walk(dist).sort();
if (JSON.stringify(found) !== JSON.stringify(expected)) {
  console.error(`dist/ must hold exactly ${expected.join(', ')}; it holds ${found.join(', ') || 'nothing'}`);
  process.exit(1);
}

// The page talks to the native side only through the bridge; nothing in the bundle may reach
// the network or keep data in the browser.
const script = readFileSync(join(dist, 'assets/index.js'), 'utf8');
const outside = script.match(
  /\bfetch\s*\(|XMLHttpRequest|WebSocket|EventSource|sendBeacon|localStorage|sessionStorage|indexedDB/g,
);
if (outside) {
  console.error(
    `the script bundle must not reach the network or browser storage; it uses ${[...new Set(outside)].join(', ')}`,
  );
  process.exit(1);
}

let rawTotal = 0;
let brotliTotal = 0;
for (const file of expected) {
  const bytes = readFileSync(join(dist, file));
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  rawTotal += bytes.length;
  brotliTotal += packed.length;
  console.log(
    `${file.padEnd(18)} ${String(bytes.length).padStart(8)} B  brotli ${String(packed.length).padStart(7)} B`,
  );
}
console.log(`${'total'.padEnd(18)} ${String(rawTotal).padStart(8)} B  brotli ${String(brotliTotal).padStart(7)} B`);
