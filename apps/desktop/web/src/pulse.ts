// The run's pulses (the floating bar's dot, the main window's run indicator and its live mark) dim
// and brighten together through one attribute on the page's root, which one timer flips. An endless
// CSS animation keeps the page engine's frame clock running at the display's rate whatever its steps
// (through a run that stood still, the program's frame clock woke about sixty times a second); a flip
// redraws only the pulses, and a hidden window flips nothing.

import { useEffect } from 'preact/hooks';

/** How long a pulse stays bright, then dim. */
export const PULSE_MS = 750;
/** Set on the root element while the pulses are dim. */
export const PULSE_ATTRIBUTE = 'data-pulse-dim';

let users = 0;
let timer: ReturnType<typeof setInterval> | undefined;
let listening = false;

function follow(): void {
  const wanted = users > 0 && document.visibilityState === 'visible';
  if (wanted && timer === undefined) {
    timer = setInterval(() => document.documentElement.toggleAttribute(PULSE_ATTRIBUTE), PULSE_MS);
  } else if (!wanted && timer !== undefined) {
    clearInterval(timer);
    timer = undefined;
  }
  if (!wanted) document.documentElement.removeAttribute(PULSE_ATTRIBUTE);
}

/** Keeps the page's pulses going while `on` (a run this view shows) and the window can be seen. */
export function usePulse(on: boolean): void {
  useEffect(() => {
    if (!on) return undefined;
    if (!listening) {
      document.addEventListener('visibilitychange', follow);
      listening = true;
    }
    users += 1;
    follow();
    return () => {
      users -= 1;
      follow();
    };
  }, [on]);
}
