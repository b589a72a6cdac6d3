import { fireEvent } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { looksLikeLoudspeaker } from '../src/components/device_picker';
import {
  acceleratorFromKey,
  glossaryCounts,
  glossaryUnits,
  GLOSSARY_MAX_UNITS,
  normaliseHotkey,
  parseNotices,
  pickVoiceForLanguage,
  sessionRow,
  updatedText,
} from '../src/screens/settings_window';
import { sampleAccount, sampleCatalog, sampleSettings } from '../src/testing/records';
import { lookupText } from '../src/texts';
import type { Catalog, DeviceInfo, Settings } from '../src/types';
import { bridge, emit, mountPage, settle, takeUncaught, useFakeBridge } from './screen_harness';

useFakeBridge();

const catalog: Catalog = {
  ...sampleCatalog(),
  voices: [
    { id: 'Adrian', gender: 'male', lang: 'en' },
    { id: 'Emma', gender: 'female', lang: 'en' },
    { id: 'Meilin', gender: 'female', lang: 'zh' },
  ],
};

describe('pure rules', () => {
  const key = (code: string, mods = '') => ({
    code,
    ctrlKey: mods.includes('c'),
    altKey: mods.includes('a'),
    shiftKey: mods.includes('s'),
    metaKey: mods.includes('m'),
  });
  it.each([
    [key('KeyA', 's'), null],
    [key('ControlLeft', 'c'), null],
    [key('F13', 'cs'), 'Ctrl+Shift+F13'],
    [key('KeyA', 'c'), 'Ctrl+A'],
    [key('Digit7', 'am'), 'Alt+Cmd+7'],
    [key('Space', 'ca'), null],
    [key('Numpad1', 'ca'), null],
    [key('KeyT', 'cas'), 'Ctrl+Alt+Shift+T'],
  ])('key press %j gives %s', (press, text) => {
    expect(acceleratorFromKey(press)).toBe(text);
  });

  it.each([
    ['Vexorandel\n吴昊\n同传 = interpretation', 3, 1],
    ['=\n  \n a=b \r\n', 2, 1],
    ['', 0, 0],
  ])('glossary %j counts %i terms and %i pairs', (text, terms, pairs) => {
    expect(glossaryCounts(text)).toEqual({ terms, pairs });
  });

  it.each([
    ['en', 'Meilin', 'Emma'],
    ['en', 'Adrian', 'Adrian'],
    ['ja', 'Meilin', 'Meilin'],
  ])('choosing %s with voice %s keeps or picks %s', (language, current, picked) => {
    expect(pickVoiceForLanguage(catalog, language, current)).toBe(picked);
    expect(pickVoiceForLanguage(undefined, language, current)).toBe(current);
  });

  const now = new Date(2026, 2, 9, 12, 0);
  const t = (h: number, m: number) => new Date(2026, 2, 9, h, m).getTime() / 1000;
  it.each([
    [
      { id: 1, startedAt: t(10, 0), endedAt: t(9, 0), usedSeconds: 0, state: 'finished' },
      ['今天 10:00', '0 分 00 秒', '0 分钟'],
    ],
    [
      { id: 2, startedAt: t(10, 0), endedAt: null, usedSeconds: 90, state: 'active' },
      ['今天 10:00', '进行中', '2 分钟'],
    ],
    [
      { id: 3, startedAt: t(10, 0), endedAt: 0, usedSeconds: 29, state: 'timeout' },
      ['今天 10:00', '进行中', '29 秒（超时未上报）'],
    ],
    [
      { id: 4, startedAt: t(10, 0), endedAt: t(10, 2) + 5, usedSeconds: 125, state: 'finished' },
      ['今天 10:00', '2 分 05 秒', '3 分钟'],
    ],
  ])('usage row %j', (session, cells) => {
    expect(sessionRow(session, now)).toEqual(cells);
  });

  it.each([
    [0, '—'],
    [now.getTime() - 59_000, '刚刚'],
    [now.getTime() - 3_600_000, '今天 11:00'],
  ])('updated at %i reads %s', (updatedAt, text) => {
    expect(updatedText(updatedAt, now.getTime())).toBe(text);
  });

  const out = (name: string, isDefault = false): DeviceInfo => ({
    id: name,
    name,
    isDefault,
    sampleRate: null,
    channels: null,
  });
  it.each([
    [[out('HDMI / DisplayPort 1 Output', true)], '', true],
    [[out('HDMI / DisplayPort 1 Output')], '', false],
    [[out('USB Headset Speaker')], '', false],
    [[out('Built-in Audio Analog Stereo'), out('Monitor of Sink', true)], '', true],
    [[out('扬声器'), out('耳机')], '耳机', false],
    [[], '', false],
  ])('outputs %j with %j look like a loudspeaker: %s', (outputs, id, warn) => {
    expect(looksLikeLoudspeaker(outputs, id)).toBe(warn);
  });
});

