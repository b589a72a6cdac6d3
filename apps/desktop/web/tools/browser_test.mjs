// Opens the built page in the system's chromium with a fake native side behind the real bridge
// (a stand-in WebKit message handler), checks the screen of each route and the theme switch, and
// saves light and dark screenshots. Needs dist/ (npm run build) and /usr/bin/chromium.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

const webDir = new URL('..', import.meta.url).pathname;
const dist = join(webDir, 'dist');
const shotDir = process.env.VX_SCREENSHOT_DIR || join(webDir, 'build', 'screenshots');
const chromiumPath = process.env.VX_CHROMIUM || '/usr/bin/chromium';
const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

// Serves dist/ like the native page server: any path that names no file gets the index page.
function startServer() {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    path = normalize(path).replace(/^(\.\.[/\\])+/, '');
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || path.endsWith('/')) file = join(dist, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const settings = (patch = {}) => ({
  onboardingDone: true,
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
});
const account = (patch = {}) => ({
  signedIn: true,
  username: 'lin',
  balanceSeconds: 3600,
  monthUsedSeconds: 600,
  recentSessions: [],
  updatedAt: 1700000000000,
  offline: false,
  remembered: true,
  ended: null,
  notice: null,
  ...patch,
});
const direction = (side, patch = {}) => ({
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
});
const status = (patch = {}) => ({
  running: true,
  directions: [
    direction('mine', { state: 'listening', inputLevel: 0.2, muted: true }),
    direction('theirs', { state: 'speaking', inputLevel: 0.05 }),
  ],
  sessionSeconds: 727,
  monthSeconds: 5430,
  balanceSeconds: 3000,
  service: {
    running: true,
    micAttached: true,
    speakerAttached: true,
    micInUse: true,
    speakerInUse: true,
    version: '0.1.0',
  },
  floatingVisible: true,
  ...patch,
});
const segment = (side, id, original, translation, done = true) => ({
  kind: 'segment',
  side,
  id,
  original,
  originalPartial: '',
  translation,
  done,
});
// A run under way: the status and a few transcript lines of each side.
const liveRun = [
  ['session-changed', true],
  ['session-status', status()],
  ['pipeline-event', segment('mine', 0, '大家好，我们开始吧。', "Hello everyone, let's get started.")],
  [
    'pipeline-event',
    segment('theirs', 0, 'Sounds good. Could you share the quarterly numbers first?', '好的。能先分享一下季度数据吗？'),
  ],
  ['pipeline-event', segment('mine', 1, '当然，我先共享屏幕', '', false)],
];
const barSize = { width: 560, height: 116 };
const catalog = {
  sttModel: 'stt-rt-v5',
  ttsModel: 'tts-rt-v2',
  languages: [
    { code: 'zh', name: '中文' },
    { code: 'en', name: '英语' },
  ],
  voices: [],
};

// Runs in the page before its script: the WebKit message handler as the native side provides it.
function installFakeNative(replies) {
  // The failure line is a developer's; this harness wants it drawn so that a failure is seen.
  window.__vexorandelDebug = true;
  window.__fakeCalls = [];
  window.webkit = {
    messageHandlers: {
      vexorandel: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          window.__fakeCalls.push({ cmd, args });
          const value = Object.prototype.hasOwnProperty.call(replies, cmd) ? replies[cmd] : null;
          return Promise.resolve(JSON.stringify({ ok: true, value }));
        },
      },
    },
  };
}

const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
}

async function openPage(browser, base, route, replies, colorScheme = 'light', viewport = { width: 980, height: 720 }) {
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(installFakeNative, replies);
  await page.goto(`${base}/index.html${route}`);
  return { context, page, errors };
}

// Families fontconfig says cover Chinese; Chinese text drawn in none of them would show as boxes.
function chineseFamilies() {
  try {
    const out = execFileSync('fc-list', [':lang=zh', 'family'], { encoding: 'utf8' });
    return new Set(
      out
        .split('\n')
        .flatMap((line) => line.split(','))
        .map((f) => f.trim())
        .filter(Boolean),
    );
  } catch {
    return new Set();
  }
}

async function fontsUsedFor(context, page, selector) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts.map((f) => f.familyName);
}

