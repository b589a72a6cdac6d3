import { act, fireEvent } from '@testing-library/preact';
import { options, type VNode } from 'preact';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { balanceBannerRow, deviceDisplayName, directionMark, heroLines } from '../src/screens/main_window';
import { TranscriptRow } from '../src/screens/transcript_panel';
import { sampleAccount, sampleDirection, sampleSettings } from '../src/testing/records';
import { defaultSessionStatus, type DirectionStatus, type RealDevices, type SessionStatus } from '../src/types';
import { lookupText } from '../src/texts';
import { bridge, emit, mountPage, settle, takeUncaught, useFakeBridge } from './screen_harness';

useFakeBridge();

const direction = (side: 'mine' | 'theirs', patch: Partial<DirectionStatus> = {}) =>
  sampleDirection(side, { state: 'listening', inputLevel: 0.1, ...patch });

const serviceUp = {
  running: true,
  micAttached: true,
  speakerAttached: true,
  micInUse: false,
  speakerInUse: false,
  version: '0.1.0',
  problem: '',
};
const idle = (patch: Partial<SessionStatus> = {}): SessionStatus => ({
  ...defaultSessionStatus(),
  service: serviceUp,
  ...patch,
});
const running = (...directions: DirectionStatus[]): SessionStatus => idle({ running: true, directions });

const builtInMic: RealDevices = {
  inputs: [{ id: 'in1', name: 'Built-in Mic', isDefault: true, sampleRate: 48000, channels: 1 }],
  outputs: [],
};

async function openMain(
  settings = sampleSettings({ onboardingDone: true }),
  account = sampleAccount(),
  devices = builtInMic,
) {
  bridge.reply('get_settings', settings).reply('account_info', account);
  bridge.reply('real_devices', devices);
  return mountPage('#/');
}

const q = (c: Element, selector: string) => c.querySelector(selector) as HTMLElement | null;
const all = (c: Element, selector: string) => Array.from(c.querySelectorAll(selector)).map((e) => e.textContent);
const banners = (c: Element) =>
  Array.from(c.querySelectorAll('.edge-banner')).map((e) => `${e.classList[1]}: ${e.querySelector('p')!.textContent}`);
const button = (c: Element, text: string) =>
  Array.from(c.querySelectorAll('button')).find(
    (b) => b.textContent === text || b.getAttribute('aria-label') === text,
  ) as HTMLButtonElement;
const seg = (side: string, id: number, done = true) => ({
  kind: 'segment',
  side,
  id,
  original: `o${id}`,
  originalPartial: '',
  translation: `t${id}`,
  done,
});

describe('derived values', () => {
  it.each([
    ['vexorandel:mic', 'Vexorandel Mic'],
    ['vexorandel:speaker', 'Vexorandel Speaker'],
    ['', 'Fallback'],
    ['Microphone (USB Audio Device)', 'USB Audio Device'],
    ['Mic (USB) ', 'USB'],
    ['alsa_input.pci-0000_00_1f.3.analog-stereo', 'alsa_input.pci-0000_00_1f.3.analog-stereo'],
    ['Mic (a) b', 'Mic (a) b'],
  ])('device %j reads %j', (id, shown) => {
    expect(deviceDisplayName(id, 'Fallback')).toBe(shown);
  });

  const listed = [
    {
      id: 'alsa_input.usb-Headset-00.mono-fallback',
      name: 'USB Headset Microphone',
      isDefault: false,
      sampleRate: 48000,
      channels: 1,
    },
  ];
  it.each([
    ['alsa_input.usb-Headset-00.mono-fallback', 'USB Headset Microphone'],
    ['alsa_input.usb-Other-00.mono-fallback', 'alsa_input.usb-Other-00.mono-fallback'],
    ['vexorandel:mic', 'Vexorandel Mic'],
    ['', 'Fallback'],
  ])('with the device list, %j reads %j', (id, shown) => {
    expect(deviceDisplayName(id, 'Fallback', listed)).toBe(shown);
  });

  it.each([
    [false, true, undefined, 'off', 'state.notStarted'],
    [true, false, direction('mine'), 'off', 'state.off'],
    [true, true, undefined, 'connecting', 'state.connecting'],
    [true, true, direction('mine', { connected: false, paused: true }), 'connecting', 'state.connecting'],
    [true, true, direction('mine', { paused: true, bypass: true }), 'idle', 'state.paused'],
    [true, true, direction('mine', { bypass: true, muted: true }), 'listening', 'state.bypass'],
    [true, true, direction('mine', { muted: true }), 'off', 'state.muted'],
    [true, true, direction('theirs', { muted: true, state: 'speaking' }), 'speaking', 'state.speaking'],
  ])('running %s, enabled %s, status %j: mark %s %s', (isRunning, enabled, d, cls, key) => {
    expect(directionMark(isRunning, enabled, d)).toEqual([cls, key]);
  });

  it.each([
    ['outOfBalance with offline', sampleAccount({ ended: 'outOfBalance', offline: true }), 'balance.ended', false],
    ['disabled', sampleAccount({ ended: 'disabled' }), 'balance.disabled', false],
    ['offline', sampleAccount({ offline: true }), 'balance.billing', true],
    ['unauthorized', sampleAccount({ ended: 'unauthorized' }), null, false],
    ['zero', sampleAccount({ balanceSeconds: 0 }), 'balance.zero', false],
    ['59 s', sampleAccount({ balanceSeconds: 59 }), 'balance.low', false],
    ['599 s', sampleAccount({ balanceSeconds: 599 }), 'balance.low', false],
    ['600 s', sampleAccount({ balanceSeconds: 600 }), null, false],
    ['never read', sampleAccount({ balanceSeconds: 0, updatedAt: 0 }), null, false],
  ])('balance banner when %s', (_name, account, text, retry) => {
    const row = balanceBannerRow(account, idle());
    expect(row?.text ?? null).toBe(text);
    expect(row?.retry ?? false).toBe(retry);
  });
});