async function openSettings(patch: Partial<Settings> = {}) {
  bridge
    .reply('get_settings', sampleSettings({ onboardingDone: true, ...patch }))
    .reply('account_info', sampleAccount());
  bridge.reply('catalog', catalog).reply('monitor_level', 0);
  const view = await mountPage('#/settings');
  return view;
}

const q = (c: Element, selector: string) => c.querySelector(selector) as HTMLElement | null;
const button = (c: Element, text: string) =>
  Array.from(c.querySelectorAll('button')).find(
    (b) => b.textContent === text || b.getAttribute('aria-label') === text,
  ) as HTMLButtonElement;
const section = async (c: Element, name: string) => {
  fireEvent.click(button(c, name));
  await settle();
};
const saved = () => bridge.callsOf('save_settings').map((a) => a.settings as Settings);
const hotkeyStatus = (ok: boolean, error: string | null = null) =>
  ['toggle', 'mute', 'bypass', 'floating'].map((action) => ({ action, keys: '', ok, error }));

describe('the settings window', () => {
  it('says so in the device section when the sound devices cannot be listed, instead of an unhandled rejection', async () => {
    bridge.fail('real_devices', 'enumerating input devices: connecting to the sound server: Connection refused');
    const { container } = await openSettings();
    await settle();
    expect(q(container, '.device-picker .picker-warning')!.textContent).toBe(
      `无法读取声音设备列表：${lookupText('error.soundServer')}`,
    );
  });

  it('says in its own words why the test tone could not play, instead of an unhandled rejection', async () => {
    bridge.fail('test_tone', 'connecting to the sound server: Connection refused');
    const { container } = await openSettings();
    fireEvent.click(button(container, '播放测试音'));
    await settle();
    expect(q(container, '.device-picker .picker-warning')!.textContent).toBe(lookupText('error.soundServer'));
    expect(await takeUncaught()).toEqual([]);
  });

  it('captures a hotkey: ignores presses without Ctrl, Alt or the logo key, saves the first that has one', async () => {
    bridge.reply('hotkey_status', hotkeyStatus(true)).reply('save_settings', { hotkeys: hotkeyStatus(true) });
    const { container } = await openSettings();
    await section(container, '快捷键');
    fireEvent.click(q(container, '.hotkey-row:nth-child(2)')!);
    await settle();
    expect(bridge.callsOf('suspend_hotkeys')).toEqual([{ suspend: true }]);
    fireEvent.keyDown(window, { code: 'KeyA', key: 'A', shiftKey: true });
    expect(q(container, '.hotkey-row.capturing kbd')!.textContent).toBe('等待输入…');
    fireEvent.keyDown(window, { code: 'KeyQ', key: 'a', ctrlKey: true, altKey: true });
    await settle();
    expect(saved().map((s) => s.hotkeyMute)).toEqual(['Ctrl+Alt+Q']);
    expect(bridge.callsOf('suspend_hotkeys')).toEqual([{ suspend: true }, { suspend: false }]);
    expect(q(container, '.saved-line')!.textContent).toBe('已保存');
  });

  it('resumes the hotkeys and shows why when saving a captured hotkey fails', async () => {
    bridge.reply('hotkey_status', hotkeyStatus(true)).reply('suspend_hotkeys', hotkeyStatus(true));
    bridge.fail('save_settings', '无法写入设置文件：磁盘已满');
    const { container } = await openSettings();
    await section(container, '快捷键');
    fireEvent.click(q(container, '.hotkey-row:nth-child(2)')!);
    await settle();
    fireEvent.keyDown(window, { code: 'KeyQ', key: 'q', ctrlKey: true, altKey: true });
    await settle();
    expect(bridge.callsOf('suspend_hotkeys')).toEqual([{ suspend: true }, { suspend: false }]);
    expect(q(container, '.hotkey-row:nth-child(2) small.conflict')!.textContent).toBe('无法写入设置文件：磁盘已满');
    expect(q(container, '.saved-line')!.textContent).toBe('');
    expect(await takeUncaught()).toEqual([]);
  });

  it('Escape and a move to another row save nothing and resume the hotkeys', async () => {
    const { container } = await openSettings();
    await section(container, '快捷键');
    fireEvent.click(q(container, '.hotkey-row:nth-child(1)')!);
    await settle();
    fireEvent.click(q(container, '.hotkey-row:nth-child(3)')!);
    await settle();
    fireEvent.keyDown(window, { code: 'Escape', key: 'Escape' });
    await settle();
    expect(bridge.callsOf('suspend_hotkeys')).toEqual([
      { suspend: true },
      { suspend: false },
      { suspend: true },
      { suspend: false },
    ]);
    expect(saved()).toEqual([]);
    expect(q(container, '.capturing')).toBeNull();
  });

  it.each([
    [true, '已被其他程序占用'],
    [false, '点击重新录制'],
  ])('with hotkeys enabled %s a refused hotkey reads %s', async (enabled, line) => {
    bridge.reply('hotkey_status', hotkeyStatus(false, '已被其他程序占用'));
    const { container } = await openSettings({ hotkeysEnabled: enabled });
    await section(container, '快捷键');
    expect(q(container, '.hotkey-row small')!.textContent).toBe(line);
  });

  it('disables the other side language and picks a fitting voice with a language', async () => {
    const { container } = await openSettings({ myLanguage: 'zh', theirLanguage: 'en', myVoice: 'Meilin' });
    await section(container, '翻译（Soniox）');
    const mine = q(container, 'select[aria-label="我的语言"]') as HTMLSelectElement;
    expect(
      Array.from(mine.options)
        .filter((o) => o.disabled)
        .map((o) => o.value),
    ).toEqual(['en']);
    fireEvent.change(mine, { target: { value: 'ja' } });
    await settle();
    expect(saved().map((s) => [s.myLanguage, s.myVoice])).toEqual([['ja', 'Meilin']]);
  });

  it('saves the glossary only when the text area loses focus with a changed text', async () => {
    const { container } = await openSettings({ glossary: 'a' });
    await section(container, '翻译（Soniox）');
    const area = q(container, 'textarea') as HTMLTextAreaElement;
    fireEvent.blur(area);
    fireEvent.input(area, { target: { value: 'a\n同传 = interpretation' } });
    expect(container.querySelectorAll('.setting-note')[1].textContent).toBe(
      '2 个词，1 个固定译法 · 下次开始同传时生效',
    );
    expect(saved()).toEqual([]);
    fireEvent.blur(area);
    await settle();
    expect(saved().map((s) => s.glossary)).toEqual(['a\n同传 = interpretation']);
  });

  it.each([
    ['', 0],
    ['Vexorandel', 11],
    ['吴昊', 5],
    // mine: 同传 as a term and in the pair (2 × 4) + "interpretation" (14) + 3; theirs: 2 × 14 + 4 + 3
    ['同传 = interpretation', 35],
    ['  \n a \r\n=b\n', 2 + 3],
  ])('glossary %j counts %i units, as the program counts it for the service', (text, units) => {
    expect(glossaryUnits(text)).toBe(units);
  });

  it('says how much room the glossary has left and refuses a change past the bound with a text', async () => {
    const { container } = await openSettings({ glossary: 'a' });
    await section(container, '翻译（Soniox）');
    const area = q(container, 'textarea') as HTMLTextAreaElement;
    const room = () => q(container, '.glossary-room')?.textContent;
    expect(room()).toBe('还可添加 7998 个字符（汉字等每字计 2 个）');
    const fits = 'a\n' + '词'.repeat(3997); // 2 + 7994 + 1 = 7997
    fireEvent.input(area, { target: { value: fits } });
    expect(room()).toBe('还可添加 3 个字符（汉字等每字计 2 个）');
    expect(container.querySelector('[role="alert"]')).toBeNull();
    fireEvent.input(area, { target: { value: fits + '词词' } });
    expect(area.value).toBe(fits);
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      '术语表太长：语音服务最多接受 8000 个字符（汉字等每字计 2 个），这次修改未被接受。请删减后再添加。',
    );
    fireEvent.blur(area);
    await settle();
    expect(saved().map((s) => s.glossary.length)).toEqual([fits.length]);
    expect(GLOSSARY_MAX_UNITS).toBe(8000);
  });

  it('shows a refused voice preview under the voices', async () => {
    bridge.fail('preview_voice', '请先登录账号');
    const { container } = await openSettings();
    await section(container, '翻译（Soniox）');
    fireEvent.click(container.querySelectorAll('button[aria-label="试听"]')[0]);
    await settle();
    expect(q(container, '.settings-error')!.textContent).toBe('请先登录账号');
    expect(bridge.callsOf('preview_voice')).toEqual([{ language: 'en', voice: 'Adrian', speed: 1.15 }]);
  });

  it('offers the auto-stop choices in order, 0 as never', async () => {
    const { container } = await openSettings({ autoStopMinutes: 0 });
    await section(container, '通用');
    const select = q(container, 'select[aria-label="无人说话时自动停止"]') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual([
      '5 分钟',
      '10 分钟',
      '20 分钟',
      '30 分钟',
      '60 分钟',
      '从不',
    ]);
    expect(select.selectedOptions[0].textContent).toBe('从不');
  });

  it.each([
    [true, '关闭后可以从托盘图标重新打开'],
    [false, '当前桌面没有系统托盘，关闭主窗口时会将其最小化'],
  ])('with a tray host %s the close-to-tray hint reads %s', async (available, hint) => {
    bridge.reply('tray_available', available);
    const { container } = await openSettings();
    await section(container, '通用');
    const row = Array.from(container.querySelectorAll('.setting-row')).find((r) =>
      r.textContent?.includes('关闭窗口时缩小到托盘'),
    );
    expect(row?.textContent).toContain(hint);
  });

  it('re-runs the wizard: stores the wizard undone, then brings the main window', async () => {
    const { container } = await openSettings();
    await section(container, '通用');
    fireEvent.click(button(container, '打开'));
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'set_onboarding' || c.cmd === 'show_main').map((c) => c.cmd)).toEqual([
      'set_onboarding',
      'show_main',
    ]);
  });

  it('saves a picked records folder and asks for the shown path again', async () => {
    bridge.reply('pick_folder', '/home/lin/会议').reply('records_dir', '/home/lin/Documents/Vexorandel');
    const { container } = await openSettings();
    await section(container, '记录');
    expect(q(container, '.setting-row:nth-child(2) small')!.textContent).toBe('/home/lin/Documents/Vexorandel');
    fireEvent.click(button(container, '更改'));
    await settle();
    expect(saved().map((s) => s.recordsDir)).toEqual(['/home/lin/会议']);
    expect(bridge.callsOf('records_dir')).toHaveLength(2);
  });

  it('opens the records folder, and says why when it cannot', async () => {
    bridge.reply('records_dir', '/home/lin/Documents/Vexorandel').reply('open_url', null);
    const { container } = await openSettings();
    await section(container, '记录');
    fireEvent.click(button(container, '打开'));
    await settle();
    expect(bridge.callsOf('open_url')).toEqual([{ url: '/home/lin/Documents/Vexorandel' }]);
    expect(q(container, '.settings-error')).toBeNull();

    bridge.fail('open_url', '无法创建记录文件夹：cannot create the folder /home/lin/Documents/Vexorandel');
    fireEvent.click(button(container, '打开'));
    await settle();
    expect(q(container, '.settings-error')!.textContent).toBe(
      '无法打开记录文件夹：无法创建记录文件夹：cannot create the folder /home/lin/Documents/Vexorandel',
    );
  });

  it('saves the speed when the slider settles, at most a few times a second, and ignores echoes meanwhile', async () => {
    const { container } = await openSettings({ speed: 1 });
    await section(container, '翻译（Soniox）');
    const slider = q(container, '.speed-slider') as HTMLInputElement;
    for (const value of ['105', '110', '115', '120']) fireEvent.input(slider, { target: { value } });
    await emit('settings-changed', sampleSettings({ onboardingDone: true, speed: 1.05 }));
    expect([slider.value, q(container, '.speed-value')!.textContent]).toEqual(['120', '1.20×']);
    expect(saved()).toEqual([]);
    fireEvent.change(slider, { target: { value: '120' } });
    // Keyboard steps: each one is a change of its own.
    fireEvent.input(slider, { target: { value: '125' } });
    fireEvent.change(slider, { target: { value: '125' } });
    fireEvent.input(slider, { target: { value: '130' } });
    fireEvent.change(slider, { target: { value: '130' } });
    await settle();
    expect(saved().map((s) => s.speed)).toEqual([1.2]);
    expect(slider.value).toBe('130');
    await new Promise((r) => setTimeout(r, 300));
    await settle();
    expect(saved().map((s) => s.speed)).toEqual([1.2, 1.3]);
    expect(q(container, '.speed-value')!.textContent).toBe('1.30×');
  });

  it('saves a speed still waiting for its turn when the section is left', async () => {
    const { container } = await openSettings({ speed: 1 });
    await section(container, '翻译（Soniox）');
    const slider = q(container, '.speed-slider') as HTMLInputElement;
    for (const value of ['120', '125']) {
      fireEvent.input(slider, { target: { value } });
      fireEvent.change(slider, { target: { value } });
    }
    await section(container, '通用');
    expect(saved().map((s) => s.speed)).toEqual([1.2, 1.25]);
  });

  it('shows the saved value and why when a save is refused, with no failure line', async () => {
    bridge.fail('save_settings', 'cannot write /home/u/.config/vexorandel/settings.json: No space left on device');
    const { container } = await openSettings({ closeToTray: false });
    await section(container, '通用');
    const closeToTray = () => container.querySelectorAll('[role="switch"]')[1] as HTMLElement;
    fireEvent.click(closeToTray());
    await settle();
    expect(closeToTray().getAttribute('aria-checked')).toBe('false');
    expect(q(container, '.saved-line')!.textContent).toBe('');
    expect(q(container, '.settings-error')!.textContent).toBe(
      '未能保存：/home/u/.config/vexorandel/settings.json：磁盘空间不足，请清理出空间后重试。',
    );
    expect(await takeUncaught()).toEqual([]);
  });

  it('shows the virtual devices as the service reports them', async () => {
    const { container } = await openSettings();
    const states = () => Array.from(container.querySelectorAll('.virtual-state')).map((e) => e.textContent);
    expect(states()).toEqual(['未就绪', '未就绪']);
    await emit('session-status', {
      ...(await import('../src/types')).defaultSessionStatus(),
      service: {
        running: true,
        micAttached: true,
        speakerAttached: false,
        micInUse: false,
        speakerInUse: false,
        version: null,
        problem: 'notAttached',
      },
    });
    expect(states()).toEqual(['工作正常', '未就绪']);
  });
});

