// Which screen a window shows: a pure function of its route, its stores and the registration hold.

import type { AccountSnapshot, Settings } from './types';

export type ScreenName = 'floating' | 'loading' | 'settings' | 'signin' | 'main' | 'wizard';

export interface ScreenInputs {
  route: string;
  settings: Settings | undefined;
  account: AccountSnapshot | undefined;
  registrationHold: boolean;
}

export function chooseScreen({ route, settings, account, registrationHold }: ScreenInputs): ScreenName {
  if (route === 'floating') return 'floating';
  if (!settings || !account) return 'loading';
  if (route === 'settings') return 'settings';
  if (!account.signedIn || registrationHold) return 'signin';
  if (settings.onboardingDone) return 'main';
  return 'wizard';
}

/** A settings window never outlives a sign-out. */
export function shouldCloseOwnWindow(route: string, account: AccountSnapshot | undefined): boolean {
  return route === 'settings' && account !== undefined && !account.signedIn;
}
