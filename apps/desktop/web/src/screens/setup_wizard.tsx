// The set-up wizard: system check and driver installation, devices, the meeting application's
// device choice and a sound test each way. Finishing stores the wizard as done.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { BrandMark, Spinner } from '../components/controls';
import { DevicePicker } from '../components/device_picker';
import { Icon, type IconName } from '../components/icon';
import { useEventSubscription } from '../event_subscription';
import { floorMinutes, formatBytes, rejectionText, shownBalanceSeconds } from '../format';
import { NativeCommands } from '../native';
import { useAccount, useLanguagePair, useSettings, useSettingsStore, useStatusOf } from '../stores';
import { isTextKey, lookupText, type TextKey } from '../texts';
import type { AccountSnapshot, DriverInfo, SetupError, SetupProgress, SoundTestResult, SystemCheck } from '../types';

type Ready = (ready: boolean) => void;

function SectionHeading({ icon, title, subtitle }: { icon: IconName; title: TextKey; subtitle: TextKey }) {
  return (
    <div class="section-heading">
      <span class="heading-tile">
        <Icon name={icon} size={20} />
      </span>
      <div>
        <h1>{lookupText(title)}</h1>
        <p>{lookupText(subtitle)}</p>
      </div>
    </div>
  );
}

/** Whether the account blocks step 1: only a balance known to be empty does. */
export function balanceKnownEmpty(account: AccountSnapshot | undefined): boolean {
  return account !== undefined && account.updatedAt > 0 && account.balanceSeconds <= 0;
}

export function checkPassed(check: SystemCheck | null): boolean {
  return check !== null && check.osOk && check.archOk && check.devicesReady;
}

export interface SpeedSample {
  time: number;
  bytes: number;
}

/** Download speed from payloads at least 0.9 s apart; the first payload only starts a sample. */
export function nextSpeed(
  sample: SpeedSample | null,
  speed: number,
  received: number,
  now: number,
): [SpeedSample | null, number] {
  if (!sample) return [{ time: now, bytes: received }, speed];
  if (now - sample.time <= 900) return [sample, speed];
  return [{ time: now, bytes: received }, ((received - sample.bytes) * 1000) / (now - sample.time)];
}

export function progressText(progress: SetupProgress | null, speed: number): string {
  if (!progress) return lookupText('wizard.s1.checking');
  if (progress.stage !== 'download') return lookupText(`wizard.s1.stage.${progress.stage}`);
  const received = formatBytes(progress.received);
  if (!progress.total) return lookupText('wizard.s1.stage.downloadUnknown', { received });
  const eta = speed > 0 ? Math.max(0, (progress.total - progress.received) / speed) : 0;
  const etaText =
    eta >= 60
      ? lookupText('common.minutes', { n: Math.round(eta / 60) })
      : lookupText('common.seconds', { n: Math.round(eta) });
  return lookupText('wizard.s1.stage.download', {
    received,
    total: formatBytes(progress.total),
    speed: formatBytes(speed),
    eta: etaText,
  });
}

/** The stages the helper can stop on request: a download, and the wait for the two virtual devices. */
export function cancelKey(progress: SetupProgress | null): TextKey | null {
  if (progress?.stage === 'devices') return 'wizard.s1.cancelWait';
  if (progress?.stage === 'download') return 'common.cancel';
  return null;
}

/** The package step can fail without network, so a failed install also offers a local package. */
export function offersLocalPackage(code: string | undefined): boolean {
  return code === 'offline' || code === 'hash' || code === 'cancelled' || code === 'installFailed';
}

/** The install error's text: by its code, or the rejection's own text when it has none. */
export function setupErrorText(error: unknown): string {
  const e = error as Partial<SetupError> | null;
  if (e && typeof e === 'object' && typeof e.code === 'string') {
    // A code this page does not know shows as its key, as every missing text does.
    const key = `wizard.s1.err.${e.code}`;
    return isTextKey(key) ? lookupText(key, { detail: e.detail ?? '' }) : key;
  }
  return rejectionText(error);
}

/** The system as its user knows it: the distribution and the kernel release, not the bare kernel number. */
export function osText(check: SystemCheck): string {
  return check.osVersion.trim() !== '' ? check.osVersion : String(check.osBuild);
}

/**
 * What the system row adds when the kernel cannot have its USB/IP client: what is missing and the
 * fix for this machine, with this install's own set-up command. Null when nothing is missing.
 */