describe('hotkeys are checked before they are saved', () => {
  it.each([
    ['Ctrl+Alt+T', true],
    ['alt+ctrl+t', true],
    [' Alt + Control + T ', true],
    ['Ctrl+Alt+Shift+T', false],
    ['Super+Alt+Ctrl+T', false],
  ])('%j is the toggle hotkey Ctrl+Alt+T again: %s', (text, same) => {
    expect(normaliseHotkey(text) === normaliseHotkey('Ctrl+Alt+T')).toBe(same);
  });

  it('refuses a combination another action has, in any modifier order, without saving', async () => {
    bridge.reply('hotkey_status', hotkeyStatus(true)).reply('suspend_hotkeys', hotkeyStatus(true));
    const { container } = await openSettings({ hotkeyToggle: 'Alt+Ctrl+T' });
    await section(container, '快捷键');
    fireEvent.click(q(container, '.hotkey-row:nth-child(2)')!);
    await settle();
    fireEvent.keyDown(window, { code: 'KeyT', key: 't', ctrlKey: true, altKey: true });
    await settle();
    expect(saved()).toEqual([]);
    expect(q(container, '.hotkey-row:nth-child(2) small.conflict')!.textContent).toBe('与其他快捷键重复');
    expect(q(container, '.hotkey-row:nth-child(2) kbd')!.textContent).toBe('Ctrl+Alt+M');
    expect(bridge.callsOf('suspend_hotkeys')).toEqual([{ suspend: true }, { suspend: false }]);
  });

  it('takes only what the prompt says: Ctrl or Alt, Cmd only in addition', () => {
    const press = (patch: Partial<KeyboardEvent>) =>
      acceleratorFromKey({ code: 'KeyK', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...patch });
    expect(press({ metaKey: true })).toBeNull();
    expect(press({ metaKey: true, altKey: true })).toBe('Alt+Cmd+K');
    expect(lookupText('settings.hotkeys.recording')).toContain('需要包含 Ctrl 或 Alt');
  });
});

