import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppRoot, CrashScreen } from '../src/app_root';
import { LevelMeter } from '../src/components/controls';
import { appendFatalLine, installFatalLog } from '../src/fatal_log';
import { catalogCache } from '../src/stores';
import { FakeBridge } from '../src/testing/fake_bridge';
import { sampleAccount, sampleSettings } from '../src/testing/records';

let bridge: FakeBridge;
let systemDark = false;
const systemListeners = new Set<() => void>();

function setSystemDark(dark: boolean) {
  systemDark = dark;
  for (const listener of [...systemListeners]) listener();
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  catalogCache.reset();
  systemDark = false;
  systemListeners.clear();
  Object.defineProperty(window, 'matchMedia', {
    configurable: true,
    writable: true,
    value: (media: string) => ({
      media,
      get matches() {
        return systemDark;
      },
      addEventListener: (_type: string, fn: () => void) => systemListeners.add(fn),
      removeEventListener: (_type: string, fn: () => void) => systemListeners.delete(fn),
    }),
  });
  document.documentElement.removeAttribute('data-theme');
  document.body.className = '';
  window.location.hash = '';
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
});

async function mount(hash: string) {
  window.location.hash = hash;
  const view = render(<AppRoot />);
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return view;
}

const screenOf = (container: Element) =>
  container.querySelector('[data-screen]')?.getAttribute('data-screen') ??
  (container.querySelector('.booting') ? 'loading' : 'none');

const emit = (event: string, payload: unknown) => act(() => bridge.emit(event, payload));

describe('screen choice in a live window', () => {
  it.each([
    ['#/', 'main'],
    ['#/unknown', 'main'],
    ['#/settings', 'settings'],
    ['#/floating', 'floating'],
  ])('%s shows %s', async (hash, screen) => {
    bridge.reply('get_settings', sampleSettings({ onboardingDone: true })).reply('account_info', sampleAccount());
    const { container } = await mount(hash);
    expect(screenOf(container)).toBe(screen);
  });

  it('moves between sign-in, wizard and main window on events alone', async () => {
    bridge
      .reply('get_settings', sampleSettings({ onboardingDone: true }))
      .reply('account_info', sampleAccount({ signedIn: false }));
    const { container } = await mount('#/');
    expect(screenOf(container)).toBe('signin');
    await emit('account-changed', sampleAccount());
    expect(screenOf(container)).toBe('main');
    await emit('settings-changed', sampleSettings({ onboardingDone: false, onboardingStep: 0 }));
    expect(screenOf(container)).toBe('wizard');
    await emit('account-changed', sampleAccount({ signedIn: false, notice: 'expired' }));
    expect(screenOf(container)).toBe('signin');
  });

  it('stays on the loading text while the records are missing; the floating bar draws anyway', async () => {
    bridge.hold('get_settings').hold('account_info');
    const main = await mount('#/');
    expect(screenOf(main.container)).toBe('loading');
    expect(main.container.textContent).toBe('正在加载…');
    cleanup();
    const floating = await mount('#/floating');
    expect(screenOf(floating.container)).toBe('floating');
    expect(document.body.classList.contains('floating-body')).toBe(true);
  });

  it('marks the body transparent only on the floating route', async () => {
    await mount('#/');
    expect(document.body.classList.contains('floating-body')).toBe(false);
  });
});

describe('settings window', () => {
  it('closes its own window when the account is signed out, and only then', async () => {
    bridge.reply('get_settings', sampleSettings()).reply('account_info', sampleAccount());
    await mount('#/settings');
    expect(bridge.callsOf('window:close')).toHaveLength(0);
    await emit('account-changed', sampleAccount({ signedIn: false }));
    expect(bridge.callsOf('window:close')).toHaveLength(1);
  });

  it('closes at once when it opens signed out', async () => {
    bridge.reply('account_info', sampleAccount({ signedIn: false }));
    await mount('#/settings');
    expect(bridge.callsOf('window:close')).toHaveLength(1);
  });

  it('a main window does not close on sign-out', async () => {
    bridge.reply('get_settings', sampleSettings()).reply('account_info', sampleAccount({ signedIn: false }));
    await mount('#/');
    expect(bridge.callsOf('window:close')).toHaveLength(0);
  });
});

