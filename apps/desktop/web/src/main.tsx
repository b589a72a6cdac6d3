import { render } from 'preact';
import { AppRoot, CrashScreen } from './app_root';
import { installEventReceiver } from './bridge';
import { installFatalLog } from './fatal_log';
import './style.css';

installFatalLog();
installEventReceiver();

const root = document.getElementById('root');
if (root) {
  root.textContent = '';
  render(
    <CrashScreen>
      <AppRoot />
    </CrashScreen>,
    root,
  );
}