describe('the start-at-login switch follows the desktop entry', () => {
  it('reads off, and brings the record in line, when the desktop switched the entry off', async () => {
    bridge.reply('autostart_enabled', false).reply('save_settings', { hotkeys: [] });
    const { container } = await openSettings({ autostart: true });
    await section(container, '通用');
    await settle();
    expect(q(container, '[role="switch"]')!.getAttribute('aria-checked')).toBe('false');
    expect(saved().map((s) => s.autostart)).toEqual([false]);
  });

  it('reads on when the entry is there', async () => {
    bridge.reply('autostart_enabled', true);
    const { container } = await openSettings({ autostart: true });
    await section(container, '通用');
    expect(q(container, '[role="switch"]')!.getAttribute('aria-checked')).toBe('true');
    expect(saved()).toEqual([]);
  });
});

describe('the account section shows the one balance', () => {
  it('during a run the figure the main window shows, and an unknown one as unknown', async () => {
    bridge.reply('account_info', sampleAccount({ balanceSeconds: 110 * 60 }));
    const { container } = await openSettings();
    bridge.reply('account_info', sampleAccount({ balanceSeconds: 110 * 60 }));
    await emit('account-changed', sampleAccount({ balanceSeconds: 110 * 60 }));
    await section(container, '账号');
    await emit('session-status', {
      ...(await import('../src/types')).defaultSessionStatus(),
      running: true,
      balanceSeconds: 119 * 60 + 30,
    });
    expect(q(container, '.account-figure strong')!.textContent).toBe('119');
    await emit('session-status', (await import('../src/types')).defaultSessionStatus());
    await emit('account-changed', sampleAccount({ updatedAt: 0, offline: true }));
    expect(q(container, '.account-figure strong')!.textContent).toBe('—');
  });
});

