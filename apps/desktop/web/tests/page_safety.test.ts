// Guards for every screen, present and future: outside texts (transcripts, server errors, notices)
// are drawn as text, and the page reaches nothing but the native bridge.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';

const srcDir = join(__dirname, '..', 'src');

function pageSources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'testing' ? [] : pageSources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const forbidden: [string, RegExp][] = [
  [
    'markup from text',
    /dangerouslySetInnerHTML|innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/,
  ],
  ['script from text', /\beval\s*\(|new\s+Function\s*\(/],
  ['network access', /\bfetch\s*\(|XMLHttpRequest|WebSocket|EventSource|sendBeacon/],
  ['browser storage', /localStorage|sessionStorage|indexedDB|document\.cookie/],
];

it.each(forbidden)('no page source uses %s', (_what, pattern) => {
  const offenders = pageSources(srcDir).filter((file) => pattern.test(readFileSync(file, 'utf8')));
  expect(offenders).toEqual([]);
});