describe('the main window', () => {
  it('before the first status: service banner, idle pill, zero usage', async () => {
    const { container } = await openMain();
    expect(banners(container)).toEqual([
      'service: 会议软件暂时无法使用 Vexorandel Mic / Speaker。请重新运行首次配置向导修复。',
    ]);
    expect(q(container, '.status-pill')!.textContent).toBe('未启动');
    expect(q(container, '.usage-line')!.textContent).toBe('本次 0:00 · 本月 0 分钟');
    fireEvent.click(button(container, '修复'));
    expect(bridge.callsOf('set_onboarding')).toEqual([{ done: false, step: 0 }]);
  });

  it.each([
    [600, 1, 'L剩余 10 分钟', 'balance-chip', false],
    [599, 1, 'L剩余 9 分钟', 'balance-chip low', false],
    [59, 1, 'L剩余 0 分钟', 'balance-chip zero', false],
    [0, 1, 'L剩余 0 分钟', 'balance-chip zero', true],
    // Never read (offline since the start): unknown, not an empty balance in red.
    [0, 0, 'L余额未知', 'balance-chip', false],
  ])(
    'a balance of %i s (updatedAt %i) gives %s in %s; start blocked %s',
    async (seconds, updatedAt, text, cls, blocked) => {
      const { container } = await openMain(undefined, sampleAccount({ balanceSeconds: seconds, updatedAt }));
      const chip = q(container, '.balance-chip')!;
      expect([chip.textContent, chip.className]).toEqual([text, cls]);
      expect(button(container, '开始同传').disabled).toBe(blocked);
    },
  );

  it('disables the start button when both directions are off', async () => {
    const { container } = await openMain(
      sampleSettings({ onboardingDone: true, mineEnabled: false, theirsEnabled: false }),
    );
    expect(button(container, '开始同传').disabled).toBe(true);
  });

  it('draws stop and pause with different icons while running', async () => {
    const { container } = await openMain();
    await emit('session-status', running(direction('mine'), direction('theirs')));
    const iconOf = (text: string) => button(container, text).querySelector('path')!.getAttribute('d');
    expect(iconOf('停止同传')).not.toBe(iconOf('暂停翻译'));
  });

  it('shows a refused start in the error banner', async () => {
    bridge.fail('start_session', '请至少开启一个翻译方向');
    const { container } = await openMain();
    await emit('session-status', idle());
    fireEvent.click(button(container, '开始同传'));
    await settle();
    expect(banners(container)).toEqual(['other: 请至少开启一个翻译方向']);
  });

  it.each([
    ['one of two', 'mineEnabled', true, ['stop_session', 'start_session']],
    ['the last one', 'theirsEnabled', false, ['stop_session']],
  ])('switching off %s during a run restarts or stops it', async (_name, field, otherOn, expected) => {
    const settings = sampleSettings({ onboardingDone: true, mineEnabled: true, theirsEnabled: true });
    if (!otherOn) settings.mineEnabled = false;
    const { container } = await openMain(settings);
    await emit('session-status', running(direction('mine'), direction('theirs')));
    const switches = container.querySelectorAll('[role="switch"]');
    fireEvent.click(switches[field === 'mineEnabled' ? 0 : 1]);
    await settle();
    const saved = bridge.callsOf('save_settings')[0].settings as Record<string, unknown>;
    expect(saved[field]).toBe(false);
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.endsWith('_session'))).toEqual(expected);
  });

  it('shows one device banner, the event one, and drops it when the devices are back', async () => {
    const { container } = await openMain();
    await emit('session-status', running(direction('mine', { inputOk: false })));
    expect(banners(container)).toEqual(['device: 麦克风 · 连接中']);
    await emit('pipeline-event', {
      kind: 'error',
      side: 'mine',
      error: 'device',
      message: 'input device not found: usb',
    });
    expect(banners(container)).toEqual(['device: ' + lookupText('error.deviceMissing')]);
    await emit('session-status', running(direction('mine')));
    expect(banners(container)).toEqual([]);
  });

  it('clears a network banner on reconnection; an other banner survives the end of a run', async () => {
    const { container } = await openMain();
    await emit('session-status', running(direction('mine'), direction('theirs', { connected: false })));
    await emit('pipeline-event', { kind: 'error', side: 'theirs', error: 'network', message: 'x' });
    expect([banners(container), q(container, '.status-pill')!.textContent]).toEqual([
      ['network: 正在自动重新连接…'],
      '已断开',
    ]);
    await emit('pipeline-event', { kind: 'connection', side: 'theirs', connected: true });
    await emit('session-status', running(direction('mine'), direction('theirs')));
    expect([banners(container), q(container, '.status-pill')!.textContent]).toEqual([[], '已连接']);
    await emit('app-error', '<b>托盘启动失败</b>');
    await emit('session-changed', false);
    expect(banners(container)).toEqual(['other: <b>托盘启动失败</b>']);
    expect(q(container, '.edge-banner b')).toBeNull();
  });

  it("clears a direction's speech-service banner when that direction connects again, not another's", async () => {
    const { container } = await openMain();
    await emit('session-status', running(direction('mine'), direction('theirs', { connected: false })));
    const busy = 'Soniox STT error 503: Cannot continue request (code 1). Please restart the request.';
    await emit('pipeline-event', { kind: 'error', side: 'theirs', error: 'other', message: busy });
    expect(banners(container)).toEqual([
      `other: ${lookupText('error.speechBusy')}\n语音服务：503: Cannot continue request (code 1). Please restart the request.`,
    ]);
    await emit('pipeline-event', { kind: 'connection', side: 'mine', connected: true });
    expect(banners(container)).toHaveLength(1);
    await emit('pipeline-event', { kind: 'connection', side: 'theirs', connected: true });
    expect(banners(container)).toEqual([]);
  });

  it('saves the finished lines after an auto-stop and tells both in the notice', async () => {
    bridge.reply('auto_save_transcript', '/home/lin/Documents/Vexorandel/a.md');
    const { container } = await openMain();
    await emit('session-status', idle());
    await emit('session-changed', true);
    await emit('pipeline-event', seg('mine', 0));
    await emit('pipeline-event', seg('theirs', 0, false));
    // The native side sends both at once; the save's reply comes after them.
    await act(() => {
      bridge.emit('session-changed', false);
      bridge.emit('auto-stopped', 10);
    });
    await settle();
    const [save] = bridge.callsOf('auto_save_transcript');
    expect(save.fileName).toMatch(/^Vexorandel \d{4}-\d\d-\d\d \d{4}\.md$/);
    expect(save.content).toContain('> o0\n\nt0\n');
    expect(save.content).not.toContain('o0\n\nt0\n\n**');
    expect(banners(container)).toEqual([
      'notice: 已连续 10 分钟没有人说话，同传已自动停止以节省费用。 本次记录已自动保存到 /home/lin/Documents/Vexorandel/a.md',
    ]);
    expect(all(container, '.transcript-row').length).toBe(2);
  });

  it('says in the notice that the automatic save failed, and why, in words a user can act on', async () => {
    bridge.fail('auto_save_transcript', 'cannot create the folder /home/lin/Documents/Vexorandel: Permission denied');
    const { container } = await openMain();
    await emit('session-status', idle());
    await emit('session-changed', true);
    await emit('pipeline-event', seg('mine', 0));
    await emit('session-changed', false);
    await settle();
    expect(banners(container)).toEqual([
      'notice: 本次记录未能自动保存：/home/lin/Documents/Vexorandel：没有权限访问，请换一个位置，或检查文件夹的权限后重试。',
    ]);
  });

  it('asks for no automatic save without a finished line', async () => {
    await openMain();
    await emit('pipeline-event', seg('mine', 0, false));
    await emit('session-changed', false);
    expect(bridge.callsOf('auto_save_transcript')).toEqual([]);
  });

  it('moves the original-voice slider: sets the gain at every step and saves the percent on release, also without a run', async () => {
    const { container } = await openMain();
    const slider = q(container, 'input[type="range"]') as HTMLInputElement;
    for (const value of ['12', '25', '37']) fireEvent.input(slider, { target: { value } });
    await settle();
    expect(q(container, '.card-percent')!.textContent).toBe('37%');
    expect(bridge.callsOf('set_original_gain')).toEqual([{ percent: 12 }, { percent: 25 }, { percent: 37 }]);
    expect(bridge.callsOf('save_settings')).toEqual([]);
    fireEvent.change(slider, { target: { value: '37' } });
    await settle();
    expect(
      bridge.callsOf('save_settings').map((a) => (a.settings as { originalPercent: number }).originalPercent),
    ).toEqual([37]);
    expect(q(container, '.card-percent')!.textContent).toBe('37%');
  });

  it('keeps the slider where the hand is while an echoed record arrives during the drag', async () => {
    const { container } = await openMain();
    const slider = q(container, 'input[type="range"]') as HTMLInputElement;
    fireEvent.input(slider, { target: { value: '60' } });
    await settle();
    await emit('settings-changed', sampleSettings({ onboardingDone: true, originalPercent: 20 }));
    expect([slider.value, q(container, '.card-percent')!.textContent]).toEqual(['60', '60%']);
    fireEvent.change(slider, { target: { value: '60' } });
    await settle();
    await emit('settings-changed', sampleSettings({ onboardingDone: true, originalPercent: 60 }));
    expect(slider.value).toBe('60');
    await emit('settings-changed', sampleSettings({ onboardingDone: true, originalPercent: 45 }));
    expect(slider.value).toBe('45');
  });

  it('names the mic by the device list when the setting is empty, and the virtual mic by name', async () => {
    const { container } = await openMain();
    expect(q(container, '.card-route span')!.textContent).toBe('Built-in Mic');
    await emit('settings-changed', sampleSettings({ onboardingDone: true, micId: 'vexorandel:mic' }));
    expect(q(container, '.card-route span')!.textContent).toBe('Vexorandel Mic');
  });

  it('names chosen devices by their display names, not by their sound-server ids', async () => {
    const { container } = await openMain(
      sampleSettings({
        onboardingDone: true,
        micId: 'alsa_input.usb-Headset-00.mono-fallback',
        headphonesId: 'alsa_output.pci-0000_00_1f.3.analog-stereo',
      }),
      sampleAccount(),
      {
        inputs: [
          {
            id: 'alsa_input.usb-Headset-00.mono-fallback',
            name: 'USB Headset Microphone',
            isDefault: false,
            sampleRate: 48000,
            channels: 1,
          },
        ],
        outputs: [
          {
            id: 'alsa_output.pci-0000_00_1f.3.analog-stereo',
            name: 'Built-in Audio Analog Stereo',
            isDefault: true,
            sampleRate: 48000,
            channels: 2,
          },
        ],
      },
    );
    const routes = Array.from(container.querySelectorAll('.card-route')).map((r) =>
      Array.from(r.querySelectorAll('span'))
        .slice(0, 2)
        .map((x) => x.textContent),
    );
    expect(routes).toEqual([
      ['USB Headset Microphone', 'Vexorandel Mic'],
      ['Vexorandel Speaker', 'Built-in Audio Analog Stereo'],
    ]);
  });

  it('exports the transcript through the menu and clears only on request', async () => {
    bridge.reply('export_transcript', '/tmp/x.srt');
    const { container } = await openMain();
    await emit('session-status', idle());
    expect(button(container, '导出记录').disabled).toBe(true);
    await emit('pipeline-event', seg('theirs', 3));
    expect(q(container, '.transcript-footer span')!.textContent).toBe('本次同传 · 1 条记录');
    fireEvent.click(button(container, '导出记录'));
    fireEvent.click(button(container, '导出为 SRT 字幕'));
    await settle();
    const [call] = bridge.callsOf('export_transcript');
    expect([call.extension, call.content]).toEqual(['srt', '1\n00:00:00,000 --> 00:00:01,500\nt3\no3\n']);
    expect(q(container, '.export-menu')).toBeNull();
    expect(banners(container)).toEqual(['notice: 已导出到 /tmp/x.srt']);
    fireEvent.click(button(container, '清空'));
    fireEvent.click(button(container, '确定清空'));
    expect(q(container, '.transcript-empty')).not.toBeNull();
  });

  it('asks before clearing the transcript, and says during a run that the lines leave the automatic save', async () => {
    const { container } = await openMain();
    await emit('session-status', running(direction('mine')));
    await emit('pipeline-event', seg('mine', 1));
    await emit('pipeline-event', seg('mine', 2));
    fireEvent.click(button(container, '清空'));
    await settle();
    expect(q(container, '.transcript-footer .clear-question')!.textContent).toBe(
      '清空全部 2 条记录？同传结束时它们也不会自动保存。',
    );
    expect(container.querySelectorAll('.transcript-row').length).toBe(2);
    fireEvent.click(button(container, '取消'));
    await settle();
    expect(container.querySelectorAll('.transcript-row').length).toBe(2);
    expect(q(container, '.clear-question')).toBeNull();
    fireEvent.click(button(container, '清空'));
    await settle();
    fireEvent.click(button(container, '确定清空'));
    await settle();
    expect(q(container, '.transcript-empty')).not.toBeNull();
  });

  it('opens the account menu and closes it on a press outside', async () => {
    const { container } = await openMain();
    fireEvent.click(q(container, '.balance-chip')!);
    expect(all(container, '.account-figures strong')).toEqual(['60', '10']);
    fireEvent.click(button(container, '退出登录'));
    expect(bridge.callsOf('logout')).toHaveLength(1);
    fireEvent.mouseDown(document.body);
    await settle();
    expect(q(container, '.account-menu')).toBeNull();
  });
});

