import { fireEvent } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { sampleAccount, sampleSettings } from '../src/testing/records';
import { bridge, emit, mountPage, screenOf, settle, takeUncaught, useFakeBridge } from './screen_harness';

useFakeBridge();

async function openSignIn(allowRegister: boolean | 'fails', account = sampleAccount({ signedIn: false })) {
  bridge.reply('get_settings', sampleSettings({ onboardingDone: true })).reply('account_info', account);
  if (allowRegister === 'fails') bridge.fail('server_config', 'offline');
  else bridge.reply('server_config', { allowRegister, reachable: true, server: 'account.vexorandel.app' });
  return mountPage('#/');
}

const q = <T extends Element = HTMLElement>(c: Element, selector: string) => c.querySelector(selector) as T | null;
const inputs = (c: Element) => Array.from(c.querySelectorAll('input'));
const type = (input: HTMLInputElement, value: string) => fireEvent.input(input, { target: { value } });
const submitButton = (c: Element) => q<HTMLButtonElement>(c, 'button[type="submit"]')!;

describe('login form', () => {
  it.each([
    ['', 'pw', false],
    ['   ', 'pw', false],
    ['lin', '', false],
    [' lin ', 'pw', true],
  ])('user name %j and password %j: submit enabled %s', async (user, password, enabled) => {
    const { container } = await openSignIn(false);
    const [name, pw] = inputs(container);
    type(name, user);
    type(pw, password);
    expect(submitButton(container).disabled).toBe(!enabled);
  });

  it('shows what the tray or the floating bar could not do before a sign-in', async () => {
    const { container } = await openSignIn(false);
    await emit('app-error', '请先登录账号，再打开设置');
    expect(q(container, '.inline-alert')?.textContent).toContain('请先登录账号，再打开设置');
    expect(await takeUncaught()).toEqual([]);
  });

  it('sends the user name as typed with the remember box, and shows a rejection keeping the fields', async () => {
    bridge.fail('login', '用户名或密码错误');
    const { container } = await openSignIn(false);
    const [name, pw] = inputs(container);
    type(name, ' lin ');
    type(pw, 'secret');
    expect(q(container, '.auth-checkbox')!.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(q(container, '.remember-row')!);
    fireEvent.submit(q(container, 'form')!);
    await settle();
    expect(bridge.callsOf('login')).toEqual([{ username: ' lin ', password: 'secret', remember: false }]);
    expect(q(container, '.inline-alert')!.textContent).toBe('用户名或密码错误');
    expect(name.value).toBe(' lin ');
    expect(submitButton(container).disabled).toBe(false);
  });

  async function submitLogin(container: Element) {
    const [name, pw] = inputs(container);
    type(name, 'lin');
    type(pw, 'secret');
    fireEvent.submit(q(container, 'form')!);
    await settle();
  }

  it('stays busy while the login runs; the account event replaces the screen', async () => {
    bridge.hold('login');
    const { container } = await openSignIn(false);
    await submitLogin(container);
    expect(submitButton(container).textContent).toBe('登录中…');
    expect(submitButton(container).disabled).toBe(true);
    await emit('account-changed', sampleAccount());
    expect(screenOf(container)).toBe('main');
  });

  it('leaves the screen on the account the login answers, without waiting for an event', async () => {
    bridge.reply('login', sampleAccount({ updatedAt: 0 }));
    const { container } = await openSignIn(false);
    await submitLogin(container);
    expect(screenOf(container)).toBe('main');
  });

  it('keeps an account event that arrives while the login is pending over its answer', async () => {
    bridge.hold('login');
    const { container } = await openSignIn(false);
    await submitLogin(container);
    await emit('account-changed', sampleAccount({ signedIn: false, notice: 'disabled' }));
    bridge.release('login').resolve(sampleAccount());
    await settle();
    expect(screenOf(container)).toBe('signin');
  });

  it.each([
    ['expired', '登录已失效，请重新登录'],
    ['disabled', '该账号已被停用，请联系管理员'],
    [
      'forgetFailed',
      '已退出登录，但未能从钥匙环删除记住的登录（钥匙环未解锁）。下次启动时不会用它自动登录，并会再次尝试删除。',
    ],
    [null, null],
  ])('opens after a sign-out with notice %s showing %s', async (notice, text) => {
    const { container } = await openSignIn(false, sampleAccount({ signedIn: false, notice }));
    expect(q(container, '.inline-alert')?.textContent ?? null).toBe(text);
  });

  it('shows an outside error text as text, never as markup', async () => {
    bridge.fail('login', '<img src=x onerror=alert(1)>服务器出错');
    const { container } = await openSignIn(false);
    const [name, pw] = inputs(container);
    type(name, 'lin');
    type(pw, 'pw');
    fireEvent.submit(q(container, 'form')!);
    await settle();
    expect(q(container, '.inline-alert img')).toBeNull();
    expect(q(container, '.inline-alert')!.textContent).toBe('<img src=x onerror=alert(1)>服务器出错');
  });

  it('flips the password between hidden and shown', async () => {
    const { container } = await openSignIn(false);
    const pw = inputs(container)[1];
    expect(pw.type).toBe('password');
    fireEvent.click(q(container, '.auth-field-action')!);
    expect(pw.type).toBe('text');
  });
});

describe('an account server that cannot be reached', () => {
  async function openUnreachable() {
    bridge.reply('get_settings', sampleSettings({ onboardingDone: true }));
    bridge.reply('account_info', sampleAccount({ signedIn: false }));
    bridge.reply('server_config', { allowRegister: false, reachable: false, server: 'account.vexorandel.app' });
    return mountPage('#/');
  }

  it('says so, names the server and keeps the register link with the reason', async () => {
    const { container } = await openUnreachable();
    expect(q(container, '.inline-alert.warning')!.textContent).toContain(
      '无法连接账号服务器 account.vexorandel.app。请检查网络或代理，连接恢复前无法登录或注册。',
    );
    const link = q<HTMLButtonElement>(container, '.auth-switch')!;
    expect(link.textContent).toBe('没有账号？注册');
    expect(link.disabled).toBe(true);
    expect(container.textContent).toContain('注册也需要连接账号服务器 account.vexorandel.app');
  });

  it('asks again on retry and drops the notice once the server answers', async () => {
    const { container } = await openUnreachable();
    bridge.reply('server_config', { allowRegister: true, reachable: true, server: 'account.vexorandel.app' });
    fireEvent.click(Array.from(container.querySelectorAll('button')).find((b) => b.textContent === '重新连接')!);
    await settle();
    expect(q(container, '.inline-alert.warning')).toBeNull();
    expect(q<HTMLButtonElement>(container, '.auth-switch')!.disabled).toBe(false);
  });

  it.each([
    [
      { code: 'unreachable', server: '127.0.0.1:8443', message: '无法连接服务器，请检查网络' },
      '登录失败：无法连接账号服务器 127.0.0.1:8443，请检查网络或代理后重试（不是密码错误）',
    ],
    ['用户名或密码错误', '用户名或密码错误'],
  ])('a failed login %j reads %s', async (reason, text) => {
    bridge.fail('login', reason);
    const { container } = await openSignIn(false);
    const [name, pw] = inputs(container);
    type(name, 'lin');
    type(pw, 'secret');
    fireEvent.submit(q(container, 'form')!);
    await settle();
    expect(q(container, '.inline-alert.danger')!.textContent).toBe(text);
  });
});

describe('registration', () => {
  it.each([[false], ['fails' as const]])('offers no registration when the server says %s', async (allow) => {
    const { container } = await openSignIn(allow);
    expect(q(container, '.auth-switch')).toBeNull();
    expect(await takeUncaught()).toEqual(allow === 'fails' ? ['offline'] : []);
  });

  async function openRegister() {
    const view = await openSignIn(true);
    fireEvent.click(q(view.container, '.auth-switch')!);
    return view;
  }

  it.each([
    ['Secret1', 'secret1'],
    ['secret', 'secret '],
  ])('password %j and confirmation %j differ: mismatch, nothing sent', async (pw, confirmation) => {
    const { container } = await openRegister();
    const [name, p1, p2] = inputs(container);
    type(name, 'lin');
    type(p1, pw);
    type(p2, confirmation);
    fireEvent.submit(q(container, 'form')!);
    await settle();
    expect(q(container, '.inline-alert')!.textContent).toBe('两次输入的密码不一致');
    expect(bridge.callsOf('register')).toEqual([]);
  });

  it('holds the sign-in screen after success until continue, although the account is signed in', async () => {
    bridge.reply('register', sampleAccount());
    const { container } = await openRegister();
    const [name, p1, p2] = inputs(container);
    type(name, 'new_user');
    type(p1, 'password1');
    type(p2, 'password1');
    fireEvent.submit(q(container, 'form')!);
    await settle();
    expect(bridge.callsOf('register')).toEqual([{ username: 'new_user', password: 'password1', remember: true }]);
    await emit('account-changed', sampleAccount());
    expect(screenOf(container)).toBe('signin');
    expect(q(container, '.registration-success h2')!.textContent).toBe('注册成功');
    expect(q(container, '.auth-back')).toBeNull();
    fireEvent.click(q(container, '.registration-success button')!);
    await settle();
    expect(screenOf(container)).toBe('main');
  });

  it.each([
    [
      'an account the operator started with 120 minutes',
      sampleAccount({ balanceSeconds: 7200 }),
      '账号余额为 120 分钟。',
      false,
    ],
    ['an empty account', sampleAccount({ balanceSeconds: 0 }), '账号余额为 0 分钟，请联系管理员充值。', false],
    [
      'a login the keyring did not keep',
      sampleAccount({ balanceSeconds: 0, remembered: false }),
      '账号余额为 0 分钟，请联系管理员充值。',
      true,
    ],
  ])('the success card tells the real balance: %s', async (_name, account, text, notKept) => {
    bridge.reply('register', account);
    const { container } = await openRegister();
    const [name, p1, p2] = inputs(container);
    type(name, 'new_user');
    type(p1, 'password1');
    type(p2, 'password1');
    fireEvent.submit(q(container, 'form')!);
    await settle();
    expect(q(container, '.registration-success p')!.textContent).toBe(text);
    expect(q(container, '.registration-success .inline-note')?.textContent ?? null).toBe(
      notKept ? '无法在系统钥匙环中保存登录状态，下次启动时需要重新登录。' : null,
    );
  });

  it('releases the hold when the user goes back to the login while the registration runs', async () => {
    bridge.hold('register');
    const { container } = await openRegister();
    const [name, p1, p2] = inputs(container);
    type(name, 'new_user');
    type(p1, 'password1');
    type(p2, 'password1');
    fireEvent.submit(q(container, 'form')!);
    await settle();
    fireEvent.click(q(container, '.auth-back')!);
    await settle();
    bridge.release('register').resolve(sampleAccount({ signedIn: false }));
    await settle();
    await emit('account-changed', sampleAccount());
    expect(screenOf(container)).toBe('main');
  });

  it('releases the hold and shows the refusal when registration is rejected', async () => {
    bridge.fail('register', '该用户名已被注册');
    const { container } = await openRegister();
    const [name, p1, p2] = inputs(container);
    type(name, 'lin');
    type(p1, 'password1');
    type(p2, 'password1');
    fireEvent.submit(q(container, 'form')!);
    await settle();
    expect(q(container, '.inline-alert')!.textContent).toBe('该用户名已被注册');
    await emit('account-changed', sampleAccount());
    expect(screenOf(container)).toBe('main');
  });

  it('has independent eye buttons on the two password fields', async () => {
    const { container } = await openRegister();
    const [, p1, p2] = inputs(container);
    fireEvent.click(container.querySelectorAll('.auth-field-action')[1]);
    expect([p1.type, p2.type]).toEqual(['password', 'text']);
  });
});

it('the theme button saves the opposite of the applied theme', async () => {
  const { container } = await openSignIn(false);
  fireEvent.click(q(container, 'button[aria-label="切换深色主题"]')!);
  expect(bridge.callsOf('save_settings').map((a) => (a.settings as { theme: string }).theme)).toEqual(['dark']);
});
