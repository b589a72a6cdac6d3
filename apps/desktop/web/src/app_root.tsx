// The root of every window's page: the stores, the theme, the route and the choice of screen.

import { Component, type ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { WindowOps } from './native';
import { useRoute } from './route';
import { chooseScreen, shouldCloseOwnWindow } from './screen_choice';
import { FloatingBar } from './screens/floating_bar';
import { MainScreen } from './screens/main_window';
import { WizardScreen } from './screens/setup_wizard';
import { SettingsScreen } from './screens/settings_window';
import { SignInScreen } from './screens/sign_in';
import { StoresContext, createWindowStores, type WindowStores } from './stores';
import { useStore } from './store';
import { lookupText } from './texts';
import { AppliedThemeContext, useThemeApplier } from './theme';

export function AppRoot({ stores: given }: { stores?: WindowStores }) {
  const [stores] = useState(() => given ?? createWindowStores());
  useEffect(() => stores.start(), [stores]);

  const route = useRoute();
  const settings = useStore(stores.settings);
  const account = useStore(stores.account);
  const [registrationHold, setRegistrationHold] = useState(false);
  const applied = useThemeApplier(settings?.theme);

  const closeOwnWindow = shouldCloseOwnWindow(route, account);
  useEffect(() => {
    if (closeOwnWindow) void WindowOps.close();
  }, [closeOwnWindow]);

  const floating = route === 'floating';
  useEffect(() => {
    // Makes body and root transparent so only the bar's own shapes show in its window.
    document.body.classList.toggle('floating-body', floating);
  }, [floating]);

  const screen = chooseScreen({ route, settings, account, registrationHold });
  return (
    <StoresContext.Provider value={stores}>
      <AppliedThemeContext.Provider value={applied}>
        {screen === 'floating' && <FloatingBar />}
        {screen === 'loading' && <p class="booting">{lookupText('common.loading')}</p>}
        {screen === 'settings' && <SettingsScreen />}
        {screen === 'signin' && <SignInScreen onRegistrationHold={setRegistrationHold} />}
        {screen === 'main' && <MainScreen />}
        {screen === 'wizard' && <WizardScreen />}
      </AppliedThemeContext.Provider>
    </StoresContext.Provider>
  );
}

interface CrashState {
  error: unknown;
}

/** Replaces the whole page when drawing a view throws; errors of handlers and promises go to FatalLog. */
export class CrashScreen extends Component<{ children: ComponentChildren }, CrashState> {
  state: CrashState = { error: undefined };

  componentDidCatch(error: unknown): void {
    console.error(error);
    this.setState({ error: error ?? 'unknown error' });
  }

  render() {
    const { error } = this.state;
    if (error === undefined) return this.props.children;
    const message = error instanceof Error ? error.message : String(error);
    const stack = error instanceof Error && error.stack ? error.stack : '';
    return (
      <div class="crash" role="alert">
        <strong>{lookupText('crash.title')}</strong>
        <pre>{`${message}\n${stack}`}</pre>
        <div>
          <button type="button" class="secondary-button" onClick={() => window.location.reload()}>
            {lookupText('crash.reload')}
          </button>
        </div>
      </div>
    );
  }
}