describe('drawing cost of a long meeting', () => {
  // Counts the drawings of transcript rows through the UI library's own after-diff hook.
  let rowDrawings = 0;
  const previous = options.diffed;
  beforeAll(() => {
    options.diffed = (vnode: VNode) => {
      if (vnode.type === TranscriptRow) rowDrawings += 1;
      previous?.(vnode);
    };
  });
  afterAll(() => {
    options.diffed = previous;
  });

  it('a status update draws no transcript row again; a segment event draws only its own row', async () => {
    const { container } = await openMain();
    await emit('session-changed', true);
    await act(() => {
      for (let id = 0; id < 40; id++) bridge.emit('pipeline-event', seg(id % 2 ? 'theirs' : 'mine', id));
    });
    await settle();
    expect(container.querySelectorAll('.transcript-row')).toHaveLength(40);
    rowDrawings = 0;
    await emit('session-status', running(direction('mine', { inputLevel: 0.3 }), direction('theirs')));
    await emit('session-status', running(direction('mine', { inputLevel: 0.1 }), direction('theirs')));
    expect(rowDrawings).toBe(0);
    await emit('pipeline-event', { ...seg('mine', 40, false), translation: '' });
    expect(rowDrawings).toBe(1);
    rowDrawings = 0;
    await emit('pipeline-event', seg('mine', 40));
    expect(rowDrawings).toBe(1);
    expect(q(container, '.transcript-row:last-child .transcript-translation')!.textContent).toBe('t40');
  });
});