// Under many banners the content scrolls and the transcript keeps a usable height; it comes into
// view once the content is scrolled to its end (the header stays put).
// The about section's notices, opened at their second library.
async function openNotices(page, name) {
  await page.locator('details.notices > summary').click();
  await page.locator('details.notice >> nth=1').locator('summary').click();
  const summaries = await page.locator('details.notice summary').allTextContents();
  check(summaries.join(',') === 'libstdc++6,libfmt9', `${name}: one entry per library (${summaries.join(',')})`);
}

// The registration's submit button is in view at the smallest window, without scrolling, also under an error.
async function checkRegisterFits(page, name) {
  // With its tallest content: an error above the fields (two passwords that differ).
  const fields = page.locator('.register-card input');
  await fields.nth(0).fill('new_user');
  await fields.nth(1).fill('password1');
  await fields.nth(2).fill('password2');
  await page.locator('.register-card button[type="submit"]').click();
  await page.waitForSelector('.register-card .inline-alert', { timeout: 5000 });
  const box = await page.locator('.register-card button[type="submit"]').boundingBox();
  const height = page.viewportSize().height;
  check(
    box !== null && box.y + box.height <= height,
    `${name}: the register button is in view (${JSON.stringify(box)})`,
  );
}

// A long user name stays inside the account menu.
async function checkNameInMenu(page, name) {
  const fits = await page.evaluate(() => {
    const menu = document.querySelector('.account-menu').getBoundingClientRect();
    const who = document.querySelector('.account-who strong').getBoundingClientRect();
    return who.right <= menu.right && who.left >= menu.left;
  });
  check(fits, `${name}: a 32-character name stays inside the account menu`);
}

async function checkTranscriptReachable(page, name) {
  const layout = await page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const content = document.querySelector('.main-content');
    const banners = document.querySelectorAll('.edge-banner, .balance-banner').length;
    const before = box('.transcript-panel').height;
    content.scrollTop = content.scrollHeight;
    const panel = box('.transcript-panel');
    return {
      banners,
      before,
      top: panel.top,
      bottom: panel.bottom,
      viewport: window.innerHeight,
      headerTop: box('.main-header').top,
      pageScroll: document.scrollingElement.scrollTop,
    };
  });
  check(layout.banners === 5, `${name}: every banner is shown (${layout.banners})`);
  check(layout.before >= 200, `${name}: the transcript keeps its height under the banners (${layout.before} px)`);
  check(
    layout.bottom <= layout.viewport + 0.5 && layout.top >= 0,
    `${name}: the transcript scrolls into view (${JSON.stringify(layout)})`,
  );
  check(
    layout.headerTop === 0 && layout.pageScroll === 0,
    `${name}: the header stays and the page itself does not scroll`,
  );
  await page.screenshot({ path: join(shotDir, `${name}-scrolled.png`) });
  // The other shots show the content as the user first sees it.
  await page.evaluate(() => {
    document.querySelector('.main-content').scrollTop = 0;
  });
}

const screenOf = (page) =>
  page.evaluate(() => document.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null);
const themeOf = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const callsOf = (page, cmd) => page.evaluate((c) => window.__fakeCalls.filter((x) => x.cmd === c), cmd);
const pushEvent = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__vexorandelEvent(n, p), [name, JSON.stringify(payload)]);

