// The table of page operations (one native command each) and the table of event subscriptions.
// Screens call these, never `invoke` or `listen` with a bare name.

import { invoke, listen, type Unlisten } from './bridge';
import type {
  AccountSnapshot,
  AppInfo,
  Catalog,
  DriverInfo,
  HotkeyStatus,
  PipelineEvent,
  RealDevices,
  SaveSettingsReply,
  ServerConfigReply,
  SessionStatus,
  Settings,
  SetupProgress,
  SoundTestResult,
  SystemCheck,
} from './types';

export const NativeCommands = {
  getSettings: () => invoke<Settings>('get_settings'),
  saveSettings: (settings: Settings) => invoke<SaveSettingsReply>('save_settings', { settings }),
  accountInfo: () => invoke<AccountSnapshot>('account_info'),
  sessionStatus: () => invoke<SessionStatus | null>('session_status'),
  catalog: () => invoke<Catalog>('catalog'),
  serverConfig: () => invoke<ServerConfigReply>('server_config'),
  login: (username: string, password: string, remember: boolean) =>
    invoke<AccountSnapshot>('login', { username, password, remember }),
  register: (username: string, password: string) =>
    invoke<AccountSnapshot>('register', { username, password, remember: true }),
  logout: () => invoke<null>('logout'),
  refreshAccount: () => invoke<AccountSnapshot>('refresh_account'),
  realDevices: () => invoke<RealDevices>('real_devices'),
  testTone: (deviceId: string) => invoke<null>('test_tone', { deviceId }),
  startMonitor: (deviceId: string) => invoke<null>('start_monitor', { deviceId }),
  monitorLevel: () => invoke<number>('monitor_level'),
  stopMonitor: () => invoke<null>('stop_monitor'),
  hotkeyStatus: () => invoke<HotkeyStatus[]>('hotkey_status'),
  trayAvailable: () => invoke<boolean>('tray_available'),
  autostartEnabled: () => invoke<boolean>('autostart_enabled'),
  suspendHotkeys: (suspend: boolean) => invoke<HotkeyStatus[]>('suspend_hotkeys', { suspend }),
  previewVoice: (language: string, voice: string, speed: number) =>
    invoke<null>('preview_voice', { language, voice, speed }),
  systemCheck: () => invoke<SystemCheck>('system_check'),
  driverInfo: () => invoke<DriverInfo>('driver_info'),
  installDriver: (manualPath: string | null) => invoke<null>('install_driver', { manualPath }),
  cancelInstall: () => invoke<null>('cancel_install'),
  pickDriverFile: () => invoke<string | null>('pick_driver_file'),
  soundTestMine: () => invoke<SoundTestResult>('sound_test_mine', { seconds: 5 }),
  soundTestTheirs: () => invoke<SoundTestResult>('sound_test_theirs'),
  setOnboarding: (done: boolean, step: number) => invoke<null>('set_onboarding', { done, step }),
  startSession: () => invoke<null>('start_session'),
  stopSession: () => invoke<null>('stop_session'),
  toggleMute: () => invoke<null>('toggle_mute'),
  toggleBypass: () => invoke<null>('toggle_bypass'),
  togglePause: () => invoke<null>('toggle_pause'),
  setOriginalGain: (percent: number) =>
    invoke<null>('set_original_gain', { percent: Math.min(100, Math.max(0, Math.round(percent))) }),
  setFloating: (visible: boolean) => invoke<null>('set_floating', { visible }),
  setFloatingCompact: (compact: boolean) => invoke<null>('set_floating_compact', { compact }),
  openSettings: () => invoke<null>('open_settings'),
  showMain: () => invoke<null>('show_main'),
  openUrl: (url: string) => invoke<null>('open_url', { url }),
  exportTranscript: (fileName: string, extension: string, content: string) =>
    invoke<string | null>('export_transcript', { fileName, extension, content }),
  autoSaveTranscript: (fileName: string, content: string) =>
    invoke<string | null>('auto_save_transcript', { fileName, content }),
  recordsDir: () => invoke<string>('records_dir'),
  pickFolder: () => invoke<string | null>('pick_folder'),
  appInfo: () => invoke<AppInfo>('app_info'),
} as const;

/** Operations on the page's own window, carried out by the native window host, not by a command. */
export const WindowOps = {
  close: () => invoke<null>('window:close'),
  startDragging: () => invoke<null>('window:start_dragging'),
} as const;

function subscription<T>(event: string) {
  return (handler: (payload: T) => void): Promise<Unlisten> => listen<T>(event, handler);
}

export const NativeEvents = {
  status: subscription<SessionStatus>('session-status'),
  pipeline: subscription<PipelineEvent>('pipeline-event'),
  settings: subscription<Settings>('settings-changed'),
  sessionChanged: subscription<boolean>('session-changed'),
  autoStopped: subscription<number>('auto-stopped'),
  appError: subscription<string>('app-error'),
  confirmStart: subscription<null>('confirm-start'),
  account: subscription<AccountSnapshot>('account-changed'),
  setupProgress: subscription<SetupProgress>('setup-progress'),
} as const;

export type SubscriptionName = keyof typeof NativeEvents;