export function osFixText(check: SystemCheck): string | null {
  const client = check.usbClient;
  if (check.osOk) return null;
  if (!client) return lookupText('wizard.s1.osBad');
  const setup = client.setupCommand;
  if (client.otherKernel) return lookupText('wizard.s1.osFix.boot', { other: client.otherKernel, setup });
  if (!client.package) return lookupText('wizard.s1.osFix.unknown', { setup });
  const key = client.restart ? 'wizard.s1.osFix.kernelPackage' : 'wizard.s1.osFix.package';
  return lookupText(key, { package: client.package, setup });
}

function CheckRow({
  label,
  state,
  value,
  detail,
  action,
}: {
  label: TextKey;
  state: 'pending' | 'ok' | 'bad';
  value: string;
  detail?: string | null;
  action?: ComponentChildren;
}) {
  return (
    <div class="check-row">
      <span class={`check-dot ${state}`}>
        <Icon name={state === 'ok' ? 'check' : 'info'} size={14} />
      </span>
      <span class="check-label">{lookupText(label)}</span>
      <span class="check-value">
        {value}
        {detail && <span class="check-detail">{detail}</span>}
      </span>
      <span>{action}</span>
    </div>
  );
}

function SystemCheckStep({ onReady }: { onReady: Ready }) {
  const account = useAccount();
  // The balance as the main window's chip shows it (during a run, the status counts it down).
  const balance = useStatusOf((s) => shownBalanceSeconds(account, s));
  const [check, setCheck] = useState<SystemCheck | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<SetupProgress | null>(null);
  const [speed, setSpeed] = useState(0);
  const sample = useRef<SpeedSample | null>(null);
  const [installError, setInstallError] = useState<unknown>(null);
  const [installed, setInstalled] = useState(false);
  const [driver, setDriver] = useState<DriverInfo | null>(null);

  const runCheck = async () => {
    setChecking(true);
    setInstallError(null);
    void NativeCommands.refreshAccount();
    try {
      setCheck(await NativeCommands.systemCheck());
    } finally {
      setChecking(false);
    }
  };
  useEffect(() => {
    void runCheck();
    void NativeCommands.driverInfo().then(setDriver);
  }, []);

  useEventSubscription('setupProgress', (p) => {
    setProgress(p);
    if (p.stage === 'download') {
      const [nextSample, nextValue] = nextSpeed(sample.current, speed, p.received, Date.now());
      sample.current = nextSample;
      setSpeed(nextValue);
    }
  });

  const install = async (manualPath: string | null) => {
    setInstalling(true);
    setInstallError(null);
    setProgress(null);
    sample.current = null;
    try {
      await NativeCommands.installDriver(manualPath);
      setInstalled(true);
      await runCheck();
    } catch (error) {
      setInstallError(error ?? 'error');
    } finally {
      setInstalling(false);
    }
  };
  const pickFile = async () => {
    const path = await NativeCommands.pickDriverFile();
    if (path) await install(path);
  };

  const blocked = balanceKnownEmpty(account);
  const ready = checkPassed(check) && !blocked;
  useEffect(() => onReady(ready), [ready]);

  const row = (label: TextKey, ok: boolean | undefined, value: string, bad?: TextKey) => (
    <CheckRow
      label={label}
      state={ok === undefined ? 'pending' : ok ? 'ok' : 'bad'}
      value={ok === false && bad ? lookupText(bad) : value}
    />
  );
  const known = check ?? undefined;
  const text = (badKey: TextKey, ok: boolean | undefined) =>
    ok === undefined ? '…' : lookupText(ok ? 'wizard.s1.ok' : badKey);
  const serviceRow = (c: SystemCheck | undefined) => {
    const refused =
      c?.serviceRunning === true && (c.serviceProblem === 'notAdmitted' || c.serviceProblem === 'otherUserHoldsAudio');
    if (!refused) return row('wizard.s1.service', c?.serviceRunning, text('wizard.s1.notRunning', c?.serviceRunning));
    const cause = c.serviceProblem === 'notAdmitted' ? 'notAdmitted' : 'otherUserHoldsAudio';
    return (
      <CheckRow
        label="wizard.s1.service"
        state="bad"
        value={lookupText(`wizard.s1.${cause}`)}
        detail={lookupText(`banner.service.text.${cause}`)}
      />
    );
  };
  const accountRow = () => {
    if (account?.offline) {
      return (
        <CheckRow
          label="wizard.s1.key"
          state="bad"
          value={lookupText('wizard.s1.accountOffline')}
          action={
            <button type="button" class="text-button" onClick={() => void NativeCommands.refreshAccount()}>
              {lookupText('balance.retry')}
            </button>
          }
        />
      );
    }
    const known = account !== undefined && account.updatedAt > 0;
    const positive = known && account.balanceSeconds > 0;
    return (
      <CheckRow
        label="wizard.s1.key"
        state={!known ? 'pending' : positive ? 'ok' : 'bad'}
        value={
          known && !positive
            ? lookupText('wizard.s1.accountZero')
            : lookupText('wizard.s1.account', {
                name: account?.username ?? '',
                n: floorMinutes(balance),
              })
        }
      />
    );
  };

  // The same cause the main window's banner names: a refused user is told how to join, not to install.
  const problem = check?.serviceProblem ?? '';
  const notAdmitted = check !== null && check.serviceRunning && problem === 'notAdmitted';
  const missing =
    check !== null && (!check.driverInstalled || !check.serviceRunning || (!check.devicesReady && !notAdmitted));
  const errorCode = (installError as Partial<SetupError> | null)?.code;
  const width =
    progress?.stage === 'download' && progress.total ? `${(progress.received / progress.total) * 100}%` : undefined;
  const barClass =
    !progress || progress.stage !== 'download'
      ? 'progress-bar moving'
      : progress.total
        ? 'progress-bar'
        : 'progress-bar full';
  const cancelLabel = cancelKey(progress);

  return (
    <>
      <SectionHeading icon="shield" title="wizard.s1.title" subtitle="wizard.s1.subtitle" />
      <div class="check-list">
        {/* The system row names system and kernel whether it passes or not; failing, it adds the fix. */}
        <CheckRow
          label="wizard.s1.os"
          state={known === undefined ? 'pending' : known.osOk ? 'ok' : 'bad'}
          value={known ? osText(known) : '…'}
          detail={known ? osFixText(known) : null}
        />
        {row('wizard.s1.arch', known?.archOk, known ? known.arch : '…', 'wizard.s1.archBad')}
        {row('wizard.s1.webview', known ? known.webview !== null : undefined, known ? (known.webview ?? '') : '…')}
        {row('wizard.s1.network', known?.networkOk, known ? lookupText('wizard.s1.ok') : '…', 'wizard.s1.networkBad')}
        {accountRow()}
        {row('wizard.s1.driver', known?.driverInstalled, text('wizard.s1.missing', known?.driverInstalled))}
        {serviceRow(known)}
        {row(
          'wizard.s1.devices',
          known?.devicesReady,
          text(problem === 'noUsbClient' ? 'wizard.s1.noUsbClient' : 'wizard.s1.notReady', known?.devicesReady),
        )}
      </div>
      {installed && check !== null && !missing && (
        <p class="wizard-note success">{lookupText('wizard.s1.installed')}</p>
      )}
      {missing && !installing && installError === null && (
        <div class="install-card">
          <p>{lookupText('wizard.s1.installHint', { version: driver?.version ?? '' })}</p>
          <div class="card-buttons">
            <button type="button" class="primary-button" onClick={() => void install(null)}>
              <Icon name="download" size={16} />
              {lookupText('wizard.s1.install')}
            </button>
            {driver?.releasePage && (
              <button type="button" class="text-button" onClick={() => void NativeCommands.openUrl(driver.releasePage)}>
                {lookupText('wizard.s1.learnMore')}
              </button>
            )}
          </div>
        </div>
      )}
      {installing && (
        <div class="install-card">
          <p>{progressText(progress, speed)}</p>
          <div class={barClass}>
            <i style={width ? { width } : undefined} />
          </div>
          {cancelLabel && (
            <div class="card-buttons">
              <button type="button" class="text-button" onClick={() => void NativeCommands.cancelInstall()}>
                {lookupText(cancelLabel)}
              </button>
            </div>
          )}
        </div>
      )}
      {installError !== null && (
        <div class="install-card danger" role="alert">
          <p>{setupErrorText(installError)}</p>
          <div class="card-buttons">
            {errorCode !== 'rebootRequired' && (
              <button type="button" class="primary-button" onClick={() => void install(null)}>
                {lookupText('common.retry')}
              </button>
            )}
            {driver && offersLocalPackage(errorCode) && (
              <>
                <button
                  type="button"
                  class="secondary-button"
                  onClick={() => void NativeCommands.openUrl(driver.releasePage)}
                >
                  {lookupText('wizard.s1.manualDownload')}
                </button>
                <button type="button" class="secondary-button" onClick={() => void pickFile()}>
                  {lookupText('wizard.s1.pickFile')}
                </button>
              </>
            )}
            {errorCode === 'rebootRequired' && (
              <button type="button" class="secondary-button" onClick={() => void runCheck()}>
                {lookupText('wizard.s1.recheck')}
              </button>
            )}
          </div>
        </div>
      )}
      {!installing && (
        <div class="recheck-row">
          <button type="button" class="text-button" disabled={checking} onClick={() => void runCheck()}>
            {checking ? <Spinner /> : <Icon name="refresh" size={16} />}
            {lookupText(checking ? 'wizard.s1.checking' : 'wizard.s1.recheck')}
          </button>
        </div>
      )}
    </>
  );
}

