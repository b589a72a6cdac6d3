import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { useEventSubscription } from '../src/event_subscription';
import { NativeEvents } from '../src/native';
import { FakeBridge } from '../src/testing/fake_bridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

function Listener({ tag, seen }: { tag: string; seen: string[] }) {
  useEventSubscription('appError', (text) => seen.push(`${tag}:${text}`));
  return null;
}

it('subscribes once and hands each event to the handler of the latest drawing', async () => {
  const subscribe = vi.spyOn(NativeEvents, 'appError');
  const seen: string[] = [];
  const view = render(<Listener tag="first" seen={seen} />);
  view.rerender(<Listener tag="second" seen={seen} />);
  act(() => bridge.emit('app-error', '设备不可用'));
  expect(seen).toEqual(['second:设备不可用']);
  expect(subscribe).toHaveBeenCalledTimes(1);
});

it('stops receiving once the view goes away', async () => {
  const seen: string[] = [];
  const view = render(<Listener tag="only" seen={seen} />);
  view.unmount();
  await new Promise((r) => setTimeout(r, 0));
  bridge.emit('app-error', 'late');
  expect(seen).toEqual([]);
});
