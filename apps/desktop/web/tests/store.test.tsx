import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, expect, it } from 'vitest';
import { Store, useStore } from '../src/store';

afterEach(cleanup);

interface Status {
  running: boolean;
  level: number;
}

function Running({ store, drawn }: { store: Store<Status>; drawn: boolean[] }) {
  const running = useStore(store, (s) => s.running);
  drawn.push(running);
  return <p>{running ? 'on' : 'off'}</p>;
}

it('a view that selects part of a store is drawn again only when that part changes', async () => {
  const store = new Store<Status>({ running: false, level: 0 });
  const drawn: boolean[] = [];
  const { container } = render(<Running store={store} drawn={drawn} />);
  for (let i = 1; i <= 10; i++) await act(() => store.set({ running: false, level: i / 10 }));
  expect(drawn).toEqual([false]);
  await act(() => store.set({ running: true, level: 0.5 }));
  expect([drawn, container.textContent]).toEqual([[false, true], 'on']);
});

it('a change between the drawing and the subscription is not lost', async () => {
  const store = new Store<Status>({ running: false, level: 0 });
  const drawn: boolean[] = [];
  function SetsDuringDrawing() {
    store.set({ running: true, level: 0 });
    return null;
  }
  const { container } = render(
    <>
      <Running store={store} drawn={drawn} />
      <SetsDuringDrawing />
    </>,
  );
  await act(() => undefined);
  expect(container.textContent).toBe('on');
});
