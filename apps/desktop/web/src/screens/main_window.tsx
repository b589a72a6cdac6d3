// The main window: the console of an interpretation run, with the account chip, the banners,
// the run panel, a card per direction and the live transcript.

import { useEffect, useRef, useState } from 'preact/hooks';
import {
  BrandMark,
  IconButton,
  LevelMeter,
  StatusPill,
  ThemeToggle,
  ToggleSwitch,
  useSettledSlider,
  type PillState,
} from '../components/controls';
import { Icon, type IconName } from '../components/icon';
import { useEventSubscription } from '../event_subscription';
import {
  avatarLetter,
  balanceKnown,
  errorKindTitle,
  floorMinutes,
  formatClock,
  isOutOfBalance,
  rejectionText,
  shownBalanceSeconds,
  usedMinutes,
  userErrorText,
  type LanguagePair,
} from '../format';
import { NativeCommands } from '../native';
import { usePulse } from '../pulse';
import {
  useAccount,
  useLanguagePair,
  useLoginNotice,
  useSettings,
  useSettingsStore,
  useShownStatus,
  useInputLevel,
} from '../stores';
import { causeKey, serviceProblem, wizardMends, type ServiceProblem } from '../service_problem';
import { lookupText, type TextKey } from '../texts';
import { transcriptContent, transcriptFileName, useTranscript } from '../transcript';
import type {
  AccountSnapshot,
  DeviceInfo,
  DirectionStatus,
  PipelineEvent,
  RealDevices,
  SessionStatus,
  Settings,
  Side,
} from '../types';
import { useStore } from '../store';
import { TranscriptPanel } from './transcript_panel';

export interface ErrorBanner {
  kind: string;
  title: string;
  text: string;
  /** Set on a refused start: while the billing banner already tells why, it is not said twice. */
  fromStart?: boolean;
  /** The direction whose failure it tells: its reconnection clears it. */
  side?: string;
}

/**
 * How a device id reads on a card: the virtual devices by name, a listed device by its display
 * name (a sound-server id such as "alsa_input.usb-…" means nothing to the user), "Mic (USB Audio)"
 * as "USB Audio".
 */
export function deviceDisplayName(id: string, fallback: string, devices: readonly DeviceInfo[] = []): string {
  if (id === 'vexorandel:mic') return lookupText('device.vexorandelMic');
  if (id === 'vexorandel:speaker') return lookupText('device.vexorandelSpeaker');
  if (id === '') return fallback;
  const listed = devices.find((d) => d.id === id)?.name;
  if (listed) return listed;
  const inner = /\(([^)]*)\)\s*$/.exec(id);
  return inner ? inner[1] : id;
}

/** The name shown for an empty device setting: the chosen, else the default, else the first device. */
export function fallbackDeviceName(devices: readonly DeviceInfo[], id: string): string {
  return (devices.find((d) => d.id === id) ?? devices.find((d) => d.isDefault) ?? devices[0])?.name ?? '';
}

export function deviceProblemText(d: DirectionStatus): string {
  const names: [TextKey, TextKey] =
    d.side === 'mine'
      ? ['wizard.s2.mic', 'device.vexorandelMic']
      : ['device.vexorandelSpeaker', 'wizard.s2.headphones'];
  const missing = d.inputOk ? names[1] : names[0];
  return `${lookupText(missing)} · ${lookupText('state.connecting')}`;
}

export function pillState(status: SessionStatus, error: ErrorBanner | null): PillState {
  if (!status.running) return 'idle';
  if (status.directions.length > 0 && status.directions.every((d) => d.connected)) return 'connected';
  return error?.kind === 'auth' || error?.kind === 'network' ? 'offline' : 'connecting';
}

/** The state mark of a direction card: its colour class and its text key. */
export function directionMark(running: boolean, enabled: boolean, d: DirectionStatus | undefined): [string, TextKey] {
  if (!running || !enabled) return ['off', enabled ? 'state.notStarted' : 'state.off'];
  if (!d || !d.connected) return ['connecting', 'state.connecting'];
  if (d.paused) return ['idle', 'state.paused'];
  if (d.side === 'mine' && d.bypass) return ['listening', 'state.bypass'];
  if (d.side === 'mine' && d.muted) return ['off', 'state.muted'];
  return [d.state, `state.${d.state}`];
}

