// The style sheet's share of what a run costs. The pages are drawn in software, where every frame of
// an animation or transition repaints its window: what runs all through a run must not ask for sixty.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const css = readFileSync(join(__dirname, '..', 'src', 'style.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

// Shown only for a moment (a start under way, the driver's download), never through a run.
const SHORT_LIVED = new Set(['spin', 'slide']);
const MOST_REDRAWS_PER_SECOND = 3;

interface Rule {
  selector: string;
  body: string;
}

function rules(): Rule[] {
  const found: Rule[] = [];
  for (const match of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    found.push({ selector: match[1].trim(), body: match[2] });
  }
  return found;
}

function declarations(body: string, property: string): string[] {
  const pattern = new RegExp(`(?:^|;)\\s*${property}\\s*:\\s*([^;]+)`, 'g');
  return [...body.matchAll(pattern)].map((m) => m[1].trim());
}

/** How many keyframe intervals an animation has: its keyframes' offsets, with 0% and 100% added. */
function intervals(name: string): number {
  const block = new RegExp(`@keyframes\\s+${name}\\s*\\{([\\s\\S]*?)\\}\\s*\\}`).exec(css);
  if (!block) throw new Error(`no @keyframes ${name}`);
  const offsets = new Set(['0', '100']);
  for (const m of block[1].matchAll(/(from|to|[\d.]+%)\s*(?:,|\{)/g)) {
    offsets.add(m[1] === 'from' ? '0' : m[1] === 'to' ? '100' : m[1].replace('%', ''));
  }
  return offsets.size - 1;
}

function seconds(text: string): number {
  const m = /^([\d.]+)(ms|s)$/.exec(text);
  if (!m) throw new Error(`not a duration: ${text}`);
  return m[2] === 'ms' ? Number(m[1]) / 1000 : Number(m[1]);
}

const endless = rules().flatMap(({ selector, body }) =>
  declarations(body, 'animation')
    .filter((value) => /\binfinite\b/.test(value))
    .map((value) => ({ selector, value, name: value.split(/\s+/)[0] }))
    .filter(({ name }) => !SHORT_LIVED.has(name)),
);

// An endless animation keeps the page engine's frame clock at the display's rate whatever its steps:
// the pulses that last a whole run flip with the pulse timer's attribute on the root instead.
describe('the pulses of a run', () => {
  const PULSES = ['.floating-dot', '.run-indicator.running i', '.live-mark i'];

  it.each(PULSES)('%s has no endless animation', (pulse) => {
    expect(endless.map((a) => a.selector)).not.toContain(pulse);
  });

  it.each(PULSES)('%s dims while the root carries the pulse attribute', (pulse) => {
    const dims = rules().filter(
      ({ selector, body }) =>
        selector.split(',').some((s) => s.trim() === `[data-pulse-dim] ${pulse}`) &&
        declarations(body, 'opacity').length > 0,
    );
    expect(dims.length).toBe(1);
  });
});

describe('animations shown while something moves', () => {
  it('are found (the check reads the sheet)', () => {
    expect(endless.map((a) => a.selector)).toEqual(
      expect.arrayContaining(['.state-mark.translating i', '.typing-mark i']),
    );
  });

  it.each(endless.map((a) => [a.selector, a.value] as const))(
    '%s steps a few times a second (%s)',
    (_selector, value) => {
      const [name, duration] = value.split(/\s+/);
      const steps = /steps\((\d+)/.exec(value);
      expect(steps, `${value} draws every frame`).not.toBeNull();
      const redraws = (Number(steps![1]) * intervals(name)) / seconds(duration);
      expect(redraws).toBeLessThanOrEqual(MOST_REDRAWS_PER_SECOND);
    },
  );
});

it('the level meter bars, which follow every status, change without a transition', () => {
  const bars = rules().filter(({ selector }) =>
    selector.split(',').some((s) => s.trim().startsWith('.level-meter .bar')),
  );
  expect(bars.length).toBeGreaterThan(0);
  for (const { selector, body } of bars) expect(declarations(body, 'transition'), selector).toEqual([]);
});
