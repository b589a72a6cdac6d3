import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NativeCommands } from '../src/native';
import { catalogCache, createWindowStores, type WindowStores } from '../src/stores';
import { FakeBridge } from '../src/testing/fake_bridge';
import { sampleAccount, sampleCatalog, sampleSettings } from '../src/testing/records';
import { defaultSessionStatus } from '../src/types';

const flush = () => new Promise((r) => setTimeout(r, 0));

let bridge: FakeBridge;
let stores: WindowStores;
let stop: () => void;

beforeEach(() => {
  bridge = new FakeBridge().install();
  catalogCache.reset();
  stores = createWindowStores();
});

afterEach(() => {
  stop?.();
  bridge.uninstall();
});

describe('initial reply and events', () => {
  it('a reply that arrives after an event never replaces the event record', async () => {
    bridge.hold('account_info').hold('get_settings');
    stop = stores.start();
    bridge.emit('account-changed', sampleAccount({ signedIn: false, notice: 'expired' }));
    bridge.emit('settings-changed', sampleSettings({ theme: 'dark' }));
    bridge.release('account_info').resolve(sampleAccount({ signedIn: true }));
    bridge.release('get_settings').resolve(sampleSettings({ theme: 'light' }));
    await flush();
    expect(stores.account.get()?.signedIn).toBe(false);
    expect(stores.settings.get()?.theme).toBe('dark');
  });

  it('the reply fills the store, and each later event replaces it', async () => {
    bridge.reply('account_info', sampleAccount({ balanceSeconds: 60 }));
    stop = stores.start();
    await flush();
    expect(stores.account.get()?.balanceSeconds).toBe(60);
    bridge.emit('account-changed', sampleAccount({ balanceSeconds: 30 }));
    expect(stores.account.get()?.balanceSeconds).toBe(30);
  });

  it('the status starts as the default record and takes each "session-status" at once', () => {
    stop = stores.start();
    expect(stores.status.get()).toEqual(defaultSessionStatus());
    const next = { ...defaultSessionStatus(), running: true, sessionSeconds: 3 };
    bridge.emit('session-status', next);
    expect(stores.status.get()).toEqual(next);
  });

  it('a page that starts between two statuses shows the last one sent', async () => {
    const last = { ...defaultSessionStatus(), running: true, sessionSeconds: 42 };
    bridge.reply('session_status', last);
    stop = stores.start();
    await flush();
    expect(stores.status.get()).toEqual(last);
  });

  it('a status that arrives while the last one is asked for stays, and no status at all keeps the default', async () => {
    bridge.hold('session_status');
    stop = stores.start();
    const newer = { ...defaultSessionStatus(), running: true, sessionSeconds: 7 };
    bridge.emit('session-status', newer);
    bridge.release('session_status').resolve({ ...defaultSessionStatus(), running: true, sessionSeconds: 6 });
    await flush();
    expect(stores.status.get()).toEqual(newer);

    const fresh = createWindowStores();
    bridge.reply('session_status', null);
    const stopFresh = fresh.start();
    await flush();
    expect(fresh.status.get()).toEqual(defaultSessionStatus());
    stopFresh();
  });

  it('stops listening when stopped', async () => {
    bridge.hold('get_settings');
    stop = stores.start();
    stop();
    await flush();
    bridge.emit('settings-changed', sampleSettings());
    expect(stores.settings.get()).toBeUndefined();
  });
});

describe('a command that answers with the account', () => {
  it('fills the store although events came before it was sent', async () => {
    bridge.reply('account_info', sampleAccount({ signedIn: false }));
    stop = stores.start();
    await flush();
    bridge.emit('account-changed', sampleAccount({ signedIn: false, notice: 'expired' }));
    bridge.reply('login', sampleAccount({ signedIn: true, balanceSeconds: 90 }));
    await stores.account.applyReplyOf(NativeCommands.login('lin', 'pw', true));
    expect(stores.account.get()).toEqual(sampleAccount({ signedIn: true, balanceSeconds: 90 }));
  });

  it('never replaces an event that arrived while it was pending, nor one that comes after it', async () => {
    stop = stores.start();
    bridge.hold('login');
    const pending = stores.account.applyReplyOf(NativeCommands.login('lin', 'pw', true));
    bridge.emit('account-changed', sampleAccount({ balanceSeconds: 30 }));
    bridge.release('login').resolve(sampleAccount({ balanceSeconds: 0, updatedAt: 0 }));
    await pending;
    expect(stores.account.get()?.balanceSeconds).toBe(30);
    bridge.reply('login', sampleAccount({ balanceSeconds: 10 }));
    await stores.account.applyReplyOf(NativeCommands.login('lin', 'pw', true));
    bridge.emit('account-changed', sampleAccount({ signedIn: false }));
    expect(stores.account.get()?.signedIn).toBe(false);
  });

  it('a reply without a record changes nothing', async () => {
    bridge.reply('account_info', sampleAccount());
    stop = stores.start();
    await flush();
    await stores.account.applyReplyOf(NativeCommands.login('lin', 'pw', true));
    expect(stores.account.get()).toEqual(sampleAccount());
  });
});

describe('SettingsStore.update', () => {
  it('does nothing while the settings are not yet known', async () => {
    bridge.hold('get_settings');
    stop = stores.start();
    await expect(stores.settings.update({ theme: 'dark' })).resolves.toBeNull();
    expect(bridge.callsOf('save_settings')).toEqual([]);
  });

  it('shows the merged record at once and saves the whole record', async () => {
    bridge.reply('get_settings', sampleSettings({ theme: 'system' })).hold('save_settings');
    stop = stores.start();
    await flush();
    const saved = stores.settings.update({ theme: 'dark', autoSave: false });
    expect(stores.settings.get()).toEqual(sampleSettings({ theme: 'dark', autoSave: false }));
    expect(bridge.callsOf('save_settings')).toEqual([{ settings: sampleSettings({ theme: 'dark', autoSave: false }) }]);
    bridge.release('save_settings').resolve({ hotkeys: [] });
    await expect(saved).resolves.toEqual({ hotkeys: [] });
  });

  it('a refused save goes to the caller and shows the saved record again', async () => {
    bridge.reply('get_settings', sampleSettings()).hold('save_settings');
    stop = stores.start();
    await flush();
    const saving = stores.settings.update({ glossary: 'a=b' });
    expect(stores.settings.get()?.glossary).toBe('a=b');
    bridge.release('save_settings').reject('磁盘已满');
    await expect(saving).rejects.toBe('磁盘已满');
    expect(stores.settings.get()?.glossary).toBe('');
  });

  it('a refused save keeps a record that arrived while it was pending', async () => {
    bridge.reply('get_settings', sampleSettings()).hold('save_settings');
    stop = stores.start();
    await flush();
    const saving = stores.settings.update({ glossary: 'a=b' });
    bridge.emit('settings-changed', sampleSettings({ glossary: 'from another window' }));
    bridge.release('save_settings').reject('磁盘已满');
    await expect(saving).rejects.toBe('磁盘已满');
    expect(stores.settings.get()?.glossary).toBe('from another window');
  });
});

describe('CatalogCache', () => {
  it('asks once per page and shares the pending request', async () => {
    bridge.hold('catalog');
    const first = catalogCache.request();
    const second = catalogCache.request();
    bridge.release('catalog').resolve(sampleCatalog());
    await expect(first).resolves.toEqual(sampleCatalog());
    await expect(second).resolves.toEqual(sampleCatalog());
    await catalogCache.request();
    expect(bridge.callsOf('catalog')).toHaveLength(1);
    expect(catalogCache.store.get()).toEqual(sampleCatalog());
  });
});