describe('drawing cost of a status', () => {
  // Every view drawn, by name, through the UI library's own after-diff hook.
  let drawn: string[] = [];
  const previous = options.diffed;
  beforeAll(() => {
    options.diffed = (vnode: VNode) => {
      if (typeof vnode.type === 'function') drawn.push(vnode.type.name);
      previous?.(vnode);
    };
  });
  afterAll(() => {
    options.diffed = previous;
  });

  const speaking = (level: number, counters: number) =>
    running(
      direction('mine', {
        inputLevel: level,
        outputLevel: counters / 100,
        sentPackets: counters,
        gatedPackets: counters,
        speechBufferedMs: counters,
        idleMs: counters,
      }),
      direction('theirs', { outputLevel: counters / 50, idleMs: counters * 2, droppedPackets: counters }),
    );

  it.each([
    ['main', '#/', '.level-meter'],
    ['floating bar', '#/floating', '.floating-bar'],
    ['settings', '#/settings', '[data-screen="settings"]'],
  ])(
    '%s: a status whose only changes are figures no screen shows draws no view; a new level only the meter',
    async (_window, hash, drawnPart) => {
      bridge.reply('get_settings', sampleSettings({ onboardingDone: true })).reply('account_info', sampleAccount());
      const { container } = await mountPage(hash);
      await emit('session-status', speaking(0.1, 1));
      expect(container.querySelector(drawnPart)).not.toBeNull();
      drawn = [];
      await emit('session-status', speaking(0.1, 2));
      await emit('session-status', speaking(0.1, 3));
      expect(drawn).toEqual([]);
      await emit('session-status', speaking(0.9, 4));
      expect(drawn.filter((name) => name !== 'LiveLevelMeter' && name !== 'LevelMeter')).toEqual([]);
    },
  );

  it('the meter still follows the level', async () => {
    const { container } = await openMain();
    const lit = () =>
      container.querySelectorAll(
        '.direction-card.mine .level-meter .bar.on, .direction-card.mine .level-meter .bar.hot',
      ).length;
    await emit('session-status', speaking(0, 1));
    expect(lit()).toBe(0);
    await emit('session-status', speaking(0.9, 2));
    expect(lit()).toBeGreaterThan(0);
  });
});

