import { fireEvent } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { cancelKey, nextSpeed, offersLocalPackage, progressText, setupErrorText } from '../src/screens/setup_wizard';
import { sampleAccount, sampleSettings } from '../src/testing/records';
import { UiTexts } from '../src/texts';
import { defaultSessionStatus, type SystemCheck, type UsbClient } from '../src/types';
import { bridge, emit, mountPage, settle, takeUncaught, useFakeBridge } from './screen_harness';

useFakeBridge();

describe('pure rules', () => {
  it.each([
    [null, 0, '正在检测…'],
    [{ stage: 'download', received: 2048, total: null }, 0, '正在获取 usbip 软件包 2 KB'],
    [{ stage: 'download', received: 1048576, total: 0 }, 0, '正在获取 usbip 软件包 1.0 MB'],
    [
      { stage: 'download', received: 1048576, total: 4194304 },
      0,
      '正在获取 usbip 软件包 1.0 MB / 4.0 MB\u30000 B/s\u3000剩余约 0 秒',
    ],
    [
      { stage: 'download', received: 1048576, total: 4194304 },
      1024,
      '正在获取 usbip 软件包 1.0 MB / 4.0 MB\u30001 KB/s\u3000剩余约 51 分钟',
    ],
    [
      { stage: 'download', received: 4194304, total: 4194304 },
      2048,
      '正在获取 usbip 软件包 4.0 MB / 4.0 MB\u30002 KB/s\u3000剩余约 0 秒',
    ],
    [{ stage: 'verify', received: 0, total: null }, 0, '正在检查 usbip 软件包…'],
    [
      { stage: 'devices', received: 0, total: null },
      0,
      '正在等待 Vexorandel Mic 和 Vexorandel Speaker 出现（最多 40 秒）…',
    ],
  ] as const)('progress %j at %i B/s reads %s', (progress, speed, text) => {
    expect(progressText(progress, speed)).toBe(text);
  });

  it.each([
    ['install', null],
    ['verify', null],
    ['devices', 'wizard.s1.cancelWait'],
    ['download', 'common.cancel'],
  ] as const)('during stage %s the cancel control is %s', (stage, key) => {
    expect(cancelKey({ stage, received: 0, total: null })).toBe(key);
    expect(cancelKey(null)).toBeNull();
  });

  it.each([
    ['offline', true],
    ['hash', true],
    ['cancelled', true],
    ['installFailed', true],
    ['uacDenied', false],
    ['rebootRequired', false],
    ['helperMissing', false],
    [undefined, false],
  ] as const)('after %s a local package is offered: %s', (code, offered) => {
    expect(offersLocalPackage(code)).toBe(offered);
  });

  it('no set-up text speaks of Windows installers, digests, UAC or Soniox', () => {
    const setup = Object.entries(UiTexts).filter(([key]) => key.startsWith('wizard.s1.'));
    for (const [key, text] of setup) {
      expect([key, /下载驱动|校验|UAC|应用和功能|Soniox|安装程序|Windows/.test(text)]).toEqual([key, false]);
    }
    expect(UiTexts['wizard.s1.networkBad']).toContain('账号服务器');
    expect(UiTexts['wizard.s1.installed']).toContain('sudo vexorandel-audio uninstall');
    expect(UiTexts['wizard.s1.pickFile']).toContain('.deb');
  });

  it('measures the speed only over payloads more than 0.9 s apart', () => {
    let [sample, speed] = nextSpeed(null, 7, 1000, 0);
    expect([sample, speed]).toEqual([{ time: 0, bytes: 1000 }, 7]);
    [sample, speed] = nextSpeed(sample, speed, 5000, 900);
    expect(speed).toBe(7);
    [sample, speed] = nextSpeed(sample, speed, 3000, 1000);
    expect([sample, speed]).toEqual([{ time: 1000, bytes: 3000 }, 2000]);
  });

  it.each([
    [
      { code: 'installFailed', detail: '另一个安装正在进行中，请等它结束' },
      '安装失败：另一个安装正在进行中，请等它结束。',
    ],
    [
      { code: 'hash', detail: 'it is the package "not-usbip-at-all" for "amd64", not usbip for amd64' },
      '所选的 usbip 软件包无法使用（it is the package "not-usbip-at-all" for "amd64", not usbip for amd64）。请重新选择本机可用的 usbip 软件包（.deb），或不选文件直接从软件源安装。',
    ],
    [
      { code: 'cancelled', detail: '' },
      '已停止等待音频设备。usbip 和音频服务可能已经装好，可以点击“重新检测”，或重试安装。',
    ],
    [{ code: 'uacDenied', detail: '' }, 'pkexec 密码提示被取消。安装驱动需要管理员权限，请重试并输入密码。'],
    ['task panicked', '操作没有完成，请重试。如果一直出现，请查看日志文件中的详细信息。'],
  ])('install error %j reads %s', (error, text) => {
    expect(setupErrorText(error)).toBe(text);
  });
});

