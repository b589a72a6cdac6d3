import { describe, expect, it } from 'vitest';
import { parseRoute } from '../src/route';
import { chooseScreen, shouldCloseOwnWindow, type ScreenName } from '../src/screen_choice';
import { sampleAccount, sampleSettings } from '../src/testing/records';

describe('parseRoute', () => {
  it.each([
    ['', ''],
    ['#', ''],
    ['#/', ''],
    ['#/floating', 'floating'],
    ['#/settings', 'settings'],
    ['#settings', 'settings'],
    ['#//settings', '/settings'],
    ['#/unknown', 'unknown'],
  ])('%j gives %j', (hash, route) => expect(parseRoute(hash)).toBe(route));
});

describe('chooseScreen', () => {
  type Row = [
    route: string,
    loaded: 'both' | 'settings' | 'account' | 'none',
    signedIn: boolean,
    done: boolean,
    hold: boolean,
    screen: ScreenName,
  ];
  const rows: Row[] = [
    ['floating', 'none', false, false, false, 'floating'],
    ['floating', 'both', true, true, false, 'floating'],
    ['', 'none', true, true, false, 'loading'],
    ['', 'settings', true, true, false, 'loading'],
    ['', 'account', true, true, false, 'loading'],
    ['settings', 'settings', true, true, false, 'loading'],
    ['settings', 'both', true, false, false, 'settings'],
    ['settings', 'both', false, true, false, 'settings'],
    ['', 'both', false, true, false, 'signin'],
    ['', 'both', true, true, true, 'signin'],
    ['', 'both', false, false, true, 'signin'],
    ['', 'both', true, true, false, 'main'],
    ['', 'both', true, false, false, 'wizard'],
    ['unknown', 'both', true, true, false, 'main'],
    ['unknown', 'both', true, false, false, 'wizard'],
    ['unknown', 'both', false, false, false, 'signin'],
    ['unknown', 'none', false, false, false, 'loading'],
  ];
  it.each(rows)(
    'route %j, loaded %s, signed in %s, done %s, hold %s: %s',
    (route, loaded, signedIn, done, hold, screen) => {
      const settings =
        loaded === 'both' || loaded === 'settings' ? sampleSettings({ onboardingDone: done }) : undefined;
      const account = loaded === 'both' || loaded === 'account' ? sampleAccount({ signedIn }) : undefined;
      expect(chooseScreen({ route, settings, account, registrationHold: hold })).toBe(screen);
    },
  );
});

describe('shouldCloseOwnWindow', () => {
  it.each([
    ['settings', sampleAccount({ signedIn: false }), true],
    ['settings', sampleAccount({ signedIn: true }), false],
    ['settings', undefined, false],
    ['', sampleAccount({ signedIn: false }), false],
    ['floating', sampleAccount({ signedIn: false }), false],
  ] as const)('route %j', (route, account, close) => {
    expect(shouldCloseOwnWindow(route, account)).toBe(close);
  });
});