export interface HeroInputs {
  running: boolean;
  anyPaused: boolean;
  /** The mine direction runs: what the meeting hears comes through the audio service. */
  mineRunning: boolean;
  blocked: boolean;
  soundServerDown: boolean;
  serviceDown: boolean;
  /** What keeps the service from the meeting; unset: it is not running. */
  serviceProblem?: ServiceProblem;
  offline: boolean;
}

/** Headline and hint of the run panel: the hint names the first problem that would spoil a run. */
export function heroLines(h: HeroInputs): [TextKey, TextKey] {
  if (h.running) {
    if (h.anyPaused) return ['main.hero.paused', 'main.hero.pausedHint'];
    if (h.serviceDown && h.mineRunning)
      return ['main.hero.running', causeKey('main.hero.runningNoMeetingHint', h.serviceProblem)];
    return ['main.hero.running', 'main.hero.runningHint'];
  }
  if (h.soundServerDown) return ['main.hero.ready', 'main.hero.noSoundServerHint'];
  if (h.serviceDown) return ['main.hero.ready', causeKey('main.hero.serviceDownHint', h.serviceProblem)];
  if (h.offline) return ['main.hero.ready', 'main.hero.offlineHint'];
  if (h.blocked) return ['main.hero.ready', 'main.hero.blockedHint'];
  return ['main.hero.ready', 'main.hero.readyHint'];
}

type BalanceRow = { tone: 'danger' | 'warning'; text: TextKey; retry: boolean };

export function balanceBannerRow(account: AccountSnapshot | undefined, status: SessionStatus): BalanceRow | null {
  if (!account) return null;
  if (account.ended === 'outOfBalance') return { tone: 'danger', text: 'balance.ended', retry: false };
  if (account.ended === 'disabled') return { tone: 'danger', text: 'balance.disabled', retry: false };
  if (account.ended === 'unreachable' || account.offline)
    return { tone: 'warning', text: 'balance.billing', retry: true };
  if (isOutOfBalance(account, status)) return { tone: 'danger', text: 'balance.zero', retry: false };
  const shown = shownBalanceSeconds(account, status);
  if (account.updatedAt > 0 && shown > 0 && shown < 600) return { tone: 'warning', text: 'balance.low', retry: false };
  return null;
}

const DEVICES_RETRY_MS = 5000;

const BANNER_ICONS: Record<string, IconName> = { auth: 'key', device: 'repair', service: 'repair' };

interface EdgeBannerProps {
  kind: string;
  title?: string;
  text: string;
  action?: { label: string; run: () => void };
  onClose?: () => void;
}

function EdgeBanner({ kind, title, text, action, onClose }: EdgeBannerProps) {
  return (
    <div class={`edge-banner ${kind}`} role="status">
      <Icon name={BANNER_ICONS[kind] ?? 'info'} size={18} />
      <div class="edge-banner-body">
        {title && <strong>{title}</strong>}
        <p>{text}</p>
      </div>
      {action && (
        <button type="button" class="secondary-button" onClick={action.run}>
          {action.label}
        </button>
      )}
      {onClose && <IconButton icon="close" label={lookupText('banner.close')} onClick={onClose} />}
    </div>
  );
}

function BalanceBanner({ account, status }: { account: AccountSnapshot | undefined; status: SessionStatus }) {
  const [retrying, setRetrying] = useState(false);
  const row = balanceBannerRow(account, status);
  if (!row) return null;
  const retry = () => {
    setRetrying(true);
    // A failed refresh marks the account offline again; this banner is then what says so.
    void NativeCommands.refreshAccount()
      .catch(() => undefined)
      .finally(() => setRetrying(false));
  };
  return (
    <div class={`balance-banner ${row.tone}`} role="status">
      <Icon name="warning" size={17} />
      <span>{lookupText(row.text)}</span>
      {row.retry && (
        <button type="button" class="secondary-button" disabled={retrying} onClick={retry}>
          {lookupText('balance.retry')}
        </button>
      )}
    </div>
  );
}

type Report = (request: Promise<unknown>) => void;

