// The sign-in screen: login, and registration when the account server allows it. It keeps no
// account state: the screen gives way when "account-changed" reports a signed-in account.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { BrandMark, Spinner, ThemeToggle } from '../components/controls';
import { Icon } from '../components/icon';
import { useEventSubscription } from '../event_subscription';
import { floorMinutes, rejectionText, userErrorText } from '../format';
import { NativeCommands } from '../native';
import { useAccount, useAccountStore, useLoginNotice } from '../stores';
import { lookupText } from '../texts';
import type { ServerConfigReply, UnreachableRejection } from '../types';

export function InlineAlert({
  text,
  tone = 'danger',
  children,
}: {
  text: string;
  tone?: 'danger' | 'warning';
  children?: ComponentChildren;
}) {
  return (
    <div class={`inline-alert ${tone}`} role="alert">
      <Icon name="warning" size={17} />
      <span>{text}</span>
      {children}
    </div>
  );
}

function isUnreachable(reason: unknown): reason is UnreachableRejection {
  return typeof reason === 'object' && reason !== null && (reason as { code?: unknown }).code === 'unreachable';
}

/** A failed sign-in: an unreachable server is told apart from a refusal such as a wrong password. */
export function signInErrorText(reason: unknown): string {
  if (isUnreachable(reason)) return lookupText('auth.loginUnreachable', { server: reason.server });
  return rejectionText(reason);
}

interface AuthFieldProps {
  label: string;
  hint?: string;
  action?: ComponentChildren;
  children: ComponentChildren;
}

function AuthField({ label, hint, action, children }: AuthFieldProps) {
  return (
    <label class="auth-field">
      <span>{label}</span>
      <span class="auth-input">
        {children}
        {action}
      </span>
      {hint && <small class="auth-hint">{hint}</small>}
    </label>
  );
}

interface TextFieldProps {
  label: string;
  hint?: string;
  placeholder: string;
  value: string;
  autoComplete: string;
  onChange: (value: string) => void;
}

function UserNameField({ label, hint, placeholder, value, autoComplete, onChange }: TextFieldProps) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <AuthField label={label} hint={hint}>
      <input
        ref={input}
        type="text"
        name="username"
        placeholder={placeholder}
        autoComplete={autoComplete}
        spellcheck={false}
        value={value}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
    </AuthField>
  );
}

function PasswordField({ label, hint, placeholder, value, autoComplete, onChange }: TextFieldProps) {
  const [shown, setShown] = useState(false);
  const action = (
    <button
      type="button"
      class="auth-field-action"
      aria-label={lookupText('auth.showPassword')}
      title={lookupText('auth.showPassword')}
      onClick={() => setShown((s) => !s)}
    >
      <Icon name={shown ? 'eyeOff' : 'eye'} size={18} />
    </button>
  );
  return (
    <AuthField label={label} hint={hint} action={action}>
      <input
        type={shown ? 'text' : 'password'}
        placeholder={placeholder}
        autoComplete={autoComplete}
        value={value}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
    </AuthField>
  );
}

function RememberCheckbox({ checked, onChange }: { checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <div class="remember-row" onClick={() => onChange(!checked)}>
      <button
        type="button"
        role="checkbox"
        aria-checked={checked}
        class={checked ? 'auth-checkbox checked' : 'auth-checkbox'}
      >
        {checked && <Icon name="check" size={14} />}
      </button>
      <span>{lookupText('auth.remember')}</span>
    </div>
  );
}

function SubmitButton({
  enabled,
  busy,
  busyText,
  text,
}: {
  enabled: boolean;
  busy: boolean;
  busyText: string;
  text: string;
}) {
  return (
    <button type="submit" class="primary-button auth-submit" disabled={!enabled}>
      {busy && <Spinner />}
      {busy ? busyText : text}
    </button>
  );
}

function SwitchLink({
  lead,
  action,
  onClick,
  disabled = false,
}: {
  lead: string;
  action: string;
  onClick?: () => void;
  disabled?: boolean;
}) {
  return (
    <button type="button" class="auth-switch" onClick={onClick} disabled={disabled}>
      {lead}
      <strong>{action}</strong>
    </button>
  );
}