function DeviceStep({ onReady }: { onReady: Ready }) {
  const settings = useSettings();
  const store = useSettingsStore();
  useEffect(() => onReady(true), []);
  return (
    <>
      <SectionHeading icon="headphones" title="wizard.s2.title" subtitle="wizard.s2.subtitle" />
      {settings && <DevicePicker settings={settings} save={(patch) => void store.update(patch)} />}
      <div class="wizard-note tip">
        <Icon name="info" size={18} />
        <div>
          <strong>{lookupText('wizard.s2.headsetTip.title')}</strong>
          <p>{lookupText('wizard.s2.headsetTip.text')}</p>
        </div>
      </div>
    </>
  );
}

const MEETING_APPS = ['tencent', 'zoom', 'teams', 'web'] as const;

function MeetingAppStep({ onReady }: { onReady: Ready }) {
  const micInUse = useStatusOf((s) => s.service.micInUse);
  const speakerInUse = useStatusOf((s) => s.service.speakerInUse);
  const [tab, setTab] = useState<(typeof MEETING_APPS)[number]>('tencent');
  const [seen, setSeen] = useState({ mic: false, speaker: false });
  useEffect(() => {
    setSeen((s) => ({ mic: s.mic || micInUse, speaker: s.speaker || speakerInUse }));
  }, [micInUse, speakerInUse]);
  const ready = seen.mic || seen.speaker;
  useEffect(() => onReady(ready), [ready]);
  const detection = (icon: IconName, on: boolean, text: TextKey) => (
    <div class={on ? 'detect-line seen' : 'detect-line'}>
      <Icon name={on ? 'check' : icon} size={16} />
      <span>{lookupText(on ? text : 'wizard.s3.waiting')}</span>
    </div>
  );
  return (
    <>
      <SectionHeading icon="settings" title="wizard.s3.title" subtitle="wizard.s3.subtitle" />
      <div class="tab-strip">
        {MEETING_APPS.map((app) => (
          <button key={app} type="button" class={app === tab ? 'active' : ''} onClick={() => setTab(app)}>
            {lookupText(`meeting.${app}`)}
          </button>
        ))}
      </div>
      <div class="meeting-card">
        <ol>
          <li>{lookupText(`wizard.s3.${tab}.1`)}</li>
          <li>
            <strong>{lookupText('wizard.s3.mic')}</strong>
          </li>
          <li>
            <strong>{lookupText('wizard.s3.speaker')}</strong>
          </li>
        </ol>
        <div class="detections">
          {detection('mic', seen.mic, 'wizard.s3.micConnected')}
          {detection('speaker', seen.speaker, 'wizard.s3.speakerConnected')}
        </div>
      </div>
    </>
  );
}

