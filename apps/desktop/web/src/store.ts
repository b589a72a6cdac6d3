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
export class ReplyFedStore<T> extends Store<T> {
  protected generation = 0;

  /** Applies the reply of a command sent just now; a reply without a record changes nothing. */
  applyReplyOf(reply: Promise<T | null>): Promise<T | null> {
    const sentAt = this.generation;
    return reply.then((value) => {
      if (value !== null && value !== undefined && this.generation === sentAt) this.set(value);
      return value;
    });
  }

  /** An event payload, a command's reply, or a record the page itself made newer (a settings update). */
  override set(value: T): void {
    this.generation += 1;
    super.set(value);
  }
}

/** A reply-fed store that holds nothing until its first record. */
export class EventFedStore<T> extends ReplyFedStore<T | undefined> {
  constructor() {
    super(undefined);
  }
}

/**
 * The store's value, or the part of it that `select` picks; the view is drawn again only when that
 * part changes (by identity, or by `same` when given: a pick that makes a new record each time is
 * then compared by content, and an equal pick keeps the record the view last got). A view that
 * reads one flag of the status, which may arrive ten times a second, is then drawn when the flag
 * changes, not at every status.
 */
export function useStore<T>(store: Store<T>): T;
export function useStore<T, S>(store: Store<T>, select: (value: T) => S, same?: (a: S, b: S) => boolean): S;
export function useStore<T, S>(
  store: Store<T>,
  select?: (value: T) => S,
  same: (a: T | S, b: T | S) => boolean = Object.is,
): T | S {
  const pick = (value: T): T | S => (select ? select(value) : value);
  const [, redraw] = useState(0);
  const latest = useRef<{ pick: typeof pick; value: T | S } | null>(null);
  const picked = pick(store.get());
  const value = latest.current && same(latest.current.value, picked) ? latest.current.value : picked;
  latest.current = { pick, value };
  useEffect(() => {
    const changed = () => {
      const now = latest.current!;
      return !same(now.pick(store.get()), now.value);
    };
    const unsubscribe = store.subscribe(() => {
      if (changed()) redraw((n) => n + 1);
    });
    // The store may have changed between the drawing and this effect.
    if (changed()) redraw((n) => n + 1);
    return unsubscribe;
  }, [store]);
  return value;
}

/** Whether two JSON-like records (the native side's records) hold the same values. */
export function sameRecord(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  return keys.every((key) => Object.hasOwn(right, key) && sameRecord(left[key], right[key]));
}