function AccountChip({
  account,
  status,
  report,
}: {
  account: AccountSnapshot | undefined;
  status: SessionStatus;
  report: Report;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const closeOutside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', closeOutside);
    return () => document.removeEventListener('mousedown', closeOutside);
  }, [open]);

  // A balance never read (offline since the start) is unknown, not 0.
  const known = balanceKnown(account, status);
  const minutes = floorMinutes(shownBalanceSeconds(account, status));
  const tone = !known ? '' : minutes === 0 ? ' zero' : minutes <= 9 ? ' low' : '';
  const username = account?.username ?? '';
  const month = usedMinutes(status.running ? status.monthSeconds : (account?.monthUsedSeconds ?? 0));
  return (
    <div class="account-anchor" ref={box}>
      <button
        type="button"
        class={`balance-chip${tone}`}
        aria-label={lookupText('account.menu')}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span class="avatar">{avatarLetter(username)}</span>
        <span>{known ? lookupText('account.balance', { n: minutes }) : lookupText('account.balanceUnknown')}</span>
        <Icon name="chevron" size={14} />
      </button>
      {open && (
        <div class="account-menu" role="menu">
          <div class="account-who">
            <span class="avatar large">{avatarLetter(username)}</span>
            <div>
              <strong title={username}>{username}</strong>
              <small>{lookupText('account.user')}</small>
            </div>
          </div>
          <div class="account-figures">
            <div>
              <small>{lookupText('account.balanceLabel')}</small>
              <strong>{known ? minutes : lookupText('account.figureUnknown')}</strong>
            </div>
            <div>
              <small>{lookupText('account.monthLabel')}</small>
              <strong>{month}</strong>
            </div>
          </div>
          <hr />
          <button
            type="button"
            role="menuitem"
            class="menu-item"
            onClick={() => report(NativeCommands.refreshAccount())}
          >
            <Icon name="refresh" size={16} />
            {lookupText('account.refresh')}
          </button>
          <button
            type="button"
            role="menuitem"
            class="menu-item danger"
            onClick={() => report(NativeCommands.logout())}
          >
            <Icon name="logout" size={16} />
            {lookupText('account.logout')}
          </button>
        </div>
      )}
    </div>
  );
}

interface DirectionCardProps {
  side: Side;
  settings: Settings | undefined;
  status: SessionStatus;
  pair: LanguagePair;
  devices: RealDevices;
  onToggle: () => void;
  report: Report;
}

/** The card's meter reads the level itself: the level changes at every status, and only the meter is drawn again. */
function LiveLevelMeter({ side, active }: { side: Side; active: boolean }) {
  const level = useInputLevel(side);
  return <LevelMeter level={active ? level : 0} />;
}

function DirectionCard({ side, settings, status, pair, devices, onToggle, report }: DirectionCardProps) {
  const store = useSettingsStore();
  const mine = side === 'mine';
  const enabled = (mine ? settings?.mineEnabled : settings?.theirsEnabled) ?? false;
  const d = status.directions.find((x) => x.side === side);
  const active = status.running && enabled && d !== undefined;
  const [markClass, markText] = directionMark(status.running, enabled, d);
  const micId = settings?.micId ?? '';
  const headphonesId = settings?.headphonesId ?? '';
  const source = mine
    ? deviceDisplayName(micId, fallbackDeviceName(devices.inputs, micId), devices.inputs)
    : lookupText('device.vexorandelSpeaker');
  const target = mine
    ? lookupText('device.vexorandelMic')
    : deviceDisplayName(headphonesId, fallbackDeviceName(devices.outputs, headphonesId), devices.outputs);
  const voice = (mine ? settings?.theirVoice : settings?.myVoice) ?? '';
  // The gain follows every step of a drag; the setting is saved when the slider settles.
  const original = useSettledSlider(
    settings?.originalPercent ?? 0,
    (value) => report(store.update({ originalPercent: value })),
    (value) => report(NativeCommands.setOriginalGain(value)),
  );

  return (
    <section class={`direction-card ${side}${active ? ' is-active' : ''}${enabled ? '' : ' is-off'}`}>
      <div class="card-title">
        <span class="card-icon">
          <Icon name={mine ? 'mic' : 'speaker'} size={18} />
        </span>
        <div>
          <strong>{lookupText(mine ? 'card.mine.title' : 'card.theirs.title')}</strong>
          <small>
            {mine
              ? lookupText('card.mine.lang', { from: pair.mine, to: pair.theirs })
              : lookupText('card.theirs.lang', { from: pair.theirs, to: pair.mine })}
          </small>
        </div>
        <ToggleSwitch
          checked={enabled}
          label={lookupText(mine ? 'card.toggle.mine' : 'card.toggle.theirs')}
          onChange={onToggle}
        />
      </div>
      <div class="card-level">
        <LiveLevelMeter side={side} active={active} />
        <span class={`state-mark ${markClass}`}>
          <i />
          {lookupText(markText)}
        </span>
      </div>
      <div class="card-route">
        <span>{source}</span>
        <Icon name="arrow" size={14} />
        <span>{target}</span>
        <span class="card-voice">{lookupText('card.voice', { voice })}</span>
      </div>
      {mine && d?.echoGuard && <p class="card-echo">{lookupText('card.echoGuard')}</p>}
      {mine ? (
        <button
          type="button"
          class={d?.muted ? 'card-control muted' : 'card-control'}
          disabled={!d}
          onClick={() => report(NativeCommands.toggleMute())}
        >
          <Icon name="mic" size={16} />
          <span>{lookupText(d?.muted ? 'card.unmute' : 'card.mute')}</span>
          <kbd>{settings?.hotkeyMute ?? ''}</kbd>
        </button>
      ) : (
        <label class="card-original">
          <span>{lookupText('card.original')}</span>
          <input type="range" min={0} max={100} step={1} {...original.input} />
          <span class="card-percent">{original.value}%</span>
        </label>
      )}
    </section>
  );
}