type Phase = 'idle' | 'running' | 'processing' | 'done' | 'failed';
interface TestState {
  phase: Phase;
  countdown: number;
  result?: SoundTestResult;
  error?: string;
}
const IDLE: TestState = { phase: 'idle', countdown: 0 };

function SoundTestCard({
  n,
  state,
  title,
  hint,
  start,
  onStart,
}: {
  n: number;
  state: TestState;
  title: string;
  hint: string;
  start: string;
  onStart: () => void;
}) {
  const busy = state.phase === 'running' || state.phase === 'processing';
  let content: ComponentChildren;
  if (state.phase === 'running') content = lookupText('wizard.s4.mine.recording', { n: state.countdown });
  else if (state.phase === 'processing') content = [<Spinner key="s" />, lookupText('wizard.s4.processing')];
  else if (state.phase === 'done') content = [<Icon key="i" name="check" size={22} />, lookupText('wizard.s4.passed')];
  else if (state.phase === 'failed') content = lookupText('common.retry');
  else content = [<Icon key="i" name="play" size={22} />, start];
  return (
    <div class="sound-test-card">
      <div class="test-title">
        <span class="test-number">{n}</span>
        <div>
          <strong>{title}</strong>
          <small>{hint}</small>
        </div>
      </div>
      <button type="button" class={`record-button ${state.phase}`} disabled={busy} onClick={onStart}>
        {content}
      </button>
      {state.result && (
        <div class="test-result">
          <small>{state.result.original}</small>
          <p>{state.result.translation}</p>
        </div>
      )}
      {state.error !== undefined && <p class="test-error">{lookupText('wizard.s4.failed', { error: state.error })}</p>}
    </div>
  );
}