const check = (patch: Partial<SystemCheck> = {}): SystemCheck => ({
  platform: 'linux',
  osBuild: 6,
  osVersion: '6.1',
  osOk: true,
  arch: 'x86_64',
  archOk: true,
  webview: '2.48',
  driverInstalled: true,
  driverVersion: null,
  bundledVersion: '',
  driverOutdated: false,
  serviceRunning: true,
  devicesReady: true,
  serviceProblem: '',
  micPermission: 'granted',
  networkOk: true,
  usbClient: {
    state: 'loaded',
    kernel: '6.1.0-18-amd64',
    otherKernel: '',
    package: '',
    restart: false,
    setupCommand: 'sudo /opt/vexorandel/bin/vexorandel-audio setup',
  },
  ...patch,
});

const missingClient = (patch: Partial<UsbClient>): Partial<SystemCheck> => ({
  osOk: false,
  osVersion: 'Debian GNU/Linux 12 (bookworm) · Linux 6.18.44-fc-v2836',
  usbClient: { ...check().usbClient, state: 'missing', kernel: '6.18.44-fc-v2836', ...patch },
});

async function openWizard(step: number, account = sampleAccount(), systemCheck = check()) {
  bridge
    .reply('get_settings', sampleSettings({ onboardingDone: false, onboardingStep: step }))
    .reply('account_info', account);
  bridge
    .reply('system_check', systemCheck)
    .reply('driver_info', { version: '2.0', url: '', releasePage: 'https://example.org/usbip', sha256: '' });
  bridge.reply('monitor_level', 0);
  const view = await mountPage('#/');
  await settle();
  return view;
}

const q = (c: Element, selector: string) => c.querySelector(selector) as HTMLElement | null;
const button = (c: Element, text: string) =>
  Array.from(c.querySelectorAll('button')).find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const onboarding = () => bridge.callsOf('set_onboarding');