async function main() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('dist/ is missing: run the build first');
  if (!existsSync(chromiumPath)) throw new Error(`${chromiumPath} is missing: run scripts/setup`);
  mkdirSync(shotDir, { recursive: true });
  const server = await startServer();
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    timeout: 30000,
  });
  try {
    const signedIn = {
      get_settings: settings(),
      account_info: account(),
      catalog,
      real_devices: {
        inputs: [
          {
            id: 'alsa_input.usb-Headset (USB Audio)',
            name: 'USB Headset Microphone',
            isDefault: true,
            sampleRate: 48000,
            channels: 1,
          },
        ],
        outputs: [{ id: 'alsa_output.usb', name: 'USB Headset', isDefault: true, sampleRate: 48000, channels: 2 }],
      },
    };
    const routes = [
      ['#/', signedIn, 'main'],
      ['#/floating', signedIn, 'floating'],
      ['#/settings', signedIn, 'settings'],
      ['#/unknown', signedIn, 'main'],
      ['#/', { ...signedIn, account_info: account({ signedIn: false }) }, 'signin'],
      ['#/', { ...signedIn, get_settings: settings({ onboardingDone: false }) }, 'wizard'],
    ];
    for (const [route, replies, expected] of routes) {
      const { context, page, errors } = await openPage(browser, base, route, replies);
      await page.waitForSelector('[data-screen]', { timeout: 10000 }).catch(() => {});
      check((await screenOf(page)) === expected, `${route} shows ${expected}`);
      check(errors.length === 0 && !(await page.$('#fatal')), `${route} draws without failures ${errors.join('; ')}`);
      await context.close();
    }

    // Theme: "system" follows the system, the toggle saves the opposite, an event applies the saved one.
    const { context, page } = await openPage(browser, base, '#/', signedIn, 'dark');
    await page.waitForSelector('[data-screen="main"]');
    check((await themeOf(page)) === 'dark', 'theme "system" with a dark system is dark');
    await page.screenshot({ path: join(shotDir, 'main-dark.png') });
    const used = await fontsUsedFor(context, page, '.status-pill');
    const cjk = chineseFamilies();
    check(
      used.some((f) => cjk.has(f)),
      `Chinese text is drawn in a Chinese font (${used.join(', ')})`,
    );
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
    check(true, 'theme follows the system to light while the page is open');
    await page.screenshot({ path: join(shotDir, 'main-light.png') });
    await page.click('button[aria-label="切换深色主题"]');
    check((await themeOf(page)) === 'dark', 'the theme toggle applies dark at once');
    const saves = await callsOf(page, 'save_settings');
    check(saves.length === 1 && saves[0].args.settings.theme === 'dark', 'the theme toggle saves theme "dark"');
    await pushEvent(page, 'settings-changed', settings({ theme: 'light' }));
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light', null, {
      timeout: 5000,
    });
    check(true, 'a "settings-changed" event with theme light switches to light');
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(background === 'rgb(247, 249, 249)', `light palette on the body (${background})`);
    await context.close();

    // The settings window closes itself on sign-out.
    const settingsWindow = await openPage(browser, base, '#/settings', signedIn);
    await settingsWindow.page.waitForSelector('[data-screen="settings"]');
    await pushEvent(settingsWindow.page, 'account-changed', account({ signedIn: false }));
    await settingsWindow.page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === 'window:close'), null, {
      timeout: 5000,
    });
    check(true, 'the settings window asks to close on sign-out');
    await settingsWindow.page.screenshot({ path: join(shotDir, 'settings-light.png') });
    await settingsWindow.context.close();

    const settingsSize = { width: 860, height: 640 };
    const settingsReplies = {
      ...signedIn,
      get_settings: settings({ glossary: 'Vexorandel\n同传 = interpretation' }),
      account_info: account({
        recentSessions: [
          { id: 2, startedAt: 1700000000, endedAt: 1700001500, usedSeconds: 1500, state: 'finished' },
          { id: 1, startedAt: 1699900000, endedAt: 1699900130, usedSeconds: 130, state: 'timeout' },
        ],
      }),
      hotkey_status: [
        { action: 'toggle', keys: 'Ctrl+Alt+T', ok: true, error: null },
        { action: 'mute', keys: 'Ctrl+Alt+M', ok: false, error: '已被其他程序占用' },
        { action: 'bypass', keys: 'Ctrl+Alt+B', ok: true, error: null },
        { action: 'floating', keys: 'Ctrl+Alt+F', ok: true, error: null },
      ],
      monitor_level: 0.08,
      catalog: {
        ...catalog,
        voices: [
          { id: 'Adrian', gender: 'male', lang: 'en' },
          { id: 'Emma', gender: 'female', lang: 'en' },
          { id: 'Meilin', gender: 'female', lang: 'zh' },
          { id: 'Wei', gender: 'male', lang: 'zh' },
        ],
      },
    };
    const wizardReplies = {
      ...settingsReplies,
      system_check: {
        platform: 'linux',
        osBuild: 6018044,
        osVersion: 'Debian GNU/Linux 12 (bookworm) · Linux 6.18.44-fc-v2836',
        osOk: false,
        arch: 'x86_64',
        archOk: true,
        webview: '2.48.3',
        driverInstalled: true,
        driverVersion: null,
        bundledVersion: '',
        driverOutdated: false,
        serviceRunning: false,
        devicesReady: false,
        micPermission: 'granted',
        networkOk: true,
        usbClient: {
          state: 'missing',
          kernel: '6.18.44-fc-v2836',
          otherKernel: '6.1.0-58-amd64',
          package: '',
          restart: false,
          setupCommand: 'sudo /opt/vexorandel/bin/vexorandel-audio setup',
        },
      },
      driver_info: { version: '2.0', url: '', releasePage: 'https://packages.debian.org/usbip', sha256: '' },
    };
    // Every real screen in both themes, for a look at the layout.
    const shots = [
      [
        'signin',
        '#/',
        {
          ...signedIn,
          account_info: account({ signedIn: false, notice: 'expired' }),
          server_config: { allowRegister: false, reachable: false, server: 'account.vexorandel.app' },
        },
      ],
      [
        'signin-register',
        '#/',
        {
          ...signedIn,
          account_info: account({ signedIn: false }),
          server_config: { allowRegister: true, reachable: true },
        },
        { width: 820, height: 600 },
        [],
        '没有账号？注册',
        checkRegisterFits,
      ],
      ['main-idle', '#/', { ...signedIn, account_info: account({ balanceSeconds: 420 }) }, undefined],
      [
        'main-longname',
        '#/',
        { ...signedIn, account_info: account({ username: 'a_very_long_user_name_of_32_char' }) },
        undefined,
        [],
        '账号菜单',
        checkNameInMenu,
      ],
      [
        'main-running',
        '#/',
        signedIn,
        undefined,
        [...liveRun, ['pipeline-event', { kind: 'error', side: 'theirs', error: 'network', message: '' }]],
      ],
      // The smallest window with every banner at once: billing, service, device, error and notice.
      [
        'main-banners',
        '#/',
        { ...signedIn, account_info: account({ offline: true }) },
        { width: 820, height: 600 },
        [
          ...liveRun,
          [
            'session-status',
            status({
              service: {
                running: false,
                micAttached: false,
                speakerAttached: false,
                micInUse: false,
                speakerInUse: false,
                version: null,
              },
              directions: [
                direction('mine', { state: 'listening', inputOk: false }),
                direction('theirs', { state: 'speaking' }),
              ],
            }),
          ],
          ['pipeline-event', { kind: 'error', side: 'theirs', error: 'network', message: '' }],
          ['auto-stopped', 10],
        ],
        undefined,
        checkTranscriptReachable,
      ],
      // Offline since the start with the audio service down: the balance is unknown, one billing
      // banner, and the run panel names the first problem.
      [
        'main-offline-no-service',
        '#/',
        { ...signedIn, account_info: account({ offline: true, updatedAt: 0 }) },
        { width: 820, height: 600 },
        [
          [
            'session-status',
            status({
              running: false,
              directions: [],
              service: {
                running: false,
                micAttached: false,
                speakerAttached: false,
                micInUse: false,
                speakerInUse: false,
                version: null,
              },
            }),
          ],
        ],
        '开始同传',
      ],
      ['settings-audio', '#/settings', settingsReplies, settingsSize, [['session-status', status({ running: false })]]],
      ['settings-translation', '#/settings', settingsReplies, settingsSize, [], '翻译（Soniox）'],
      ['settings-hotkeys', '#/settings', settingsReplies, settingsSize, [], '快捷键'],
      ['settings-account', '#/settings', settingsReplies, settingsSize, [], '账号'],
      [
        'settings-about',
        '#/settings',
        {
          ...settingsReplies,
          app_info: {
            version: '0.1.0',
            notices:
              '# Vexorandel 0.1.0\n\n## libstdc++6\n\nThe full notice is installed as `/usr/share/doc/libstdc++6/copyright`.\n' +
              '\n## libfmt9\n\n```\nFormat: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nLicense: MIT\n```\n',
          },
        },
        settingsSize,
        [],
        '关于',
        openNotices,
      ],
      [
        'wizard-check',
        '#/',
        { ...wizardReplies, get_settings: settings({ onboardingDone: false, onboardingStep: 0 }) },
        undefined,
      ],
      [
        'wizard-devices',
        '#/',
        { ...wizardReplies, get_settings: settings({ onboardingDone: false, onboardingStep: 1 }) },
        undefined,
      ],
      [
        'wizard-meeting',
        '#/',
        { ...wizardReplies, get_settings: settings({ onboardingDone: false, onboardingStep: 2 }) },
        undefined,
        [['session-status', status({ running: false })]],
      ],
      [
        'wizard-test',
        '#/',
        {
          ...wizardReplies,
          get_settings: settings({ onboardingDone: false, onboardingStep: 3 }),
          sound_test_theirs: { original: 'Good morning, everyone.', translation: '大家早上好。' },
        },
        undefined,
        [],
        '播放英语示例',
      ],
      ['floating-stopped', '#/floating', signedIn, barSize],
      ['floating-running', '#/floating', signedIn, barSize, liveRun],
    ];
    // Real input events: Enter in the password field submits the login; the bar collapses to its pill.
    const signIn = await openPage(browser, base, '#/', { ...signedIn, account_info: account({ signedIn: false }) });
    await signIn.page.waitForSelector('[data-screen="signin"]');
    await signIn.page.keyboard.type(' lin ');
    await signIn.page.fill('input[type="password"]', 'secret');
    await signIn.page.press('input[type="password"]', 'Enter');
    await signIn.page.waitForFunction(() => window.__fakeCalls.some((c) => c.cmd === 'login'), null, { timeout: 5000 });
    const logins = await callsOf(signIn.page, 'login');
    check(
      logins.length === 1 && logins[0].args.username === ' lin ' && logins[0].args.remember === true,
      'Enter submits the login as typed',
    );
    await signIn.context.close();
    const bar = await openPage(browser, base, '#/floating', signedIn, 'light', barSize);
    await bar.page.waitForSelector('.floating-bar');
    await bar.page.click('.floating-collapse');
    await bar.page.waitForSelector('.floating-pill', { timeout: 5000 });
    const compact = await callsOf(bar.page, 'set_floating_compact');
    // The first call is the page's own at load: its window takes the full bar's size.
    check(
      compact.length === 2 && compact[0].args.compact === false && compact[1].args.compact === true,
      'the page sizes its window to the full bar, and the collapse button asks for the compact window',
    );
    await bar.context.close();

    // A real drag of the original-voice slider: the gain follows every step, an echoed record
    // does not pull the thumb back, and the settings are saved once, on release.
    const drag = await openPage(browser, base, '#/', signedIn);
    await drag.page.waitForSelector('.card-original input');
    const track = await drag.page.locator('.card-original input').boundingBox();
    const y = track.y + track.height / 2;
    await drag.page.mouse.move(track.x + 2, y);
    await drag.page.mouse.down();
    await drag.page.mouse.move(track.x + track.width * 0.3, y, { steps: 8 });
    await pushEvent(drag.page, 'settings-changed', settings({ originalPercent: 0 }));
    await drag.page.mouse.move(track.x + track.width * 0.6, y, { steps: 8 });
    const during = await drag.page.evaluate(() => document.querySelector('.card-original input').value);
    await drag.page.mouse.up();
    await drag.page.waitForTimeout(100);
    const dragSaves = (await callsOf(drag.page, 'save_settings')).map((c) => c.args.settings.originalPercent);
    const gains = await callsOf(drag.page, 'set_original_gain');
    const shown = await drag.page.evaluate(() => document.querySelector('.card-percent').textContent);
    check(Number(during) > 40, `an echo during the drag leaves the thumb with the hand (${during})`);
    check(
      dragSaves.length === 1 && `${dragSaves[0]}%` === shown,
      `the drag saves once, on release (${dragSaves.join(', ')}; shows ${shown})`,
    );
    check(gains.length > 4, `the gain follows the drag (${gains.length} steps)`);
    await drag.context.close();

    // A long live line: the bar shows its newest words, a short one stays at the left.
    const tail = await openPage(browser, base, '#/floating', signedIn, 'light', barSize);
    await tail.page.waitForSelector('.floating-bar');
    for (const [event, payload] of liveRun) await pushEvent(tail.page, event, payload);
    const longLine =
      '好的，那我们先看第三季度的数据：收入比去年同期增长了百分之十二，主要来自海外市场的新客户，最后这几个字要看得见';
    await pushEvent(tail.page, 'pipeline-event', segment('theirs', 1, 'Okay.', longLine, false));
    await tail.page.waitForTimeout(100);
    const lineBoxes = await tail.page.evaluate(() =>
      Array.from(document.querySelectorAll('.floating-line > span')).map((e) => ({
        left: e.scrollLeft,
        width: e.clientWidth,
        full: e.scrollWidth,
      })),
    );
    const [theirsBox, mineBox] = lineBoxes;
    check(
      theirsBox.full > theirsBox.width && theirsBox.left + theirsBox.width >= theirsBox.full - 1,
      `the bar shows the end of a long line (${JSON.stringify(theirsBox)})`,
    );
    check(mineBox.left === 0, `a line that fits starts at the left (${JSON.stringify(mineBox)})`);
    await tail.page.screenshot({ path: join(shotDir, 'floating-long-line.png') });
    await tail.context.close();

    // A long meeting: what one "session-status" costs the main window with 2,000 transcript lines.
    const long = await openPage(browser, base, '#/', signedIn);
    await long.page.waitForSelector('[data-screen="main"]');
    await pushEvent(long.page, 'session-changed', true);
    await long.page.evaluate((lines) => {
      for (let id = 0; id < lines; id++) {
        const side = id % 2 ? 'theirs' : 'mine';
        const event = {
          kind: 'segment',
          side,
          id,
          original: `第 ${id} 句原文，会议里说过的一整句话。`,
          originalPartial: '',
          translation: `Line ${id}, a whole sentence said in the meeting.`,
          done: true,
        };
        window.__vexorandelEvent('pipeline-event', JSON.stringify(event));
      }
    }, 2000);
    await long.page.waitForFunction(() => document.querySelectorAll('.transcript-row').length === 2000, null, {
      timeout: 30000,
    });
    const statusCosts = await long.page.evaluate(
      async (statusRecords) => {
        // After a message round trip every microtask (the UI library's redraw among them) has run.
        const drained = () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = resolve;
            channel.port2.postMessage(null);
          });
        const costs = [];
        const idle = [];
        for (let i = 0; i < statusRecords.length; i++) {
          await drained();
          const payload = JSON.stringify(statusRecords[i]);
          let t0 = performance.now();
          window.__vexorandelEvent('session-status', payload);
          await drained();
          costs.push(performance.now() - t0);
          // The same wait with no event: what the measurement itself costs.
          t0 = performance.now();
          await drained();
          idle.push(performance.now() - t0);
        }
        const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
        return { median: median(costs), slowest: costs[costs.length - 1], idle: median(idle), count: costs.length };
      },
      Array.from({ length: 41 }, (_, i) =>
        status({
          sessionSeconds: 727 + i,
          directions: [direction('mine', { inputLevel: (i % 10) / 10 }), direction('theirs')],
        }),
      ),
    );
    console.log(
      `figure: one "session-status" at 2,000 transcript lines takes ${statusCosts.median.toFixed(2)} ms ` +
        `(median of ${statusCosts.count}; slowest ${statusCosts.slowest.toFixed(2)} ms; the wait alone ${statusCosts.idle.toFixed(2)} ms; goal under 2 ms)`,
    );
    check(
      long.errors.length === 0 && !(await long.page.$('#fatal')),
      `the main window with 2,000 lines draws without failures ${long.errors.join('; ')}`,
    );
    await long.context.close();

    // One page per screen: the light shot, then the system turns dark ("system" theme) for the dark one.
    for (const [name, route, replies, viewport, events = [], clickText, verify] of shots) {
      const { context, page, errors } = await openPage(browser, base, route, replies, 'light', viewport);
      const screen = name.split('-')[0];
      await page.waitForSelector(`[data-screen="${screen}"]`, { timeout: 10000 });
      for (const [event, payload] of events) await pushEvent(page, event, payload);
      if (clickText) await page.getByRole('button', { name: clickText, exact: true }).click();
      await page.waitForTimeout(150);
      if (verify) await verify(page, name);
      await page.screenshot({ path: join(shotDir, `${name}-light.png`) });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark', null, {
        timeout: 5000,
      });
      await page.waitForTimeout(250);
      await page.screenshot({ path: join(shotDir, `${name}-dark.png`) });
      check(errors.length === 0 && !(await page.$('#fatal')), `${name} draws without failures ${errors.join('; ')}`);
      await context.close();
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`screenshots in ${shotDir}`);
  if (failures.length > 0) {
    console.error(`${failures.length} browser check(s) failed`);
    process.exit(1);
  }
}

const watchdog = setTimeout(() => {
  console.error('browser test timed out');
  process.exit(1);
}, 300000);
main()
  .then(() => clearTimeout(watchdog))
  .catch((err) => {
    console.error(err);
    process.exit(1);
  });