describe('the run panel tells the first real problem', () => {
  const calm = {
    running: false,
    anyPaused: false,
    mineRunning: false,
    blocked: false,
    soundServerDown: false,
    serviceDown: false,
    offline: false,
  };
  it.each([
    ['nothing wrong', {}, '已就绪，启动后双方将听到翻译语音'],
    [
      'no sound server (before all else)',
      { soundServerDown: true, serviceDown: true, offline: true },
      '无法连接系统的声音服务，开始前请先确认它已运行',
    ],
    [
      'the audio service down',
      { serviceDown: true, offline: true, blocked: true },
      'Vexorandel 音频服务未运行，现在开始的话会议将听不到翻译语音',
    ],
    ['offline', { offline: true, blocked: true }, '无法连接计费服务器，恢复网络后即可开始同传'],
    ['an empty balance', { blocked: true }, '充值后即可继续使用实时同传'],
    [
      'running without the service',
      { running: true, mineRunning: true, serviceDown: true },
      '音频服务未运行：会议听不到翻译语音，请停止后点击“修复”',
    ],
    [
      'running, theirs only, without the service',
      { running: true, serviceDown: true },
      '正在为双方实时翻译，请自然说话',
    ],
  ])('%s', (_name, patch, hint) => {
    expect(lookupText(heroLines({ ...calm, ...patch })[1])).toBe(hint);
  });

  const hint = (c: Element) => c.querySelector('.hero-text small')!.textContent;
  const noService = idle({
    service: { ...idle().service, running: false, micAttached: false, speakerAttached: false, problem: 'notRunning' },
  });

  it('asks before a start with the audio service down, and starts only when the user insists', async () => {
    const { container } = await openMain();
    await emit('session-status', noService);
    expect(hint(container)).toBe('Vexorandel 音频服务未运行，现在开始的话会议将听不到翻译语音');
    fireEvent.click(button(container, '开始同传'));
    await settle();
    expect(bridge.callsOf('start_session')).toEqual([]);
    expect(hint(container)).toContain('会议听不到翻译语音');
    fireEvent.click(button(container, '取消'));
    await settle();
    expect(bridge.callsOf('start_session')).toEqual([]);
    fireEvent.click(button(container, '开始同传'));
    await settle();
    fireEvent.click(button(container, '仍然开始'));
    await settle();
    expect(bridge.callsOf('start_session')).toEqual([{}]);
  });

  it('a start from the tray or a hotkey with the service down puts the same question here', async () => {
    const { container } = await openMain();
    await emit('session-status', noService);
    await emit('confirm-start', null);
    expect(bridge.callsOf('start_session')).toEqual([]);
    expect(hint(container)).toBe(lookupText('main.serviceDown.confirm'));
    fireEvent.click(button(container, '仍然开始'));
    await settle();
    expect(bridge.callsOf('start_session')).toEqual([{}]);
  });

  it.each([
    ['starts when the service runs by now', idle(), [{}]],
    ['leaves a running run alone', running(direction('mine')), []],
  ])('a start from the tray or a hotkey %s, as the start button would', async (_name, status, calls) => {
    const { container } = await openMain();
    await emit('session-status', status);
    await emit('confirm-start', null);
    expect(bridge.callsOf('start_session')).toEqual(calls);
    expect(button(container, '仍然开始')).toBeUndefined();
  });

  it('starts at once when the service runs', async () => {
    const { container } = await openMain();
    await emit('session-status', idle());
    fireEvent.click(button(container, '开始同传'));
    await settle();
    expect(bridge.callsOf('start_session')).toEqual([{}]);
  });

  it('says so when the sound server cannot be reached', async () => {
    bridge.fail('real_devices', 'enumerating input devices: connecting to the sound server: Connection refused');
    bridge.reply('get_settings', sampleSettings({ onboardingDone: true })).reply('account_info', sampleAccount());
    const { container } = await mountPage('#/');
    await emit('session-status', idle());
    expect(hint(container)).toBe('无法连接系统的声音服务，开始前请先确认它已运行');
  });
});