describe('the wizard', () => {
  it.each([
    [7, '步骤 4 / 4'],
    [2, '步骤 3 / 4'],
    [0, '步骤 1 / 4'],
  ])('a stored step of %i opens at %s', async (step, text) => {
    const { container } = await openWizard(step);
    expect(q(container, '.wizard-footer span')!.textContent).toBe(text);
  });

  it.each([
    ['a known empty balance blocks', sampleAccount({ balanceSeconds: 0 }), true],
    ['a balance not yet read does not', sampleAccount({ balanceSeconds: 0, updatedAt: 0 }), false],
    ['an offline account with minutes does not', sampleAccount({ offline: true }), false],
  ])('step 1: %s', async (_name, account, disabled) => {
    const { container } = await openWizard(0, account);
    expect(button(container, '继续')!.disabled).toBe(disabled);
  });

  it('step 1 installs, shows the progress and checks again; a refusal shows its text and retry', async () => {
    bridge.reply('system_check', check({ serviceRunning: false, devicesReady: false }));
    const { container } = await openWizard(0, sampleAccount(), check({ serviceRunning: false, devicesReady: false }));
    expect(button(container, '继续')!.disabled).toBe(true);
    bridge.hold('install_driver');
    fireEvent.click(button(container, '安装音频驱动')!);
    await settle();
    expect(bridge.callsOf('install_driver')).toEqual([{ manualPath: null }]);
    await emit('setup-progress', { stage: 'install', received: 0, total: null });
    expect(q(container, '.install-card p')!.textContent).toContain('pkexec');
    bridge.reply('system_check', check());
    bridge.release('install_driver').resolve(null);
    await settle();
    expect(bridge.callsOf('system_check')).toHaveLength(2);
    expect(q(container, '.wizard-note.success')).not.toBeNull();
    expect(button(container, '继续')!.disabled).toBe(false);
  });

  it.each([
    [
      'a user the service refuses is told who it admits and how to join, not to install',
      check({ devicesReady: false, serviceProblem: 'notAdmitted' }),
      '不允许当前用户使用音频服务只接受 root、服务自己的用户、正在本机屏幕前登录的用户，以及 vexorandel 组的成员。加入该组：在终端运行 sudo usermod -aG vexorandel $USER，然后注销并重新登录。',
      '未就绪',
      false,
    ],
    [
      'the audio held by another user',
      check({ serviceProblem: 'otherUserHoldsAudio' }),
      '正被本机另一位用户使用会议音频属于正在这台电脑屏幕前登录的另一位用户，同一时间只能有一位用户使用。请等对方停止同传或注销后再开始。',
      '正常',
      false,
    ],
    [
      'no USB/IP client in the kernel',
      check({ devicesReady: false, serviceProblem: 'noUsbClient' }),
      '正常',
      '内核缺少 USB/IP 客户端（vhci-hcd）',
      true,
    ],
    [
      'the service not running',
      check({ serviceRunning: false, devicesReady: false, serviceProblem: 'notRunning' }),
      '未运行',
      '未就绪',
      true,
    ],
  ])('step 1 agrees with the main window: %s', async (_name, result, service, devices, install) => {
    const { container } = await openWizard(0, sampleAccount(), result);
    const value = (label: string) =>
      Array.from(container.querySelectorAll('.check-row'))
        .find((r) => r.querySelector('.check-label')!.textContent === label)!
        .querySelector('.check-value')!.textContent;
    expect(value('Vexorandel 音频服务')).toBe(service);
    expect(value('Vexorandel Mic / Speaker')).toBe(devices);
    expect(button(container, '安装音频驱动') !== undefined).toBe(install);
  });

  it('offers the file choice after a failed download and installs the picked file', async () => {
    bridge
      .fail('install_driver', { code: 'offline', detail: 'E: Unable to locate package usbip' })
      .reply('pick_driver_file', '/home/lin/usbip.deb');
    const { container } = await openWizard(0, sampleAccount(), check({ driverInstalled: false }));
    fireEvent.click(button(container, '安装音频驱动')!);
    await settle();
    expect(q(container, '.install-card.danger p')!.textContent).toBe(
      '安装失败：无法从发行版的软件源安装 usbip（E: Unable to locate package usbip）。请检查网络和软件源设置后重试，或选择已下载的 usbip 软件包。',
    );
    fireEvent.click(button(container, '选择本地 usbip 软件包（.deb）')!);
    await settle();
    expect(bridge.callsOf('install_driver')).toEqual([{ manualPath: null }, { manualPath: '/home/lin/usbip.deb' }]);
  });

  it('the wait for the devices can be cancelled and then reads as a stopped wait', async () => {
    const { container } = await openWizard(0, sampleAccount(), check({ devicesReady: false }));
    bridge.hold('install_driver');
    fireEvent.click(button(container, '安装音频驱动')!);
    await settle();
    await emit('setup-progress', { stage: 'install', received: 0, total: null });
    expect(button(container, '取消等待')).toBeUndefined();
    await emit('setup-progress', { stage: 'devices', received: 0, total: null });
    fireEvent.click(button(container, '取消等待')!);
    await settle();
    expect(bridge.callsOf('cancel_install')).toHaveLength(1);
    bridge.release('install_driver').reject({ code: 'cancelled', detail: '' });
    await settle();
    expect(q(container, '.install-card.danger p')!.textContent).toBe(
      '已停止等待音频设备。usbip 和音频服务可能已经装好，可以点击“重新检测”，或重试安装。',
    );
  });

  it('offers a local package after the package step failed and installs it', async () => {
    bridge
      .fail('install_driver', { code: 'installFailed', detail: 'apt-get ended with 100' })
      .reply('pick_driver_file', '/home/lin/usbip_2.0_amd64.deb');
    const { container } = await openWizard(0, sampleAccount(), check({ driverInstalled: false }));
    fireEvent.click(button(container, '安装音频驱动')!);
    await settle();
    fireEvent.click(button(container, '选择本地 usbip 软件包（.deb）')!);
    await settle();
    expect(bridge.callsOf('install_driver')).toEqual([
      { manualPath: null },
      { manualPath: '/home/lin/usbip_2.0_amd64.deb' },
    ]);
  });

  it('a failed network probe names the account server', async () => {
    const { container } = await openWizard(0, sampleAccount(), check({ networkOk: false }));
    const rows = Array.from(container.querySelectorAll('.check-row')).map((r) => r.textContent ?? '');
    expect(rows.find((r) => r.startsWith('账号服务器连接'))).toContain('无法连接账号服务器');
  });

  it('step 1 names the system by its distribution and kernel release', async () => {
    const { container } = await openWizard(
      0,
      sampleAccount(),
      check({ osBuild: 6, osVersion: 'Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64' }),
    );
    expect(q(container, '.check-row .check-value')!.textContent).toBe('Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64');
  });

  it.each([
    [
      { otherKernel: '6.1.0-58-amd64' },
      '已安装的内核 6.1.0-58-amd64 带有它：请重启电脑并选择这个内核，然后在终端运行 sudo /opt/vexorandel/bin/vexorandel-audio setup',
    ],
    [
      { package: 'linux-image-amd64', restart: true },
      'sudo apt-get install linux-image-amd64 安装带有它的内核，重启电脑后',
    ],
    [
      { package: 'linux-modules-extra-6.8.0-45-generic', restart: false },
      'sudo apt-get install linux-modules-extra-6.8.0-45-generic，然后运行 sudo /opt/vexorandel/bin/vexorandel-audio setup',
    ],
    [{}, '请安装并启动带有 vhci-hcd 模块的 Linux 内核'],
  ])('a kernel without vhci-hcd: the system row names the system and the fix %j', async (client, fix) => {
    const { container } = await openWizard(0, sampleAccount(), check(missingClient(client)));
    const row = q(container, '.check-row')!;
    expect(row.querySelector('.check-dot')!.classList.contains('bad')).toBe(true);
    expect(row.textContent).toContain('Debian GNU/Linux 12 (bookworm) · Linux 6.18.44-fc-v2836');
    expect(row.querySelector('.check-detail')!.textContent).toContain('这个内核没有 vhci-hcd 模块');
    expect(row.querySelector('.check-detail')!.textContent).toContain(fix);
    // The rule for leaving step 1 stays: the devices cannot come without the module.
    expect(button(container, '继续')!.disabled).toBe(true);
  });

  it('a passing system row names the system and kernel and adds no fix', async () => {
    const { container } = await openWizard(0, sampleAccount(), check({ osVersion: 'Debian · Linux 6.1.0-18-amd64' }));
    const row = q(container, '.check-row')!;
    expect(row.querySelector('.check-value')!.textContent).toBe('Debian · Linux 6.1.0-18-amd64');
    expect(row.querySelector('.check-detail')).toBeNull();
  });

  it('moves between steps storing each step, without waiting', async () => {
    const { container } = await openWizard(1);
    expect(button(container, '继续')!.disabled).toBe(false);
    fireEvent.click(button(container, '继续')!);
    await settle();
    expect(button(container, '继续')!.disabled).toBe(true);
    fireEvent.click(button(container, '上一步')!);
    await settle();
    expect(onboarding()).toEqual([
      { done: false, step: 2 },
      { done: false, step: 1 },
    ]);
  });

  it('step 3 is ready once only the speaker is seen, and the mic line still waits', async () => {
    const { container } = await openWizard(2);
    await emit('session-status', {
      ...defaultSessionStatus(),
      service: { ...defaultSessionStatus().service, speakerInUse: true },
    });
    await emit('session-status', defaultSessionStatus());
    expect(button(container, '继续')!.disabled).toBe(false);
    expect(Array.from(container.querySelectorAll('.detect-line')).map((e) => e.classList.contains('seen'))).toEqual([
      false,
      true,
    ]);
  });

  it('step 4: a failing test shows its text at once; skip finishes the wizard', async () => {
    bridge.fail('sound_test_mine', '请先登录账号');
    const { container } = await openWizard(3);
    fireEvent.click(button(container, '开始录制 5 秒')!);
    await settle();
    expect(q(container, '.test-error')!.textContent).toBe('测试失败：请先登录账号');
    expect(button(container, '完成设置')!.disabled).toBe(true);
    fireEvent.click(button(container, '跳过')!);
    await settle();
    expect(onboarding()).toEqual([{ done: true, step: 0 }]);
    await emit('settings-changed', sampleSettings({ onboardingDone: true }));
    expect(container.querySelector('[data-screen]')!.getAttribute('data-screen')).toBe('main');
    expect(await takeUncaught()).toEqual([]);
  });

  it('step 4: both tests done enable finishing', async () => {
    bridge
      .reply('sound_test_mine', { original: '你好', translation: 'Hello' })
      .reply('sound_test_theirs', { original: 'Hi', translation: '嗨' });
    const { container } = await openWizard(3);
    fireEvent.click(button(container, '开始录制 5 秒')!);
    fireEvent.click(button(container, '播放英语示例')!);
    await settle();
    expect(Array.from(container.querySelectorAll('.test-result p')).map((p) => p.textContent)).toEqual(['Hello', '嗨']);
    expect(button(container, '完成设置')!.disabled).toBe(false);
  });
});
