import { render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PULSE_ATTRIBUTE, PULSE_MS, usePulse } from '../src/pulse';

function Pulsing({ on }: { on: boolean }) {
  usePulse(on);
  return null;
}

const dim = () => document.documentElement.hasAttribute(PULSE_ATTRIBUTE);

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

/** The root's state after each of `flips` pulse periods. */
function states(flips: number): boolean[] {
  const seen: boolean[] = [];
  for (let i = 0; i < flips; i += 1) {
    vi.advanceTimersByTime(PULSE_MS);
    seen.push(dim());
  }
  return seen;
}

describe('the pulse timer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setVisibility('visible');
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('flips the root while a run is shown and stops, bright, once none is', () => {
    const view = render(<Pulsing on={false} />);
    expect(states(3)).toEqual([false, false, false]);
    view.rerender(<Pulsing on />);
    expect(states(4)).toEqual([true, false, true, false]);
    vi.advanceTimersByTime(PULSE_MS);
    view.rerender(<Pulsing on={false} />);
    expect(dim()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    view.unmount();
  });

  it('runs one timer for every view that shows the run', () => {
    const first = render(<Pulsing on />);
    const second = render(<Pulsing on />);
    expect(vi.getTimerCount()).toBe(1);
    expect(states(2)).toEqual([true, false]);
    first.unmount();
    expect(states(1)).toEqual([true]);
    second.unmount();
    expect(dim()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('rests while its window is hidden and goes on when it is shown again', () => {
    const view = render(<Pulsing on />);
    vi.advanceTimersByTime(PULSE_MS);
    setVisibility('hidden');
    expect(dim()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    expect(states(2)).toEqual([false, false]);
    setVisibility('visible');
    expect(states(2)).toEqual([true, false]);
    view.unmount();
  });
});