describe('the service banner names the real cause', () => {
  const hint = (c: Element) => c.querySelector('.hero-text small')!.textContent;
  const title = (c: Element) => c.querySelector('.edge-banner.service strong')?.textContent;
  const down = (problem: string, patch: Partial<SessionStatus['service']> = {}) =>
    idle({ service: { ...serviceUp, problem, ...patch } });
  it.each([
    [
      'the service not running',
      down('notRunning', { running: false, micAttached: false, speakerAttached: false }),
      'Vexorandel 音频服务未运行',
      '会议软件暂时无法使用 Vexorandel Mic / Speaker。请重新运行首次配置向导修复。',
      true,
      'Vexorandel 音频服务未运行，现在开始的话会议将听不到翻译语音',
    ],
    [
      'no USB/IP client in the kernel',
      down('noUsbClient', { micAttached: false, speakerAttached: false }),
      '系统内核缺少 USB/IP 客户端（vhci-hcd）',
      '音频服务正在运行，但内核没有加载 USB/IP 客户端，Vexorandel Mic / Speaker 无法接入。请重新运行首次配置向导修复。',
      true,
      '内核缺少 USB/IP 客户端，现在开始的话会议将听不到翻译语音',
    ],
    [
      'the devices not attached',
      down('notAttached', { speakerAttached: false }),
      'Vexorandel Mic / Speaker 未接入系统',
      '音频服务正在运行，但 Vexorandel Mic / Speaker 还没有接入系统，会议软件暂时无法使用它们。请重新运行首次配置向导修复。',
      true,
      'Vexorandel Mic / Speaker 未接入系统，现在开始的话会议将听不到翻译语音',
    ],
    [
      'this user not admitted',
      down('notAdmitted', { micAttached: false, speakerAttached: false }),
      'Vexorandel 音频服务不允许当前用户使用',
      '音频服务只接受 root、服务自己的用户、正在本机屏幕前登录的用户，以及 vexorandel 组的成员。加入该组：在终端运行 sudo usermod -aG vexorandel $USER，然后注销并重新登录。',
      false,
      '音频服务不允许当前用户使用，现在开始的话会议将听不到翻译语音',
    ],
    [
      'the audio held by another user',
      down('otherUserHoldsAudio'),
      '会议音频正被这台电脑上的另一位用户使用',
      '会议音频属于正在这台电脑屏幕前登录的另一位用户，同一时间只能有一位用户使用。请等对方停止同传或注销后再开始。',
      false,
      '会议音频正被本机另一位用户使用，现在开始的话会议将听不到翻译语音',
    ],
  ])('%s', async (_name, status, bannerTitle, bannerText, wizardFix, heroHint) => {
    const { container } = await openMain();
    await emit('session-status', status);
    expect(title(container)).toBe(bannerTitle);
    expect(banners(container)).toEqual([`service: ${bannerText}`]);
    // The wizard is offered only where it can mend the cause.
    expect(button(container, '修复') !== undefined).toBe(wizardFix);
    expect(hint(container)).toBe(heroHint);
    fireEvent.click(button(container, '开始同传'));
    await settle();
    expect(bridge.callsOf('start_session')).toEqual([]);
    expect(hint(container)).toContain('会议听不到翻译语音，对方的声音也传不进来');
  });

  it('a running service with both devices and the audio this user’s shows no banner', async () => {
    const { container } = await openMain();
    await emit('session-status', down(''));
    expect(banners(container)).toEqual([]);
  });

  it('a run that goes on while another user holds the audio says so', async () => {
    const { container } = await openMain();
    await emit('session-status', {
      ...running(direction('mine')),
      service: { ...serviceUp, problem: 'otherUserHoldsAudio' },
    });
    expect(hint(container)).toBe('会议音频正被本机另一位用户使用：会议听不到翻译语音');
  });
});

