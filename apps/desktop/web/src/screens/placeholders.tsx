// Stand-ins for the screens that are still to come; each shows the shared pieces in its place so
// that the route and theme tests have something real to look at.

import { BrandMark, LevelMeter, StatusPill, ThemeToggle, ToggleSwitch } from '../components/controls';
import { useLanguagePair, useSettings, useSettingsStore, useStatus } from '../stores';
import { lookupText } from '../texts';

function Header({ withThemeToggle }: { withThemeToggle: boolean }) {
  const status = useStatus();
  return (
    <header class="main-header">
      <BrandMark />
      <StatusPill state={status.running ? 'connected' : 'idle'} />
      <div class="header-actions">{withThemeToggle && <ThemeToggle />}</div>
    </header>
  );
}

function SampleBody() {
  const settings = useSettings();
  const store = useSettingsStore();
  const status = useStatus();
  const pair = useLanguagePair(settings);
  const mine = status.directions.find((d) => d.side === 'mine');
  return (
    <section class="placeholder-body">
      <p>{lookupText('app.engine', { mine: pair.mine, theirs: pair.theirs })}</p>
      <LevelMeter level={mine?.inputLevel ?? 0} />
      <div class="placeholder-row">
        <ToggleSwitch
          checked={settings?.autoSave ?? false}
          label={lookupText('common.open')}
          onChange={(autoSave) => void store.update({ autoSave })}
        />
        <span>{lookupText(status.running ? 'state.listening' : 'state.notStarted')}</span>
      </div>
      <div class="placeholder-row">
        <button type="button" class="primary-button">{lookupText('common.continue')}</button>
        <button type="button" class="secondary-button">{lookupText('common.back')}</button>
        <button type="button" class="text-button">{lookupText('common.skip')}</button>
      </div>
    </section>
  );
}

function StandIn({ screen, withThemeToggle }: { screen: string; withThemeToggle: boolean }) {
  return (
    <div class="window" data-screen={screen}>
      <Header withThemeToggle={withThemeToggle} />
      <SampleBody />
    </div>
  );
}

export const WizardScreen = () => <StandIn screen="wizard" withThemeToggle={false} />;