export function MainScreen() {
  const settings = useSettings();
  const store = useSettingsStore();
  const status = useShownStatus();
  usePulse(status.running);
  const account = useAccount();
  const pair = useLanguagePair(settings);

  const [error, setError] = useState<ErrorBanner | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const loginNotice = useLoginNotice();
  const leftBySignIn = useStore(loginNotice);
  useEffect(() => {
    if (leftBySignIn === null) return;
    setNotice((n) => (n ? `${n} ${leftBySignIn}` : leftBySignIn));
    loginNotice.set(null);
  }, [leftBySignIn]);
  const [starting, setStarting] = useState(false);
  // A start asked for while the audio service is down waits for the user to confirm it.
  const [confirming, setConfirming] = useState(false);
  const [devices, setDevices] = useState<RealDevices>({ inputs: [], outputs: [] });
  // The device list could not be read: the sound server is not there (the first problem of all).
  const [soundServerDown, setSoundServerDown] = useState(false);
  const [devicesAsked, setDevicesAsked] = useState(0);
  const sessionStart = useRef(Date.now());
  // Handlers that run after a wait read the banner as it is then.
  const clearErrorOf = (kinds: string[]) => setError((e) => (e && kinds.includes(e.kind) ? null : e));

  const onPipelineEvent = (event: PipelineEvent) => {
    if (event.kind === 'error') {
      const text =
        event.error === 'auth'
          ? lookupText('banner.auth.text')
          : event.error === 'network'
            ? lookupText('banner.network.text')
            : userErrorText(event.message);
      setError({ kind: event.error, title: errorKindTitle(event.error), text, side: event.side });
    } else if (event.kind === 'connection' && event.connected) {
      // Whatever that direction failed with is over once it is connected again.
      setError((e) => (e && (['auth', 'network'].includes(e.kind) || e.side === event.side) ? null : e));
    }
  };
  const transcript = useTranscript(onPipelineEvent);

  useEventSubscription('sessionChanged', (running) => {
    if (running) {
      sessionStart.current = Date.now();
      transcript.clear();
      setError(null);
      return;
    }
    clearErrorOf(['auth', 'network', 'device']);
    const done = transcript.current().filter((s) => s.done);
    if (done.length === 0) return;
    const start = sessionStart.current;
    const append = (text: string) => setNotice((n) => (n ? `${n} ${text}` : text));
    // A failed save says what failed where a saved one says where it went.
    void NativeCommands.autoSaveTranscript(transcriptFileName(start, 'md'), transcriptContent(done, 'md', start)).then(
      (path) => {
        if (path) append(lookupText('transcript.autosaved', { path }));
      },
      (reason: unknown) => append(lookupText('transcript.autosaveFailed', { error: rejectionText(reason) })),
    );
  });
  useEventSubscription('autoStopped', (minutes) => setNotice(lookupText('banner.autoStopped', { n: minutes })));
  useEventSubscription('appError', (text) =>
    setError({ kind: 'other', title: lookupText('banner.other.title'), text: userErrorText(text) }),
  );
  /** A command the user asked for that the native side refused: its text in the error banner. */
  const report: Report = (request) => {
    request.catch((reason: unknown) =>
      setError({ kind: 'other', title: lookupText('banner.other.title'), text: rejectionText(reason) }),
    );
  };

  const trouble = status.directions.find((d) => !d.inputOk || !d.outputOk);
  const hasTrouble = trouble !== undefined;
  useEffect(() => {
    if (!hasTrouble) clearErrorOf(['device']);
  }, [hasTrouble]);

  const micId = settings?.micId;
  const headphonesId = settings?.headphonesId;
  const settingsKnown = settings !== undefined;
  useEffect(() => {
    if (!settingsKnown) return;
    // A list that cannot be read leaves the cards with the saved ids; the run panel says why, and
    // the list is asked for again until the sound server answers.
    let retry: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    void NativeCommands.realDevices().then(
      (listed) => {
        if (!live) return;
        setSoundServerDown(false);
        setDevices({ inputs: listed?.inputs ?? [], outputs: listed?.outputs ?? [] });
      },
      (reason: unknown) => {
        if (!live) return;
        console.warn(`listing the sound devices: ${String(reason)}`);
        setSoundServerDown(true);
        retry = setTimeout(() => setDevicesAsked((n) => n + 1), DEVICES_RETRY_MS);
      },
    );
    return () => {
      live = false;
      clearTimeout(retry);
    };
  }, [settingsKnown, micId, headphonesId, devicesAsked]);

  const start = async () => {
    setConfirming(false);
    setStarting(true);
    setError(null);
    try {
      await NativeCommands.startSession();
    } catch (reason) {
      setError({
        kind: 'other',
        title: lookupText('banner.other.title'),
        text: rejectionText(reason),
        fromStart: true,
      });
    } finally {
      setStarting(false);
    }
  };

  const toggleDirection = async (side: Side) => {
    if (!settings) return;
    const wasRunning = status.running;
    const field = side === 'mine' ? 'mineEnabled' : 'theirsEnabled';
    const next = {
      mineEnabled: settings.mineEnabled,
      theirsEnabled: settings.theirsEnabled,
      [field]: !settings[field],
    };
    try {
      await store.update({ [field]: next[field] });
      if (!wasRunning) return;
      await NativeCommands.stopSession();
    } catch (reason) {
      setError({ kind: 'other', title: lookupText('banner.other.title'), text: rejectionText(reason) });
      return;
    }
    if (next.mineEnabled || next.theirsEnabled) await start();
  };

  const { running } = status;
  const mine = status.directions.find((d) => d.side === 'mine');
  const anyPaused = status.directions.some((d) => d.paused);
  const blocked = isOutOfBalance(account, status);
  const noDirection = settings !== undefined && !settings.mineEnabled && !settings.theirsEnabled;
  const problem = serviceProblem(status.service);
  const serviceDown = problem !== '';
  const offline = account !== undefined && (account.offline || account.ended === 'unreachable');
  const [headline, hint] = heroLines({
    running,
    anyPaused,
    mineRunning: mine !== undefined,
    blocked,
    soundServerDown,
    serviceDown,
    serviceProblem: problem,
    offline,
  });
  const askToStart = () => {
    if (serviceDown) setConfirming(true);
    else void start();
  };
  // The tray, a hotkey or the floating bar asked for a start while the audio service was down:
  // nothing started, and the question is this window's, as after a click on the start button.
  useEventSubscription('confirmStart', () => {
    if (!running && !starting && !blocked && !noDirection) askToStart();
  });
  const balanceRow = balanceBannerRow(account, status);
  // A start refused because the account server cannot be reached: the billing banner says so.
  const showError = error !== null && !(error.fromStart && balanceRow?.text === 'balance.billing');
  const waitingForConfirm = confirming && !running && serviceDown;

  return (
    <div class="window main-window" data-screen="main">
      <header class="main-header">
        <BrandMark />
        <div class="connection-block">
          <StatusPill state={pillState(status, error)} />
          <span class="header-rule" />
          <span class="engine-line">{lookupText('app.engine', { mine: pair.mine, theirs: pair.theirs })}</span>
          <span class="header-rule" />
          <span class="usage-line">
            {lookupText('main.usage', {
              session: formatClock(status.sessionSeconds),
              month: lookupText('common.minutes', { n: usedMinutes(status.monthSeconds) }),
            })}
          </span>
        </div>
        <div class="header-actions">
          <ThemeToggle />
          <IconButton
            icon="settings"
            label={lookupText('main.settings')}
            onClick={() => report(NativeCommands.openSettings())}
          />
          <IconButton
            icon="pip"
            label={lookupText(status.floatingVisible ? 'main.floating.hide' : 'main.floating.show')}
            active={status.floatingVisible}
            onClick={() => report(NativeCommands.setFloating(!status.floatingVisible))}
          />
          <AccountChip account={account} status={status} report={report} />
        </div>
      </header>
      <BalanceBanner account={account} status={status} />
      <main class="main-content">
        {serviceDown && (
          <EdgeBanner
            kind="service"
            title={lookupText(causeKey('banner.service.title', problem))}
            text={lookupText(causeKey('banner.service.text', problem))}
            action={
              wizardMends(problem)
                ? {
                    label: lookupText('banner.service.fix'),
                    run: () => report(NativeCommands.setOnboarding(false, 0)),
                  }
                : undefined
            }
          />
        )}
        {trouble && error?.kind !== 'device' && (
          <EdgeBanner kind="device" title={lookupText('banner.device.title')} text={deviceProblemText(trouble)} />
        )}
        {error && showError && (
          <EdgeBanner kind={error.kind} title={error.title} text={error.text} onClose={() => setError(null)} />
        )}
        {notice && <EdgeBanner kind="notice" text={notice} onClose={() => setNotice(null)} />}

        <section class="hero-control">
          <span class={running ? 'run-indicator running' : 'run-indicator'}>
            <i />
          </span>
          <div class="hero-text">
            <strong>{lookupText(headline)}</strong>
            <small class={waitingForConfirm ? 'hero-warning' : ''}>
              {lookupText(waitingForConfirm ? causeKey('main.serviceDown.confirm', problem) : hint)}
            </small>
          </div>
          <div class="hero-actions">
            {running && (
              <>
                <button
                  type="button"
                  class={mine?.bypass ? 'secondary-button active' : 'secondary-button'}
                  title={lookupText('main.bypass.hint', { theirs: pair.theirs })}
                  disabled={!mine}
                  onClick={() => report(NativeCommands.toggleBypass())}
                >
                  <Icon name="arrow" size={16} />
                  {lookupText(mine?.bypass ? 'main.bypass.on' : 'main.bypass.off')}
                </button>
                <button
                  type="button"
                  class={anyPaused ? 'secondary-button active' : 'secondary-button'}
                  onClick={() => report(NativeCommands.togglePause())}
                >
                  <Icon name={anyPaused ? 'play' : 'pause'} size={16} />
                  {lookupText(anyPaused ? 'main.resume' : 'main.pause')}
                </button>
              </>
            )}
            {waitingForConfirm ? (
              <>
                <button type="button" class="secondary-button" onClick={() => setConfirming(false)}>
                  {lookupText('common.cancel')}
                </button>
                <button
                  type="button"
                  class="primary-button start-button"
                  disabled={starting || blocked || noDirection}
                  onClick={() => void start()}
                >
                  <Icon name="play" size={16} />
                  {lookupText('main.serviceDown.startAnyway')}
                </button>
              </>
            ) : (
              <button
                type="button"
                class={running ? 'primary-button start-button stop' : 'primary-button start-button'}
                disabled={starting || (!running && blocked) || noDirection}
                onClick={() => (running ? report(NativeCommands.stopSession()) : askToStart())}
              >
                <Icon name={running ? 'stop' : 'play'} size={16} />
                {lookupText(running ? 'main.stop' : 'main.start')}
              </button>
            )}
          </div>
        </section>

        <div class="direction-grid">
          {(['mine', 'theirs'] as const).map((side) => (
            <DirectionCard
              key={side}
              side={side}
              settings={settings}
              status={status}
              pair={pair}
              devices={devices}
              onToggle={() => void toggleDirection(side)}
              report={report}
            />
          ))}
        </div>

        <TranscriptPanel
          transcript={transcript}
          running={running}
          languages={{ mine: pair.mine, theirs: pair.theirs }}
          sessionStart={() => sessionStart.current}
          onExported={(path) => setNotice(lookupText('transcript.exported', { path }))}
        />
      </main>
    </div>
  );
}
