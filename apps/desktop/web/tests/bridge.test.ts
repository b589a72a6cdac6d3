import { afterEach, describe, expect, it, vi } from 'vitest';
import { EVENT_FUNCTION, installEventReceiver, invoke, listen, resetListeners, unwrapReply } from '../src/bridge';

afterEach(() => {
  delete window.webkit;
  resetListeners();
});

describe('command replies', () => {
  it.each([
    [{ ok: true, value: { a: 1 } }, { a: 1 }],
    [{ ok: true }, null],
    ['{"ok":true,"value":"path"}', 'path'],
  ])('%j resolves with %j', (reply, value) => expect(unwrapReply(reply)).toEqual(value));

  it.each([
    [{ ok: false, error: '请先登录账号' }, '请先登录账号'],
    [
      { ok: false, error: { code: 'hash', detail: 'x' } },
      { code: 'hash', detail: 'x' },
    ],
    ['{"ok":false,"error":"no"}', 'no'],
    ['not json', 'malformed reply from the native side'],
    [{ value: 1 }, 'malformed reply from the native side'],
    [null, 'malformed reply from the native side'],
  ])('%j rejects with %j', (reply, error) => {
    expect(() => unwrapReply(reply)).toThrow();
    try {
      unwrapReply(reply);
    } catch (thrown) {
      expect(thrown).toEqual(error);
    }
  });

  it('posts the command as JSON text to the WebKit message handler', async () => {
    const postMessage = vi.fn(async () => ({ ok: true, value: 7 }));
    window.webkit = { messageHandlers: { vexorandel: { postMessage } } };
    await expect(invoke('monitor_level')).resolves.toBe(7);
    await expect(invoke('test_tone', { deviceId: 'a"b' })).resolves.toBe(7);
    expect(postMessage.mock.calls.map((c) => JSON.parse((c as unknown[])[0] as string))).toEqual([
      { cmd: 'monitor_level', args: {} },
      { cmd: 'test_tone', args: { deviceId: 'a"b' } },
    ]);
  });

  it('rejects when no native side is there', async () => {
    await expect(invoke('get_settings')).rejects.toBe('native bridge unavailable');
  });
});

describe('events', () => {
  it('hands the parsed payload to every handler of the event until it unsubscribes', async () => {
    installEventReceiver();
    const seen: unknown[] = [];
    const unlisten = await listen('app-error', (p) => seen.push(p));
    await listen('session-changed', () => seen.push('wrong event'));
    window[EVENT_FUNCTION]!('app-error', '"<b>没有麦克风</b>"');
    unlisten();
    window[EVENT_FUNCTION]!('app-error', '"later"');
    expect(seen).toEqual(['<b>没有麦克风</b>']);
  });

  it('drops a payload that is not JSON and keeps delivering', async () => {
    installEventReceiver();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    await listen('auto-stopped', (p) => seen.push(p));
    window[EVENT_FUNCTION]!('auto-stopped', '{oops');
    window[EVENT_FUNCTION]!('auto-stopped', '10');
    expect(seen).toEqual([10]);
  });

  it('a throwing handler does not keep the event from the others', async () => {
    vi.useFakeTimers();
    installEventReceiver();
    const seen: unknown[] = [];
    await listen('session-changed', () => {
      throw new Error('boom');
    });
    await listen('session-changed', (p) => seen.push(p));
    window[EVENT_FUNCTION]!('session-changed', 'true');
    expect(seen).toEqual([true]);
    expect(() => vi.runAllTimers()).toThrow('boom');
    vi.useRealTimers();
  });
});
