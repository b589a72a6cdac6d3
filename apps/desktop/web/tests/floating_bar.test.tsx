import { fireEvent } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { floatingView } from '../src/screens/floating_bar';
import { sampleAccount, sampleDirection, sampleSettings } from '../src/testing/records';
import { defaultSessionStatus, type DirectionStatus, type SessionStatus } from '../src/types';
import { bridge, emit, mountPage, settle, takeUncaught, useFakeBridge } from './screen_harness';

useFakeBridge();

const direction = sampleDirection;

const running = (...directions: DirectionStatus[]): SessionStatus => ({
  ...defaultSessionStatus(),
  running: true,
  directions,
});
const tags = { mine: '中', theirs: 'EN' };

describe('title, subtitle and variant', () => {
  const cases: [string, SessionStatus, string | null, string, string, string][] = [
    ['stopped', defaultSessionStatus(), null, '未启动', '等待语音', 'stopped'],
    ['out of balance', defaultSessionStatus(), 'outOfBalance', '余额不足', '同传已停止', 'shortage'],
    ['running, no direction yet', running(), null, '空闲', '等待语音', 'normal'],
    [
      'both sides active: theirs wins',
      running(direction('mine', { state: 'listening' }), direction('theirs', { state: 'speaking' })),
      null,
      '对方说话',
      'EN → 中',
      'normal',
    ],
    ['mine active', running(direction('mine', { state: 'translating' })), null, '我说话', '中 → EN', 'normal'],
    [
      'paused and one side not connected',
      running(direction('mine', { paused: true }), direction('theirs', { connected: false, paused: true })),
      null,
      '连接中断',
      '等待语音',
      'network',
    ],
    [
      'paused with a device missing',
      running(direction('mine', { paused: true, inputOk: false })),
      null,
      '设备不可用',
      '等待语音',
      'network',
    ],
    ['paused', running(direction('mine', { paused: true, muted: true })), null, '已暂停', '等待语音', 'normal'],
    ['bypass', running(direction('mine', { bypass: true, state: 'listening' })), null, '直通模式', '中 → EN', 'normal'],
    ['running with ended set', running(), 'outOfBalance', '空闲', '等待语音', 'normal'],
  ];
  it.each(cases)('%s', (_name, status, ended, title, subtitle, variant) => {
    const view = floatingView(status, sampleAccount({ ended }), tags);
    expect([view.title, view.subtitle, view.variant]).toEqual([title, subtitle, variant]);
  });
});

const q = (c: Element, selector: string) => c.querySelector(selector) as HTMLElement | null;
const labels = (c: Element) =>
  Array.from(c.querySelectorAll('.floating-actions button')).map((b) => b.getAttribute('aria-label'));

describe('the bar in its window', () => {
  it('draws before the settings with the tags 中 and EN', async () => {
    bridge.hold('get_settings').hold('account_info');
    const { container } = await mountPage('#/floating');
    await emit('session-status', running(direction('mine', { state: 'listening' })));
    expect(q(container, '.floating-status > span')!.textContent).toBe('中 → EN');
  });

  it('offers buttons by state: four while running, two when stopped, one in shortage', async () => {
    bridge.reply('account_info', sampleAccount()).reply('get_settings', sampleSettings({ onboardingDone: true }));
    const { container } = await mountPage('#/floating');
    expect(labels(container)).toEqual(['开始同传', '展开主窗口']);
    await emit('session-status', running(direction('mine', { muted: true, paused: true })));
    expect(labels(container)).toEqual(['取消静音', '继续翻译', '直通模式', '展开主窗口']);
    expect(q(container, '.muted-badge')).not.toBeNull();
    await emit('session-status', defaultSessionStatus());
    await emit('account-changed', sampleAccount({ ended: 'outOfBalance' }));
    expect(labels(container)).toEqual(['展开主窗口']);
    expect(q(container, '.floating-shortage')!.textContent).toBe('余额已用完，请联系管理员充值');
  });

  it('holds its start, saying why, while the set-up wizard is not finished', async () => {
    bridge.reply('account_info', sampleAccount()).reply('get_settings', sampleSettings({ onboardingDone: false }));
    const { container } = await mountPage('#/floating');
    const start = q(container, 'button[aria-label="请先完成设置向导，再开始同传"]') as HTMLButtonElement | null;
    expect(start).not.toBeNull();
    expect(start!.disabled).toBe(true);
    expect(start!.title).toBe('请先完成设置向导，再开始同传');
    fireEvent.click(start!);
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'start_session')).toHaveLength(0);
    await emit('settings-changed', sampleSettings({ onboardingDone: true }));
    expect(labels(container)).toEqual(['开始同传', '展开主窗口']);
  });

  it('brings the main window forward when its start is refused', async () => {
    bridge.fail('start_session', '请先登录账号');
    const { container } = await mountPage('#/floating');
    fireEvent.click(q(container, 'button[aria-label="开始同传"]')!);
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'show_main')).toHaveLength(1);
    expect(await takeUncaught()).toEqual([]);
  });

  it('shows the latest final line per side, keeps it over a partial one and empties at a new run', async () => {
    const { container } = await mountPage('#/floating');
    await emit('session-status', running(direction('theirs')));
    const lines = () => Array.from(container.querySelectorAll('.floating-line span')).map((s) => s.textContent);
    expect(lines()).toEqual(['…', '…']);
    const seg = { kind: 'segment', side: 'theirs', originalPartial: '', translation: '', done: false };
    await emit('pipeline-event', { ...seg, id: 0, original: 'Hi.', translation: '你好。', done: true });
    await emit('pipeline-event', { ...seg, id: 1, original: '', originalPartial: 'How' });
    expect(lines()).toEqual(['你好。', '…']);
    await emit('session-changed', true);
    expect(lines()).toEqual(['…', '…']);
  });

  it('collapses to the pill and back, asking the window to resize', async () => {
    const { container } = await mountPage('#/floating');
    fireEvent.click(q(container, '.floating-collapse')!);
    expect(q(container, '.floating-pill')).not.toBeNull();
    fireEvent.click(q(container, '.pill-expand')!);
    expect(q(container, '.floating-bar')).not.toBeNull();
    expect(bridge.callsOf('set_floating_compact')).toEqual([{ compact: false }, { compact: true }, { compact: false }]);
  });

  it('sizes its window to the full bar when the page is loaded, also over a pill-sized window', async () => {
    await mountPage('#/floating');
    expect(bridge.callsOf('set_floating_compact')).toEqual([{ compact: false }]);
  });

  it('drags the window from the bar and its texts, never from a button', async () => {
    const { container } = await mountPage('#/floating');
    fireEvent.mouseDown(q(container, '.floating-empty')!, { button: 0 });
    fireEvent.mouseDown(q(container, '.floating-empty')!, { button: 2 });
    fireEvent.mouseDown(q(container, '.floating-actions button')!, { button: 0 });
    expect(bridge.calls.filter((c) => c.cmd === 'window:start_dragging')).toHaveLength(1);
  });
});
