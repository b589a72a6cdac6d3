// Sample records as the native side sends them, for tests and the browser test's fake side.

import type { AccountSnapshot, Catalog, DirectionStatus, Settings } from '../types';

export function sampleSettings(patch: Partial<Settings> = {}): Settings {
  return {
    onboardingDone: false,
    onboardingStep: 0,
    micId: '',
    headphonesId: '',
    myLanguage: 'zh',
    theirLanguage: 'en',
    theirAutoDetect: false,
    theirVoice: 'Adrian',
    myVoice: 'Meilin',
    speed: 1.15,
    endpointMode: 'balanced',
    glossary: '',
    originalPercent: 0,
    mineEnabled: true,
    theirsEnabled: true,
    hotkeysEnabled: true,
    hotkeyToggle: 'Ctrl+Alt+T',
    hotkeyMute: 'Ctrl+Alt+M',
    hotkeyBypass: 'Ctrl+Alt+B',
    hotkeyFloating: 'Ctrl+Alt+F',
    autoSave: true,
    recordsDir: '',
    autostart: false,
    closeToTray: true,
    theme: 'system',
    floatingOnStart: true,
    autoStopMinutes: 10,
    halfDuplex: true,
    silenceGate: true,
    ...patch,
  };
}

export function sampleAccount(patch: Partial<AccountSnapshot> = {}): AccountSnapshot {
  return {
    signedIn: true,
    username: 'lin',
    balanceSeconds: 3600,
    monthUsedSeconds: 600,
    recentSessions: [],
    updatedAt: 1_700_000_000_000,
    offline: false,
    remembered: true,
    ended: null,
    notice: null,
    ...patch,
  };
}

export function sampleCatalog(): Catalog {
  return {
    sttModel: 'stt-rt-v6',
    ttsModel: 'tts-rt-v2',
    languages: [
      { code: 'zh', name: '中文' },
      { code: 'en', name: '英语' },
      { code: 'ja', name: '日语' },
    ],
    voices: [
      { id: 'Adrian', gender: 'male', lang: 'en' },
      { id: 'Meilin', gender: 'female', lang: 'zh' },
    ],
  };
}

export function sampleDirection(side: 'mine' | 'theirs', patch: Partial<DirectionStatus> = {}): DirectionStatus {
  return {
    side,
    connected: true,
    state: 'idle',
    muted: false,
    paused: false,
    bypass: false,
    echoGuard: false,
    inputLevel: 0,
    outputLevel: 0,
    inputOk: true,
    outputOk: true,
    speechBufferedMs: 0,
    sentPackets: 0,
    gatedPackets: 0,
    droppedPackets: 0,
    idleMs: 0,
    ...patch,
  };
}