describe('the account records', () => {
  // A sound test and a voice preview are billed on leases of their own, so the server lists them
  // beside the runs: the figures call them records, and a usage under a minute is in seconds.
  it('names every billed record a record, not a run, and heads the usage column for seconds too', async () => {
    const nowSeconds = Math.floor(Date.now() / 1000);
    const preview = { id: 7, startedAt: nowSeconds - 60, endedAt: nowSeconds - 56, usedSeconds: 4, state: 'finished' };
    bridge.reply('account_info', sampleAccount({ recentSessions: [preview] }));
    const { container } = await openSettings();
    await emit('account-changed', sampleAccount({ recentSessions: [preview] }));
    await section(container, '账号');
    const figure = Array.from(container.querySelectorAll('.account-figure small')).map((e) => e.textContent);
    expect(figure).toContain('共 1 条计费记录');
    expect(container.textContent).not.toContain('次同传');
    const heads = Array.from(container.querySelectorAll('.usage-table th')).map((e) => e.textContent);
    expect(heads).toEqual(['日期时间', '会话时长', '用量']);
    const cells = Array.from(container.querySelectorAll('.usage-table td')).map((e) => e.textContent);
    expect(cells.slice(1)).toEqual(['0 分 04 秒', '4 秒']);
  });
});

describe('the about section', () => {
  const notices =
    '# Vexorandel 0.1.0\n\nVexorandel uses the following libraries. Their licences follow.\n\n' +
    '## libstdc++6\n\nThe full notice is installed as `/usr/share/doc/libstdc++6/copyright`.\n\n' +
    '## libfmt9\n\n```\nFormat: https://www.debian.org/\nLicense: MIT\n```\n';

  it('splits the notices into one plain-text section per library', () => {
    expect(parseNotices(notices)).toEqual([
      { name: 'libstdc++6', text: 'The full notice is installed as /usr/share/doc/libstdc++6/copyright.' },
      { name: 'libfmt9', text: 'Format: https://www.debian.org/\nLicense: MIT' },
    ]);
  });

  it('shows a library per entry under an introduction in the page language, no Markdown marks', async () => {
    bridge.reply('app_info', { version: '0.1.0', notices });
    const { container } = await openSettings();
    await section(container, '关于');
    const summaries = Array.from(container.querySelectorAll('details.notice summary')).map((e) => e.textContent);
    expect(summaries).toEqual(['libstdc++6', 'libfmt9']);
    expect(q(container, 'details.notices > p')!.textContent).toBe(lookupText('settings.about.noticesIntro'));
    expect(container.querySelector('.about')!.textContent).not.toMatch(/```|##|`/);
  });
});