describe('theme', () => {
  const theme = () => document.documentElement.getAttribute('data-theme');

  it('follows the system before the settings are known and with "system"', async () => {
    bridge.hold('get_settings');
    systemDark = true;
    await mount('#/');
    expect(theme()).toBe('dark');
    bridge.release('get_settings').resolve(sampleSettings({ theme: 'system' }));
    await act(async () => {});
    await act(() => setSystemDark(false));
    expect(theme()).toBe('light');
    await act(() => setSystemDark(true));
    expect(theme()).toBe('dark');
  });

  it.each([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ])('the user choice %s holds whatever the system says', async (choice, dark, applied) => {
    bridge.reply('get_settings', sampleSettings({ theme: choice }));
    await mount('#/');
    await act(() => setSystemDark(dark));
    expect(theme()).toBe(applied);
    await act(() => setSystemDark(!dark));
    expect(theme()).toBe(applied);
  });

  it('the toggle saves the opposite of what is shown and applies it at once', async () => {
    bridge
      .reply('get_settings', sampleSettings({ theme: 'system', onboardingDone: true }))
      .reply('account_info', sampleAccount());
    systemDark = true;
    const { getByLabelText } = await mount('#/');
    expect(theme()).toBe('dark');
    await act(() => {
      fireEvent.click(getByLabelText('切换浅色主题'));
    });
    expect(theme()).toBe('light');
    expect(bridge.callsOf('save_settings')).toEqual([
      { settings: sampleSettings({ theme: 'light', onboardingDone: true }) },
    ]);
    await act(() => {
      fireEvent.click(getByLabelText('切换深色主题'));
    });
    expect(theme()).toBe('dark');
  });
});

describe('LevelMeter', () => {
  it.each([
    [0, 0, 0],
    [0.001, 0, 0],
    [0.1, 8, 0],
    [1, 9, 3],
    [Number.NaN, 0, 0],
  ])('level %d lights %d plain and %d hot bars', (level, on, hot) => {
    const { container } = render(<LevelMeter level={level} />);
    expect(container.querySelectorAll('.bar')).toHaveLength(12);
    expect(container.querySelectorAll('.bar.on')).toHaveLength(on);
    expect(container.querySelectorAll('.bar.hot')).toHaveLength(hot);
    expect(container.querySelector('.level-meter')?.getAttribute('aria-label')).toBe('输入音量');
  });
});

describe('failure displays', () => {
  it('replaces the page with the crash box when drawing throws', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function Broken(): never {
      throw new Error('<img src=x onerror=alert(1)>');
    }
    const { container, getByText } = render(
      <CrashScreen>
        <Broken />
      </CrashScreen>,
    );
    expect(getByText('界面出错了')).toBeTruthy();
    expect(getByText('重新加载').className).toBe('secondary-button');
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('pre')?.textContent).toContain('<img src=x onerror=alert(1)>');
  });

  it('writes failure lines as text into one pre#fatal at the end of the body', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    appendFatalLine('rejected: <b>服务器出错</b>');
    appendFatalLine('error: second');
    const pre = document.getElementById('fatal')!;
    expect(document.querySelectorAll('#fatal')).toHaveLength(1);
    expect(pre.querySelector('b')).toBeNull();
    expect(pre.textContent).toBe('rejected: <b>服务器出错</b>\nerror: second\n');
    pre.remove();
  });

  it("draws no failure line in a user's build: the rejection goes to the console only", () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const target = new EventTarget() as unknown as Window;
    Object.defineProperty(target, 'document', { value: document });
    installFatalLog(target, false);
    const rejection = new Event('unhandledrejection') as Event & { reason: unknown };
    rejection.reason = 'connecting to the sound server: Connection refused';
    target.dispatchEvent(rejection);
    expect(document.getElementById('fatal')).toBeNull();
    expect(logged).toHaveBeenCalledWith('rejected: connecting to the sound server: Connection refused');
  });

  it('turns unhandled rejections into "rejected: " lines with the error text', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const target = new EventTarget() as unknown as Window;
    Object.defineProperty(target, 'document', { value: document });
    installFatalLog(target);
    const rejection = new Event('unhandledrejection') as Event & { reason: unknown };
    rejection.reason = { code: 'hash', detail: '校验失败' };
    target.dispatchEvent(rejection);
    const failure = new Event('error') as Event & { error: unknown; message: string };
    failure.error = new Error('bad draw');
    target.dispatchEvent(failure);
    expect(document.getElementById('fatal')?.textContent).toBe(
      'rejected: {"code":"hash","detail":"校验失败"}\nerror: bad draw\n',
    );
    document.getElementById('fatal')?.remove();
  });
});
