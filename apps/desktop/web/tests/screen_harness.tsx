// Mounts the whole page of one window against the fake bridge, for the screens' tests.
import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, beforeEach } from 'vitest';
import { AppRoot } from '../src/app_root';
import { catalogCache } from '../src/stores';
import { FakeBridge } from '../src/testing/fake_bridge';
import { sampleCatalog } from '../src/testing/records';

export let bridge: FakeBridge;

// Rejections the page leaves uncaught on purpose (they go to its failure line). Each test takes
// the ones it expects; any other fails the test.
let uncaught: unknown[] = [];
let vitestListeners: NodeJS.UnhandledRejectionListener[] = [];
const record = (reason: unknown) => void uncaught.push(reason);

export async function takeUncaught(): Promise<unknown[]> {
  // Node reports an unhandled rejection only after the microtasks of the tick have run.
  for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
  const taken = uncaught;
  uncaught = [];
  return taken;
}

export function useFakeBridge(): void {
  beforeEach(() => {
    bridge = new FakeBridge().install();
    bridge.reply('catalog', sampleCatalog()).reply('real_devices', { inputs: [], outputs: [] });
    catalogCache.reset();
    document.documentElement.removeAttribute('data-theme');
    document.body.className = '';
    uncaught = [];
    vitestListeners = process.listeners('unhandledRejection');
    process.removeAllListeners('unhandledRejection');
    process.on('unhandledRejection', record);
  });
  afterEach(async () => {
    cleanup();
    bridge.uninstall();
    const left = await takeUncaught();
    process.off('unhandledRejection', record);
    for (const listener of vitestListeners) process.on('unhandledRejection', listener);
    if (left.length > 0) throw new Error(`uncaught rejections: ${left.map(String).join('; ')}`);
  });
}

/** Lets pending promises and the redraws they cause run. */
export const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });

export async function mountPage(hash: string) {
  window.location.hash = hash;
  const view = render(<AppRoot />);
  await settle();
  return view;
}

export const emit = async (event: string, payload: unknown) => {
  await act(() => bridge.emit(event, payload));
  await settle();
};

export const screenOf = (container: Element) =>
  container.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null;
