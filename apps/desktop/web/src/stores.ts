// The stores of one window (settings, session status, account) and the page-wide catalog cache.
// Each window runs its own copy; they agree only through the native side's events.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Unlisten } from './bridge';
import { languagePair, type LanguagePair } from './format';
import { NativeCommands, NativeEvents } from './native';
import { EventFedStore, ReplyFedStore, Store, sameRecord, useStore } from './store';
import type { AccountSnapshot, Catalog, DirectionStatus, SaveSettingsReply, SessionStatus, Settings } from './types';
import { defaultSessionStatus } from './types';

export class SettingsStore extends EventFedStore<Settings> {
  /** The record the native side last sent: what the settings file holds. */
  private saved: Settings | undefined;

  /** A record from the native side (an event or a command's reply). */
  override set(value: Settings | undefined): void {
    this.saved = value;
    super.set(value);
  }

  /**
   * Merges the patch into the current record, shows it at once and saves the whole record.
   * Does nothing while the record is not yet known. A refused save shows the saved record again
   * (unless a newer one arrived meanwhile) and rejects with the refusal.
   */
  update(patch: Partial<Settings>): Promise<SaveSettingsReply | null> {
    const current = this.get();
    if (!current) return Promise.resolve(null);
    const merged: Settings = { ...current, ...patch };
    super.set(merged);
    const shown = this.generation;
    return NativeCommands.saveSettings(merged).catch((reason: unknown) => {
      if (this.generation === shown && this.saved) super.set(this.saved);
      throw reason;
    });
  }
}

export type AccountStore = EventFedStore<AccountSnapshot>;

/**
 * A text the sign-in screen leaves for the screen that follows it (a login that could not be
 * remembered): the sign-in screen is gone by the time the user could read it there. The reader
 * sets it back to null once shown.
 */
export type LoginNotice = Store<string | null>;
/**
 * The status: the native side sends it only when it changed, so a page that starts asks once for the
 * last one sent; an event that came meanwhile is newer and stays.
 */
export type StatusStore = ReplyFedStore<SessionStatus>;

export interface WindowStores {
  settings: SettingsStore;
  status: StatusStore;
  account: AccountStore;
  loginNotice: LoginNotice;
  /** Subscribes to the events, then asks for the initial records; returns the stop operation. */
  start(): () => void;
}

export function createWindowStores(): WindowStores {
  const settings = new SettingsStore();
  const status: StatusStore = new ReplyFedStore<SessionStatus>(defaultSessionStatus());
  const account: AccountStore = new EventFedStore<AccountSnapshot>();

  function start(): () => void {
    const registrations: Promise<Unlisten>[] = [
      NativeEvents.settings((s) => settings.set(s)),
      NativeEvents.status((s) => status.set(s)),
      NativeEvents.account((a) => account.set(a)),
    ];
    // Rejections stay unhandled on purpose: they reach the failure line at the bottom of the page.
    void settings.applyReplyOf(NativeCommands.getSettings());
    void account.applyReplyOf(NativeCommands.accountInfo());
    void status.applyReplyOf(NativeCommands.sessionStatus());
    return () => {
      for (const registration of registrations) void registration.then((unlisten) => unlisten());
    };
  }

  const loginNotice: LoginNotice = new Store<string | null>(null);
  return { settings, status, account, loginNotice, start };
}

/** The catalog crosses the bridge once per page; a failed request is not repeated. */
class CatalogCache {
  readonly store = new Store<Catalog | undefined>(undefined);
  private pending: Promise<Catalog> | undefined;

  request(): Promise<Catalog> {
    if (!this.pending) {
      this.pending = NativeCommands.catalog();
      this.pending.then((c) => this.store.set(c));
    }
    return this.pending;
  }

  /** Forgets the cached catalog; for tests only. */
  reset(): void {
    this.pending = undefined;
    this.store.set(undefined);
  }
}

export const catalogCache = new CatalogCache();

export const StoresContext = createContext<WindowStores | null>(null);

function useWindowStores(): WindowStores {
  const stores = useContext(StoresContext);
  if (!stores) throw new Error('a view that reads the stores is drawn outside AppRoot');
  return stores;
}

export function useSettings(): Settings | undefined {
  return useStore(useWindowStores().settings);
}

export function useSettingsStore(): SettingsStore {
  return useWindowStores().settings;
}

export function useStatus(): SessionStatus {
  return useStore(useWindowStores().status);
}

/** One part of the status; the view is drawn again only when that part changes. */
export function useStatusOf<S>(select: (status: SessionStatus) => S): S {
  return useStore(useWindowStores().status, select);
}

/**
 * The status as the screens draw it: the live figures of each direction (levels, packet counts, idle
 * time), which change at every status while no screen shows them but a level meter, held at 0.
 */
export function shownStatus(status: SessionStatus): SessionStatus {
  const still = (d: DirectionStatus): DirectionStatus => ({
    ...d,
    inputLevel: 0,
    outputLevel: 0,
    speechBufferedMs: 0,
    sentPackets: 0,
    gatedPackets: 0,
    droppedPackets: 0,
    idleMs: 0,
  });
  return { ...status, directions: status.directions.map(still) };
}

/**
 * The shown status (see shownStatus): a screen that reads it is drawn again when something it can show
 * changed, not at each of the ten statuses a second of a run. Levels are read through useInputLevel.
 */
export function useShownStatus(): SessionStatus {
  return useStore(useWindowStores().status, shownStatus, sameRecord);
}

/** The input level of one direction, 0 while it has none. */
export function useInputLevel(side: DirectionStatus['side']): number {
  return useStatusOf((s) => s.directions.find((d) => d.side === side)?.inputLevel ?? 0);
}

export function useAccount(): AccountSnapshot | undefined {
  return useStore(useWindowStores().account);
}

export function useAccountStore(): AccountStore {
  return useWindowStores().account;
}

export function useLoginNotice(): LoginNotice {
  return useWindowStores().loginNotice;
}

/** The catalog, starting its one request on first use; undefined until it has arrived. */
export function useCatalog(): Catalog | undefined {
  const value = useStore(catalogCache.store);
  if (!value) void catalogCache.request();
  return value;
}

/** The language pair of the settings, named through the catalog once it has arrived. */
export function useLanguagePair(settings: Settings | undefined): LanguagePair {
  return languagePair(settings, useCatalog());
}
