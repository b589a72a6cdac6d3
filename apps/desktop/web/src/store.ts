// A minimal observable value and the hook that redraws a view when it changes.

import { useEffect, useRef, useState } from 'preact/hooks';

export class Store<T> {
  private value: T;
  private readonly subscribers = new Set<() => void>();

  constructor(initial: T) {
    this.value = initial;
  }

  get(): T {
    return this.value;
  }

  set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    for (const notify of [...this.subscribers]) notify();
  }

  subscribe(notify: () => void): () => void {
    this.subscribers.add(notify);
    return () => {
      this.subscribers.delete(notify);
    };
  }
}

/**
 * A store filled by commands that answer with its record and by events. A command's reply is
 * applied only when no newer record (an event, or one the page made itself) arrived after the
 * command was sent: a late reply would otherwise replace the newer record (for example a signed-in
 * account_info reply arriving after an "account-changed" sign-out).
 */
export class EventFedStore<T> extends Store<T | undefined> {
  protected generation = 0;

  constructor() {
    super(undefined);
  }

  /** Applies the reply of a command sent just now; a reply without a record changes nothing. */
  applyReplyOf(reply: Promise<T | null>): Promise<T | null> {
    const sentAt = this.generation;
    return reply.then((value) => {
      if (value !== null && value !== undefined && this.generation === sentAt) this.set(value);
      return value;
    });
  }

  /** An event payload, a command's reply, or a record the page itself made newer (a settings update). */
  override set(value: T | undefined): void {
    this.generation += 1;
    super.set(value);
  }
}

/**
 * The store's value, or the part of it that `select` picks; the view is drawn again only when that
 * part changes (by identity). A view that reads one flag of the status, which arrives ten times a
 * second, is then drawn when the flag changes, not at every status.
 */
export function useStore<T>(store: Store<T>): T;
export function useStore<T, S>(store: Store<T>, select: (value: T) => S): S;
export function useStore<T, S>(store: Store<T>, select?: (value: T) => S): T | S {
  const pick = (value: T): T | S => (select ? select(value) : value);
  const value = pick(store.get());
  const [, redraw] = useState(0);
  const latest = useRef({ pick, value });
  latest.current = { pick, value };
  useEffect(() => {
    const changed = () => !Object.is(latest.current.pick(store.get()), latest.current.value);
    const unsubscribe = store.subscribe(() => {
      if (changed()) redraw((n) => n + 1);
    });
    // The store may have changed between the drawing and this effect.
    if (changed()) redraw((n) => n + 1);
    return unsubscribe;
  }, [store]);
  return value;
}