interface LoginFormProps {
  notice: 'expired' | 'disabled' | 'forgetFailed' | null;
  allowRegister: boolean;
  /** The account server's name while it cannot be reached; null once it answered (or before). */
  unreachable: string | null;
  onRegister: () => void;
  onRetry: () => void;
}

function LoginForm({ notice, allowRegister, unreachable, onRegister, onRetry }: LoginFormProps) {
  const accountStore = useAccountStore();
  const loginNotice = useLoginNotice();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  // Only the notice present when the form first draws becomes its error.
  const [error, setError] = useState<string | null>(() => (notice ? lookupText(`auth.${notice}`) : null));
  // What the tray or the floating bar could not do before a sign-in (a start, the settings).
  useEventSubscription('appError', (text) => setError(userErrorText(text)));

  const ready = !busy && username.trim() !== '' && password !== '';
  const submit = (e: Event) => {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    setError(null);
    // On success the signed-in account it answers (or a newer "account-changed") replaces the
    // screen; the form stays busy until then.
    // A login the keyring could not keep, or an earlier one it could not let go, is told to the
    // screen that follows this one.
    const reply = NativeCommands.login(username, password, remember).then((snapshot) => {
      if (remember && snapshot?.signedIn && !snapshot.remembered) loginNotice.set(lookupText('auth.rememberFailed'));
      if (!remember && snapshot?.signedIn && snapshot.notice === 'forgetFailed') {
        loginNotice.set(lookupText('auth.earlierLoginKept'));
      }
      return snapshot;
    });
    accountStore.applyReplyOf(reply).catch((reason: unknown) => {
      setError(signInErrorText(reason));
      setBusy(false);
    });
  };

  return (
    <form class="auth-card" onSubmit={submit}>
      <div class="auth-brand">
        <BrandMark large showName={false} />
        <h1>{lookupText('app.name')}</h1>
        <p>{lookupText('auth.tagline')}</p>
      </div>
      {unreachable !== null && (
        <InlineAlert text={lookupText('auth.serverUnreachable', { server: unreachable })} tone="warning">
          <button type="button" class="text-button" onClick={onRetry}>
            {lookupText('auth.serverRetry')}
          </button>
        </InlineAlert>
      )}
      {error && <InlineAlert text={error} />}
      <div class="auth-form">
        <UserNameField
          label={lookupText('auth.username')}
          placeholder={lookupText('auth.usernamePlaceholder')}
          autoComplete="username"
          value={username}
          onChange={setUsername}
        />
        <PasswordField
          label={lookupText('auth.password')}
          placeholder={lookupText('auth.passwordPlaceholder')}
          autoComplete="current-password"
          value={password}
          onChange={setPassword}
        />
        <RememberCheckbox checked={remember} onChange={setRemember} />
        <SubmitButton
          enabled={ready}
          busy={busy}
          busyText={lookupText('auth.loggingIn')}
          text={lookupText('auth.login')}
        />
      </div>
      <p class="auth-forgot">{lookupText('auth.forgot')}</p>
      {allowRegister && (
        <SwitchLink lead={lookupText('auth.noAccount')} action={lookupText('auth.register')} onClick={onRegister} />
      )}
      {/* Unreachable, the server could not say whether it takes registrations: the link stays, with why it cannot work now. */}
      {!allowRegister && unreachable !== null && (
        <>
          <SwitchLink lead={lookupText('auth.noAccount')} action={lookupText('auth.register')} disabled />
          <p class="auth-forgot">{lookupText('auth.registerUnreachable', { server: unreachable })}</p>
        </>
      )}
    </form>
  );
}

interface RegisterFormProps {
  onLogin: () => void;
  hold: (hold: boolean) => void;
}

