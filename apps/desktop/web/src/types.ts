// Records exchanged with the native side, read under their camelCase JSON keys.
// The page adds no fields and sends back only whole `Settings` records.

export type Theme = 'system' | 'light' | 'dark';
export type EndpointMode = 'fast' | 'balanced' | 'complete';

export interface Settings {
  onboardingDone: boolean;
  onboardingStep: number;
  micId: string;
  headphonesId: string;
  myLanguage: string;
  theirLanguage: string;
  theirAutoDetect: boolean;
  theirVoice: string;
  myVoice: string;
  speed: number;
  endpointMode: EndpointMode | string;
  glossary: string;
  originalPercent: number;
  mineEnabled: boolean;
  theirsEnabled: boolean;
  hotkeysEnabled: boolean;
  hotkeyToggle: string;
  hotkeyMute: string;
  hotkeyBypass: string;
  hotkeyFloating: string;
  autoSave: boolean;
  recordsDir: string;
  autostart: boolean;
  closeToTray: boolean;
  theme: Theme | string;
  floatingOnStart: boolean;
  autoStopMinutes: number;
  halfDuplex: boolean;
  silenceGate: boolean;
}

export interface Language {
  code: string;
  name: string;
}

export interface Voice {
  id: string;
  gender: 'male' | 'female' | string;
  lang: string;
}

export interface Catalog {
  sttModel: string;
  ttsModel: string;
  languages: Language[];
  voices: Voice[];
}

export interface UsageSession {
  id: string | number;
  startedAt: number;
  endedAt: number | null;
  usedSeconds: number;
  state: string;
}

export type BillingEnd = 'outOfBalance' | 'disabled' | 'unauthorized' | 'unreachable';

export interface AccountSnapshot {
  signedIn: boolean;
  username: string;
  balanceSeconds: number;
  monthUsedSeconds: number;
  recentSessions: UsageSession[];
  /** Milliseconds since 1970 of the last successful profile refresh; 0 before the first. */
  updatedAt: number;
  offline: boolean;
  remembered: boolean;
  ended: BillingEnd | string | null;
  notice: 'expired' | 'disabled' | 'forgetFailed' | string | null;
}

export type Side = 'mine' | 'theirs';
export type DirectionState = 'idle' | 'listening' | 'translating' | 'speaking';
export type ErrorKind = 'auth' | 'network' | 'device' | 'service' | 'other';

export interface DirectionStatus {
  side: Side;
  connected: boolean;
  state: DirectionState;
  muted: boolean;
  paused: boolean;
  bypass: boolean;
  echoGuard: boolean;
  inputLevel: number;
  outputLevel: number;
  inputOk: boolean;
  outputOk: boolean;
  speechBufferedMs: number;
  sentPackets: number;
  gatedPackets: number;
  droppedPackets: number;
  idleMs: number;
}

export interface ServiceStatus {
  running: boolean;
  micAttached: boolean;
  speakerAttached: boolean;
  micInUse: boolean;
  speakerInUse: boolean;
  version: string | null;
  /** Why a run would not reach the meeting ('' when nothing does): see service_problem.ts. */
  problem: string;
}

export interface SessionStatus {
  running: boolean;
  directions: DirectionStatus[];
  sessionSeconds: number;
  monthSeconds: number;
  balanceSeconds: number;
  service: ServiceStatus;
  floatingVisible: boolean;
}

export type PipelineEvent =
  | {
      kind: 'segment';
      side: Side;
      id: number;
      original: string;
      originalPartial: string;
      translation: string;
      done: boolean;
    }
  | { kind: 'connection'; side: Side; connected: boolean }
  | { kind: 'error'; side: Side; error: ErrorKind; message: string };

export type SetupStage = 'verify' | 'download' | 'install' | 'devices';

export interface SetupProgress {
  stage: SetupStage;
  received: number;
  total: number | null;
}

export type SetupErrorCode =
  'offline' | 'installFailed' | 'hash' | 'cancelled' | 'helperMissing' | 'uacDenied' | 'rebootRequired';

export interface SetupError {
  code: SetupErrorCode | string;
  detail: string;
}

export interface SystemCheck {
  platform: string;
  osBuild: number;
  osVersion: string;
  osOk: boolean;
  arch: string;
  archOk: boolean;
  webview: string | null;
  driverInstalled: boolean;
  driverVersion: string | null;
  bundledVersion: string;
  driverOutdated: boolean;
  serviceRunning: boolean;
  devicesReady: boolean;
  /** The cause the main window's banner names, for the same status. */
  serviceProblem: string;
  micPermission: string;
  networkOk: boolean;
  usbClient: UsbClient;
}

/** The kernel's USB/IP client (vhci-hcd) and what brings it on this machine. */
export interface UsbClient {
  state: 'loaded' | 'installed' | 'missing' | string;
  kernel: string;
  /** Missing: an installed kernel that has the module ('' when none). */
  otherKernel: string;
  /** Missing and no installed kernel has it: the package that brings it ('' when unknown). */
  package: string;
  /** The package is a whole kernel: the machine restarts into it. */
  restart: boolean;
  /** This install's set-up as typed in a terminal. */
  setupCommand: string;
}

export interface DriverInfo {
  version: string;
  url: string;
  releasePage: string;
  sha256: string;
}

export interface DeviceInfo {
  id: string;
  name: string;
  isDefault: boolean;
  sampleRate: number | null;
  channels: number | null;
}

export interface RealDevices {
  inputs: DeviceInfo[];
  outputs: DeviceInfo[];
}

export interface HotkeyStatus {
  action: 'toggle' | 'mute' | 'bypass' | 'floating' | string;
  keys: string;
  ok: boolean;
  error: string | null;
}

export interface SaveSettingsReply {
  hotkeys: HotkeyStatus[];
}

export interface SoundTestResult {
  original: string;
  translation: string;
}

export interface AppInfo {
  version: string;
  notices: string;
}

export interface ServerConfigReply {
  allowRegister: boolean;
  reachable: boolean;
  /** The account server as the user may know it: its host, and the port when not the usual one. */
  server: string;
}

/** A sign-in the account server could not answer: which server it was. */
export interface UnreachableRejection {
  code: 'unreachable';
  server: string;
  message: string;
}

/** What a window's status store holds until the first "session-status" event. */
export function defaultSessionStatus(): SessionStatus {
  return {
    running: false,
    directions: [],
    sessionSeconds: 0,
    monthSeconds: 0,
    balanceSeconds: 0,
    service: {
      running: false,
      micAttached: false,
      speakerAttached: false,
      micInUse: false,
      speakerInUse: false,
      version: null,
      problem: 'notRunning',
    },
    floatingVisible: false,
  };
}