function SoundTestStep({ onReady }: { onReady: Ready }) {
  const pair = useLanguagePair(useSettings());
  const [mine, setMine] = useState<TestState>(IDLE);
  const [theirs, setTheirs] = useState<TestState>(IDLE);
  const timer = useRef<ReturnType<typeof setInterval>>();
  useEffect(() => () => clearInterval(timer.current), []);
  const ready = mine.phase === 'done' && theirs.phase === 'done';
  useEffect(() => onReady(ready), [ready]);

  const startMine = () => {
    setMine({ phase: 'running', countdown: 5 });
    let ticks = 0;
    clearInterval(timer.current);
    timer.current = setInterval(() => {
      ticks += 1;
      setMine((s) =>
        s.phase !== 'running' ? s : ticks >= 5 ? { phase: 'processing', countdown: 0 } : { ...s, countdown: 5 - ticks },
      );
      if (ticks >= 5) clearInterval(timer.current);
    }, 1000);
    NativeCommands.soundTestMine()
      .then(
        (result) => setMine({ phase: 'done', countdown: 0, result }),
        (reason: unknown) => setMine({ phase: 'failed', countdown: 0, error: rejectionText(reason) }),
      )
      .finally(() => clearInterval(timer.current));
  };
  const startTheirs = () => {
    setTheirs({ phase: 'processing', countdown: 0 });
    NativeCommands.soundTestTheirs().then(
      (result) => setTheirs({ phase: 'done', countdown: 0, result }),
      (reason: unknown) => setTheirs({ phase: 'failed', countdown: 0, error: rejectionText(reason) }),
    );
  };
  const names = { mine: pair.mine, theirs: pair.theirs };
  return (
    <>
      <SectionHeading icon="wave" title="wizard.s4.title" subtitle="wizard.s4.subtitle" />
      <div class="sound-tests">
        <SoundTestCard
          n={1}
          state={mine}
          title={lookupText('wizard.s4.mine.title')}
          hint={lookupText('wizard.s4.mine.hint', names)}
          start={lookupText('wizard.s4.mine.start')}
          onStart={startMine}
        />
        <SoundTestCard
          n={2}
          state={theirs}
          title={lookupText('wizard.s4.theirs.title')}
          hint={lookupText('wizard.s4.theirs.hint', names)}
          start={lookupText('wizard.s4.theirs.start', names)}
          onStart={startTheirs}
        />
      </div>
    </>
  );
}

const STEPS = [SystemCheckStep, DeviceStep, MeetingAppStep, SoundTestStep];

export function WizardScreen() {
  const settings = useSettings();
  // The stored step is read once: a later record does not move the wizard.
  const [step, setStep] = useState(() => Math.min(settings?.onboardingStep ?? 0, 3));
  const [ready, setReady] = useState(false);

  const go = (k: number) => {
    setStep(k);
    setReady(false);
    void NativeCommands.setOnboarding(false, k);
  };
  const finish = () => void NativeCommands.setOnboarding(true, 0);
  const Step = STEPS[step];

  return (
    <div class="window wizard-window" data-screen="wizard">
      <header class="main-header">
        <BrandMark />
      </header>
      <ol class="stepper">
        {([1, 2, 3, 4] as const).map((n, i) => (
          <li key={n} class={i === step ? 'current' : i < step ? 'done' : ''}>
            <span class="step-circle">{i < step ? <Icon name="check" size={14} /> : n}</span>
            {lookupText(`wizard.step${n}`)}
          </li>
        ))}
      </ol>
      <main class="wizard-content">
        <Step key={step} onReady={setReady} />
      </main>
      <footer class="wizard-footer">
        <span>{lookupText('wizard.stepOf', { n: step + 1 })}</span>
        <div class="footer-buttons">
          {step > 0 && (
            <button type="button" class="secondary-button" onClick={() => go(step - 1)}>
              {lookupText('common.back')}
            </button>
          )}
          {step === 2 && (
            <button type="button" class="text-button" onClick={() => go(3)}>
              {lookupText('wizard.s3.later')}
            </button>
          )}
          {step === 3 && (
            <button type="button" class="text-button" title={lookupText('wizard.s4.unverified')} onClick={finish}>
              {lookupText('common.skip')}
            </button>
          )}
          <button
            type="button"
            class="primary-button"
            disabled={!ready}
            onClick={() => (step === 3 ? finish() : go(step + 1))}
          >
            {lookupText(step === 3 ? 'wizard.finish' : 'common.continue')}
            <Icon name="arrow" size={16} />
          </button>
        </div>
      </footer>
    </div>
  );
}