function RegisterForm({ onLogin, hold }: RegisterFormProps) {
  const accountStore = useAccountStore();
  // The new account as the server keeps it (an operator may start it with minutes).
  const account = useAccount();
  const balance = account?.signedIn ? account.balanceSeconds : 0;
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  // The hold belongs to this form: a registration still running when the user goes back to the
  // login must not keep the sign-in screen up once some account signs in.
  useEffect(() => () => hold(false), []);

  const ready = !busy && username.trim() !== '' && password !== '' && confirmation !== '';
  const submit = (e: Event) => {
    e.preventDefault();
    if (!ready) return;
    if (password !== confirmation) {
      setError(lookupText('auth.mismatch'));
      return;
    }
    setBusy(true);
    setError(null);
    hold(true);
    accountStore
      .applyReplyOf(NativeCommands.register(username, password))
      .then(
        () => setDone(true),
        (reason: unknown) => {
          hold(false);
          setError(signInErrorText(reason));
        },
      )
      .finally(() => setBusy(false));
  };

  return (
    <form class="auth-card register-card" onSubmit={submit}>
      {!done && (
        <button type="button" class="auth-back" onClick={onLogin}>
          <Icon name="back" size={16} /> {lookupText('auth.back')}
        </button>
      )}
      <div class="auth-brand compact">
        <BrandMark showName={false} />
        <h1>{lookupText('auth.registerTitle')}</h1>
        <p>{lookupText('auth.registerTagline')}</p>
      </div>
      {done ? (
        <div class="registration-success">
          <span class="success-badge">
            <Icon name="check" size={24} />
          </span>
          <h2>{lookupText('auth.registered')}</h2>
          <p>
            {balance > 0
              ? lookupText('auth.registeredBalance', { n: floorMinutes(balance) })
              : lookupText('auth.registeredText')}
          </p>
          {account?.signedIn && !account.remembered && <p class="inline-note">{lookupText('auth.rememberFailed')}</p>}
          <button type="button" class="primary-button" onClick={() => hold(false)}>
            {lookupText('auth.continue')}
          </button>
        </div>
      ) : (
        <>
          {error && <InlineAlert text={error} />}
          <div class="auth-form">
            <UserNameField
              label={lookupText('auth.username')}
              hint={lookupText('auth.usernameHint')}
              placeholder={lookupText('auth.newUsernamePlaceholder')}
              autoComplete="username"
              value={username}
              onChange={setUsername}
            />
            <PasswordField
              label={lookupText('auth.password')}
              hint={lookupText('auth.passwordHint')}
              placeholder={lookupText('auth.newPasswordPlaceholder')}
              autoComplete="new-password"
              value={password}
              onChange={setPassword}
            />
            <PasswordField
              label={lookupText('auth.confirm')}
              placeholder={lookupText('auth.confirmPlaceholder')}
              autoComplete="new-password"
              value={confirmation}
              onChange={setConfirmation}
            />
            <SubmitButton
              enabled={ready}
              busy={busy}
              busyText={lookupText('auth.registering')}
              text={lookupText('auth.registerSubmit')}
            />
          </div>
          <SwitchLink lead={lookupText('auth.haveAccount')} action={lookupText('auth.login')} onClick={onLogin} />
        </>
      )}
    </form>
  );
}

export function SignInScreen({ onRegistrationHold }: { onRegistrationHold: (hold: boolean) => void }) {
  const account = useAccount();
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const [allowRegister, setAllowRegister] = useState(false);
  const [unreachable, setUnreachable] = useState<string | null>(null);

  const askServer = () => {
    // A rejection stays uncaught (failure line); the screen then offers login only.
    void NativeCommands.serverConfig().then((reply: ServerConfigReply | null) => {
      setAllowRegister(reply?.allowRegister === true);
      setUnreachable(reply && reply.reachable === false ? reply.server || '' : null);
    });
  };
  useEffect(askServer, []);

  const notice =
    account?.notice === 'expired' || account?.notice === 'disabled' || account?.notice === 'forgetFailed'
      ? account.notice
      : null;
  return (
    <div class="window auth-window" data-screen="signin">
      <header class="main-header">
        <BrandMark />
        <div class="header-actions">
          <ThemeToggle />
        </div>
      </header>
      <main class="auth-stage">
        {mode === 'login' || !allowRegister ? (
          <LoginForm
            notice={notice}
            allowRegister={allowRegister}
            unreachable={unreachable}
            onRegister={() => setMode('register')}
            onRetry={askServer}
          />
        ) : (
          <RegisterForm onLogin={() => setMode('login')} hold={onRegistrationHold} />
        )}
      </main>
    </div>
  );
}
