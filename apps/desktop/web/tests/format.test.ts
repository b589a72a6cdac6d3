import { describe, expect, it } from 'vitest';
import {
  avatarLetter,
  catalogLanguageName,
  errorKindTitle,
  floorMinutes,
  formatBytes,
  formatClock,
  formatWhen,
  isOutOfBalance,
  languagePair,
  languageTag,
  roundMinutes,
  shownBalanceSeconds,
  userErrorText,
} from '../src/format';
import { sampleAccount, sampleCatalog, sampleSettings } from '../src/testing/records';
import { defaultSessionStatus } from '../src/types';

describe('number formats', () => {
  it.each([
    [0, '0:00'],
    [59, '0:59'],
    [125, '2:05'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000, '10:00:00'],
  ])('formatClock(%d) = %s', (s, text) => expect(formatClock(s)).toBe(text));

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1572864, '1.5 MB'],
  ])('formatBytes(%d) = %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [119, 1, 2],
    [-30, 0, 0],
    [89, 1, 1],
    [90, 1, 2],
    [0, 0, 0],
  ])('minutes of %d s: floor %d, round %d', (s, floor, round) => {
    expect(floorMinutes(s)).toBe(floor);
    expect(roundMinutes(s)).toBe(round);
  });
});

describe('formatWhen (zone Europe/Berlin)', () => {
  const at = (iso: string) => new Date(iso).getTime() / 1000;
  // 2024-03-31 is the spring change to summer time in Berlin: that day has 23 hours.
  const cases: [string, string, string][] = [
    ['2024-06-12T09:30:00+02:00', '2024-06-12T10:00:00+02:00', '今天 09:30'],
    ['2024-06-11T23:59:00+02:00', '2024-06-12T00:01:00+02:00', '昨天 23:59'],
    ['2024-06-10T07:05:00+02:00', '2024-06-12T10:00:00+02:00', '6 月 10 日 07:05'],
    ['2024-06-13T07:05:00+02:00', '2024-06-12T10:00:00+02:00', '6 月 13 日 07:05'],
    ['2024-03-30T12:00:00+01:00', '2024-03-31T12:00:00+02:00', '昨天 12:00'],
    ['2024-10-26T23:00:00+02:00', '2024-10-27T23:00:00+01:00', '昨天 23:00'],
    ['2023-12-31T18:00:00+01:00', '2024-01-01T09:00:00+01:00', '昨天 18:00'],
  ];
  it.each(cases)('%s seen at %s gives %s', (when, now, text) => {
    expect(formatWhen(at(when), new Date(now))).toBe(text);
  });
});

describe('balance', () => {
  const idle = defaultSessionStatus();
  const running = { ...defaultSessionStatus(), running: true, balanceSeconds: 42 };

  it('shows the running lease while a run is active, else the account', () => {
    expect(shownBalanceSeconds(sampleAccount({ balanceSeconds: 900 }), running)).toBe(42);
    expect(shownBalanceSeconds(sampleAccount({ balanceSeconds: 900 }), idle)).toBe(900);
    expect(shownBalanceSeconds(undefined, idle)).toBe(0);
  });

  it.each([
    ['idle, refreshed, empty', sampleAccount({ balanceSeconds: 0 }), idle, true],
    ['idle, refreshed, negative', sampleAccount({ balanceSeconds: -5 }), idle, true],
    ['idle, never refreshed', sampleAccount({ balanceSeconds: 0, updatedAt: 0 }), idle, false],
    ['idle, balance left', sampleAccount({ balanceSeconds: 1 }), idle, false],
    ['running, empty', sampleAccount({ balanceSeconds: 0 }), running, false],
    ['account unknown', undefined, idle, false],
  ] as const)('isOutOfBalance: %s', (_name, account, status, expected) => {
    expect(isOutOfBalance(account, status)).toBe(expected);
  });
});

describe('names and tags', () => {
  it.each([
    ['lin', 'L'],
    ['', '?'],
    ['张三', '张'],
    ['😀x', '😀'],
  ])('avatarLetter(%s) = %s', (name, letter) => expect(avatarLetter(name)).toBe(letter));

  it.each([
    ['zh', '中'],
    ['en', 'EN'],
    ['pt-br', 'PT-BR'],
  ])('languageTag(%s) = %s', (code, tag) => expect(languageTag(code)).toBe(tag));

  it('names a language from the catalog, or by its code', () => {
    expect(catalogLanguageName(sampleCatalog(), 'ja')).toBe('日语');
    expect(catalogLanguageName(sampleCatalog(), 'xx')).toBe('xx');
    expect(catalogLanguageName(undefined, 'ja')).toBe('ja');
  });

  it.each([
    [
      'known settings and catalog',
      sampleSettings({ myLanguage: 'ja', theirLanguage: 'zh' }),
      sampleCatalog(),
      { mine: '日语', theirs: '中文', mineTag: 'JA', theirsTag: '中' },
    ],
    [
      'settings not yet known',
      undefined,
      sampleCatalog(),
      { mine: '中文', theirs: '英语', mineTag: '中', theirsTag: 'EN' },
    ],
    [
      'catalog not yet known',
      sampleSettings(),
      undefined,
      { mine: 'zh', theirs: 'en', mineTag: '中', theirsTag: 'EN' },
    ],
  ] as const)('languagePair: %s', (_name, settings, catalog, pair) => {
    expect(languagePair(settings, catalog)).toEqual(pair);
  });
});

describe('errorKindTitle', () => {
  it.each([
    ['auth', '翻译服务不可用'],
    ['network', '网络连接中断'],
    ['device', '音频设备不可用'],
    ['service', 'Vexorandel 音频服务未运行'],
    ['other', '出现问题'],
    ['quota', '出现问题'],
  ])('%s: %s', (kind, title) => expect(errorKindTitle(kind)).toBe(title));
});

describe('userErrorText', () => {
  it('names the path of a file error, quoted as the native side sends it or bare', () => {
    const cases: [string, string][] = [
      [
        'cannot create the folder "/home/lin/notes": Permission denied (os error 13)',
        '/home/lin/notes：没有权限访问，请换一个位置，或检查文件夹的权限后重试。',
      ],
      [
        'cannot write "/home/lin/a: b.md": No such file or directory (os error 2)',
        '/home/lin/a: b.md：找不到这个文件或文件夹，它可能已被移动或删除，请检查后重试。',
      ],
      [
        'cannot write /home/lin/a.md: Permission denied',
        '/home/lin/a.md：没有权限访问，请换一个位置，或检查文件夹的权限后重试。',
      ],
    ];
    for (const [raw, shown] of cases) expect(userErrorText(raw)).toBe(shown);
  });
});