describe('one balance, one banner per cause', () => {
  it('offline: an unknown balance, and a refused start adds no second banner', async () => {
    bridge.fail('start_session', '无法连接服务器，请检查网络');
    const { container } = await openMain(undefined, sampleAccount({ updatedAt: 0, offline: true }));
    await emit('session-status', idle());
    expect(q(container, '.balance-chip')!.textContent).toBe('L余额未知');
    fireEvent.click(button(container, '开始同传'));
    await settle();
    expect(bridge.callsOf('start_session')).toEqual([{}]);
    expect(banners(container)).toEqual([]);
    expect(all(container, '.balance-banner span')).toEqual(['无法连接计费服务器，请检查网络后重试']);
  });

  it('counts used minutes up so that balance and usage add up', async () => {
    const { container } = await openMain(undefined, sampleAccount({ balanceSeconds: 3600 - 40, monthUsedSeconds: 40 }));
    await emit('session-status', idle());
    fireEvent.click(q(container, '.balance-chip')!);
    await settle();
    expect(all(container, '.account-figures strong')).toEqual(['59', '1']);
  });
});

describe('refused commands the user asked for', () => {
  it('show a text in the page language in the error banner, and leave no failure line', async () => {
    bridge.fail('toggle_pause', 'connecting to the sound server: Connection refused');
    const { container } = await openMain();
    await emit('session-status', running(direction('mine')));
    fireEvent.click(button(container, '暂停翻译'));
    await settle();
    expect(banners(container)).toEqual([`other: ${lookupText('error.soundServer')}`]);
    expect(await takeUncaught()).toEqual([]);
  });

  it.each([
    [
      'a login the keyring could not keep',
      true,
      sampleAccount({ remembered: false }),
      ['notice: 无法在系统钥匙环中保存登录状态，下次启动时需要重新登录。'],
    ],
    [
      'a login without remembering whose earlier login the keyring kept',
      false,
      sampleAccount({ remembered: false, notice: 'forgetFailed' }),
      ['notice: 未能从钥匙环删除之前记住的登录（钥匙环未解锁）。下次启动时不会用它自动登录，并会再次尝试删除。'],
    ],
    ['a login without remembering', false, sampleAccount({ remembered: false }), []],
  ])('%s: the main window shows its notices', async (_name, remember, answer, notices) => {
    bridge.reply('get_settings', sampleSettings({ onboardingDone: true }));
    bridge.reply('account_info', sampleAccount({ signedIn: false }));
    bridge.reply('server_config', { allowRegister: false, reachable: true });
    bridge.reply('login', answer);
    const { container } = await mountPage('#/');
    const [name, pw] = Array.from(container.querySelectorAll('input'));
    fireEvent.input(name, { target: { value: 'lin' } });
    fireEvent.input(pw, { target: { value: 'secret' } });
    if (!remember) fireEvent.click(container.querySelector('.remember-row')!);
    fireEvent.submit(container.querySelector('form')!);
    await settle();
    expect(container.querySelector('[data-screen]')!.getAttribute('data-screen')).toBe('main');
    expect(banners(container).filter((b) => b.startsWith('notice'))).toEqual(notices);
  });
});
