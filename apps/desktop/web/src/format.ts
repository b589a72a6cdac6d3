// Pure formatting and derivation helpers shared by the screens.

import { lookupText, type TextKey } from './texts';
import type { AccountSnapshot, Catalog, ErrorKind, SessionStatus, Settings } from './types';

const two = (n: number) => String(n).padStart(2, '0');

/** 2:05, 0:59; from an hour on 1:02:05. */
export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const m = Math.floor(s / 60);
  const r = s % 60;
  if (m >= 60) return `${Math.floor(m / 60)}:${two(m % 60)}:${two(r)}`;
  return `${m}:${two(r)}`;
}

export function formatBytes(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

export function floorMinutes(seconds: number): number {
  return seconds < 0 ? 0 : Math.floor(seconds / 60);
}

export function roundMinutes(seconds: number): number {
  return seconds < 0 ? 0 : Math.floor(seconds / 60 + 0.5);
}

function localMidnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Today / yesterday / a date, in local time; `now` is a parameter so tests can fix the clock. */
export function formatWhen(unixSeconds: number, now: Date = new Date()): string {
  const t = new Date(unixSeconds * 1000);
  const hm = `${two(t.getHours())}:${two(t.getMinutes())}`;
  // Rounded so that a day of 23 or 25 hours (daylight saving) still counts as one day.
  const days = Math.round((localMidnight(now) - localMidnight(t)) / 86400000);
  if (days === 0) return lookupText('time.today', { hm });
  if (days === 1) return lookupText('time.yesterday', { hm });
  return lookupText('time.date', { m: t.getMonth() + 1, d: t.getDate(), hm });
}

/**
 * The one balance every view shows: while a run lasts the status's figure (the lease keeper counts
 * the granted time down, where the account still holds the figure the lease was granted at),
 * otherwise the account's.
 */
export function shownBalanceSeconds(account: AccountSnapshot | undefined, status: SessionStatus): number {
  if (status.running) return status.balanceSeconds;
  return account?.balanceSeconds ?? 0;
}

/** Whether the shown balance is a figure at all: not before a profile was read (offline at start). */
export function balanceKnown(account: AccountSnapshot | undefined, status: SessionStatus): boolean {
  return status.running || (account !== undefined && account.updatedAt > 0);
}

/** Minutes used, counted up: a started minute shows, so balance and usage add up to what there was. */
export function usedMinutes(seconds: number): number {
  return seconds <= 0 ? 0 : Math.ceil(seconds / 60);
}

export function isOutOfBalance(account: AccountSnapshot | undefined, status: SessionStatus): boolean {
  return !status.running && account !== undefined && account.updatedAt > 0 && account.balanceSeconds <= 0;
}

export function avatarLetter(userName: string): string {
  const first = Array.from(userName)[0];
  return first === undefined ? '?' : first.toUpperCase();
}

export function catalogLanguageName(catalog: Catalog | undefined, code: string): string {
  return catalog?.languages.find((l) => l.code === code)?.name ?? code;
}

export function languageTag(code: string): string {
  return code === 'zh' ? '中' : code.toUpperCase();
}

export interface LanguagePair {
  mine: string;
  theirs: string;
  mineTag: string;
  theirsTag: string;
}

/** Until the settings are known (the floating bar draws before them) the pair is zh ⇄ en. */
export function languagePair(settings: Settings | undefined, catalog: Catalog | undefined): LanguagePair {
  const mineCode = settings?.myLanguage ?? 'zh';
  const theirsCode = settings?.theirLanguage ?? 'en';
  return {
    mine: catalogLanguageName(catalog, mineCode),
    theirs: catalogLanguageName(catalog, theirsCode),
    mineTag: languageTag(mineCode),
    theirsTag: languageTag(theirsCode),
  };
}

/** How many of the level meter's 12 bars a linear level (0..1) lights: -60 dBFS to 0 dBFS. */
export function litBars(level: number): number {
  const db = level > 0 ? 20 * Math.log10(level) : -Infinity;
  const fraction = Math.min(1, Math.max(0, (db + 60) / 60));
  return Math.round(fraction * 12);
}

const ERROR_KINDS: readonly ErrorKind[] = ['auth', 'network', 'device', 'service', 'other'];

/** The banner title of a direction's error kind; a kind this page does not know counts as "other". */
export function errorKindTitle(kind: string): string {
  const known: ErrorKind = (ERROR_KINDS as readonly string[]).includes(kind) ? (kind as ErrorKind) : 'other';
  return lookupText(`banner.${known}.title`);
}

function rawText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// Errors of the system a user can meet, by what their raw (English) text says, first match wins.
const USER_ERRORS: readonly [RegExp, TextKey][] = [
  [/sound server/i, 'error.soundServer'],
  [/enumerating (input|output) devices|querying .* format/i, 'error.deviceList'],
  [/no space left/i, 'error.diskFull'],
  [/read-only file system/i, 'error.readOnly'],
  [/permission denied|operation not permitted/i, 'error.permission'],
  [/no such file or directory|not a directory/i, 'error.noSuchFile'],
  [/no such device|device .*not found|unplugged/i, 'error.deviceMissing'],
  [/native bridge unavailable|malformed reply from the native side/i, 'error.bridge'],
];

// Speech-service errors by kind, first match wins; the service's own words follow as a second line.
const SPEECH_ERRORS: readonly [RegExp, TextKey][] = [
  [/Soniox (?:STT|TTS) error 400: .*model/i, 'error.speechModel'],
  [/Soniox (?:STT|TTS) error 40[13]|invalid api key/i, 'error.speechKey'],
  [/Soniox (?:STT|TTS) error (?:402|429)/, 'error.speechLimit'],
  [/Soniox (?:STT|TTS) error 5\d\d/, 'error.speechBusy'],
  [
    /connecting to wss?:\/\/|STT connection error|TTS connection closed|speech synthesis did not finish/i,
    'error.speechNetwork',
  ],
];
const SERVICE_WORDS = /Soniox (?:STT|TTS) error (\d+: .*)$/s;
// The second line stays short: the service's text is its to choose.
const MAX_CAUSE_LENGTH = 160;

function speechErrorText(raw: string): string | undefined {
  const key = SPEECH_ERRORS.find(([pattern]) => pattern.test(raw))?.[1];
  if (!key) return undefined;
  const words = SERVICE_WORDS.exec(raw)?.[1] ?? raw;
  const cause = words.length > MAX_CAUSE_LENGTH ? `${words.slice(0, MAX_CAUSE_LENGTH)}…` : words;
  return lookupText('error.speechCause', { text: lookupText(key), cause });
}

// "cannot write "/home/x/a.md": Permission denied" names the path the user chose; the native side
// quotes (and cuts) the paths it names, older texts did not.
const FILE_PATH = /cannot (?:write|create|remove|open|read)(?: in)?(?: the folder)? (?:"(\/[^"]*)"|(\/[^:]*)):/;

/**
 * A native error as a text in the page's language that says what to do. A text that is already
 * in it (the native side's own messages) stays as it is; the raw text goes to the console, and
 * the native side logs every refused command.
 */
export function userErrorText(raw: string): string {
  if (/[\u3400-\u9fff]/.test(raw)) return raw;
  console.warn(`native error: ${raw}`);
  const speech = speechErrorText(raw);
  if (speech) return speech;
  const key = USER_ERRORS.find(([pattern]) => pattern.test(raw))?.[1] ?? 'error.generic';
  const found = FILE_PATH.exec(raw);
  const path = found?.[1] ?? found?.[2];
  const text = lookupText(key);
  return path &&
    (key === 'error.permission' || key === 'error.noSuchFile' || key === 'error.diskFull' || key === 'error.readOnly')
    ? lookupText('error.atPath', { path, text })
    : text;
}

/** A command's rejection as the text to show; commands reject with texts. */
export function rejectionText(reason: unknown): string {
  return userErrorText(rawText(reason));
}
