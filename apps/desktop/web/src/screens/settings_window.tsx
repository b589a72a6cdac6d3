// The settings window: seven sections that save every change at once with the whole record.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { BrandMark, IconButton, Spinner, ToggleSwitch, useSettledSlider } from '../components/controls';
import { DevicePicker } from '../components/device_picker';
import { Icon, type IconName } from '../components/icon';
import {
  avatarLetter,
  balanceKnown,
  catalogLanguageName,
  floorMinutes,
  formatWhen,
  rejectionText,
  shownBalanceSeconds,
  usedMinutes,
} from '../format';
import { NativeCommands } from '../native';
import { useAccount, useCatalog, useSettings, useSettingsStore, useShownStatus, useStatusOf } from '../stores';
import { lookupText, type TextKey } from '../texts';
import type { AppInfo, Catalog, EndpointMode, HotkeyStatus, SaveSettingsReply, Settings, UsageSession } from '../types';

const SAVED_MS = 1200;

type SaveFn = (patch: Partial<Settings>) => Promise<SaveSettingsReply | null>;

/**
 * Saves through the store and shows "已保存" for a moment after each successful save. `save`
 * shows a refusal itself (the store has gone back to the saved record) and answers null;
 * `saveOrThrow` leaves the refusal to its caller.
 */
function useSaver(): { save: SaveFn; saveOrThrow: SaveFn; saved: boolean; failure: string | null } {
  const store = useSettingsStore();
  const [pending, setPending] = useState(0);
  const [failure, setFailure] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const saveOrThrow: SaveFn = async (patch) => {
    const reply = await store.update(patch);
    setFailure(null);
    // The first timer to end clears the flag, as each save starts its own.
    setPending((n) => n + 1);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setPending(0);
    }, SAVED_MS);
    timers.current.add(timer);
    return reply;
  };
  const save: SaveFn = (patch) =>
    saveOrThrow(patch).catch((reason: unknown) => {
      setFailure(rejectionText(reason));
      return null;
    });
  return { save, saveOrThrow, saved: pending > 0, failure };
}

function SettingRow({ title, note, children }: { title: string; note?: string; children?: ComponentChildren }) {
  return (
    <div class="setting-row">
      <div class="setting-text">
        <strong>{title}</strong>
        {note && <small>{note}</small>}
      </div>
      <div class="setting-control">{children}</div>
    </div>
  );
}

function SwitchRow({
  title,
  note,
  checked,
  onChange,
}: {
  title: string;
  note?: string;
  checked: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <SettingRow title={title} note={note}>
      <ToggleSwitch checked={checked === true} label={title} onChange={onChange} />
    </SettingRow>
  );
}

const Group = ({ children, title }: { children: ComponentChildren; title?: string }) => (
  <section class="settings-group">
    {title && <h3>{title}</h3>}
    {children}
  </section>
);

interface SectionProps {
  settings: Settings;
  save: SaveFn;
}

function AudioSection({ settings, save }: SectionProps) {
  // Only these two flags of the status are shown here, so only their changes draw the section.
  const micOk = useStatusOf((s) => s.service.running && s.service.micAttached);
  const speakerOk = useStatusOf((s) => s.service.running && s.service.speakerAttached);
  const row = (key: TextKey, ok: boolean) => {
    return (
      <SettingRow title={lookupText(key)}>
        <span class={ok ? 'virtual-state ok' : 'virtual-state bad'}>
          <Icon name={ok ? 'check' : 'info'} size={16} />
          {lookupText(ok ? 'settings.audio.virtualOk' : 'settings.audio.virtualBad')}
        </span>
      </SettingRow>
    );
  };
  return (
    <>
      <Group>
        <DevicePicker settings={settings} save={(patch) => void save(patch)} />
      </Group>
      <Group title={lookupText('settings.audio.virtual')}>
        {row('device.vexorandelMic', micOk)}
        {row('device.vexorandelSpeaker', speakerOk)}
      </Group>
    </>
  );
}

/** The voice for a newly chosen language: keep it when it fits, else the same gender, else the first. */
export function pickVoiceForLanguage(catalog: Catalog | undefined, language: string, current: string): string {
  const voices = catalog?.voices ?? [];
  const currentVoice = voices.find((v) => v.id === current);
  if (currentVoice?.lang === language) return current;
  const candidates = voices.filter((v) => v.lang === language);
  return (candidates.find((v) => v.gender === currentVoice?.gender) ?? candidates[0])?.id ?? current;
}

/** Lines of the glossary, and how many of them fix a translation ("a = b"). */
export function glossaryCounts(text: string): { terms: number; pairs: number } {
  const lines = text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  return { terms: lines.length, pairs: lines.filter((l) => /\S\s*=\s*\S/.test(l)).length };
}

/** What the speech service takes as a glossary, counted as the program counts it before sending. */
export const GLOSSARY_MAX_UNITS = 8000;

function textUnits(text: string): number {
  let units = 0;
  for (const ch of text) units += ch.charCodeAt(0) < 0x80 ? 1 : 2;
  return units;
}

/**
 * The glossary's size in the program's units: a character 1, one outside ASCII 2, one more per term and
 * two more per fixed translation. Each direction sends a pair's source twice (as a term and in the pair),
 * and their sources differ, so the larger of the two counts.
 */
export function glossaryUnits(text: string): number {
  let mine = 0;
  let theirs = 0;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const equals = line.indexOf('=');
    const left = equals < 0 ? '' : line.slice(0, equals).trim();
    const right = equals < 0 ? '' : line.slice(equals + 1).trim();
    if (left !== '' && right !== '') {
      mine += 2 * textUnits(left) + textUnits(right) + 3;
      theirs += 2 * textUnits(right) + textUnits(left) + 3;
    } else {
      mine += textUnits(line) + 1;
      theirs += textUnits(line) + 1;
    }
  }
  return Math.max(mine, theirs);
}

function voiceLabel(id: string, gender: string): string {
  return `${id} · ${lookupText(gender === 'female' ? 'voice.female' : 'voice.male')}`;
}

function VoiceSelect({
  catalog,
  language,
  value,
  onChange,
}: {
  catalog: Catalog | undefined;
  language: string;
  value: string;
  onChange: (v: string) => void;
}) {
  const voices = catalog?.voices ?? [];
  const own = voices.filter((v) => v.lang === language);
  const other = voices.filter((v) => v.lang !== language);
  const option = (v: { id: string; gender: string }) => (
    <option key={v.id} value={v.id}>
      {voiceLabel(v.id, v.gender)}
    </option>
  );
  return (
    <select class="voice-select" value={value} onChange={(e) => onChange(e.currentTarget.value)}>
      {voices.length === 0 && <option value={value}>{value}</option>}
      {own.length > 0 && (
        <optgroup
          label={lookupText('settings.translation.recommended', { lang: catalogLanguageName(catalog, language) })}
        >
          {own.map(option)}
        </optgroup>
      )}
      {other.length > 0 && (
        <optgroup label={lookupText('settings.translation.otherVoices')}>{other.map(option)}</optgroup>
      )}
    </select>
  );
}

function LanguageSelect({
  catalog,
  value,
  excluded,
  label,
  onChange,
}: {
  catalog: Catalog | undefined;
  value: string;
  excluded: string;
  label: string;
  onChange: (c: string) => void;
}) {
  const languages = catalog?.languages ?? [{ code: value, name: value }];
  return (
    <select value={value} aria-label={label} onChange={(e) => onChange(e.currentTarget.value)}>
      {languages.map((l) => (
        <option key={l.code} value={l.code} disabled={l.code === excluded}>
          {l.name}
        </option>
      ))}
    </select>
  );
}

const ENDPOINT_MODES = ['fast', 'balanced', 'complete'] as const;

function TranslationSection({ settings, save }: SectionProps) {
  const catalog = useCatalog();
  const running = useStatusOf((s) => s.running);
  const [playing, setPlaying] = useState<'theirVoice' | 'myVoice' | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [glossary, setGlossary] = useState(settings.glossary);
  useEffect(() => setGlossary(settings.glossary), [settings.glossary]);
  const [glossaryRefused, setGlossaryRefused] = useState(false);

  const chooseLanguage = (side: 'my' | 'their', code: string) => {
    if (side === 'my') void save({ myLanguage: code, myVoice: pickVoiceForLanguage(catalog, code, settings.myVoice) });
    else void save({ theirLanguage: code, theirVoice: pickVoiceForLanguage(catalog, code, settings.theirVoice) });
  };
  const preview = (field: 'theirVoice' | 'myVoice') => {
    setPlaying(field);
    setPreviewError(null);
    const language = field === 'theirVoice' ? settings.theirLanguage : settings.myLanguage;
    NativeCommands.previewVoice(language, settings[field], settings.speed)
      .catch((reason: unknown) => setPreviewError(rejectionText(reason)))
      .finally(() => setPlaying(null));
  };
  const voiceRow = (field: 'theirVoice' | 'myVoice', language: string) => (
    <SettingRow title={lookupText(`settings.translation.${field}`, { lang: catalogLanguageName(catalog, language) })}>
      <VoiceSelect
        catalog={catalog}
        language={language}
        value={settings[field]}
        onChange={(v) => void save({ [field]: v })}
      />
      <IconButton
        icon={playing === field ? 'wave' : 'play'}
        label={lookupText('settings.translation.preview')}
        disabled={playing !== null}
        onClick={() => preview(field)}
      />
    </SettingRow>
  );
  const mode: EndpointMode = (ENDPOINT_MODES as readonly string[]).includes(settings.endpointMode)
    ? (settings.endpointMode as EndpointMode)
    : 'balanced';
  const counts = glossaryCounts(glossary);
  const speed = useSettledSlider(Math.round(settings.speed * 100), (value) => void save({ speed: value / 100 }));

  return (
    <>
      {running && <p class="settings-note">{lookupText('settings.translation.applyNext')}</p>}
      <Group title={lookupText('settings.translation.languages')}>
        <SettingRow
          title={lookupText('settings.translation.myLanguage')}
          note={lookupText('settings.translation.myLanguageHint')}
        >
          <LanguageSelect
            catalog={catalog}
            value={settings.myLanguage}
            excluded={settings.theirLanguage}
            label={lookupText('settings.translation.myLanguage')}
            onChange={(c) => chooseLanguage('my', c)}
          />
        </SettingRow>
        <SettingRow
          title={lookupText('settings.translation.theirLanguage')}
          note={lookupText('settings.translation.theirLanguageHint')}
        >
          <LanguageSelect
            catalog={catalog}
            value={settings.theirLanguage}
            excluded={settings.myLanguage}
            label={lookupText('settings.translation.theirLanguage')}
            onChange={(c) => chooseLanguage('their', c)}
          />
        </SettingRow>
        <SwitchRow
          title={lookupText('settings.translation.autoDetect')}
          note={lookupText('settings.translation.autoDetectHint')}
          checked={settings.theirAutoDetect}
          onChange={(theirAutoDetect) => void save({ theirAutoDetect })}
        />
      </Group>
      <Group title={lookupText('settings.translation.voices')}>
        {voiceRow('theirVoice', settings.theirLanguage)}
        {voiceRow('myVoice', settings.myLanguage)}
        <SettingRow
          title={lookupText('settings.translation.speed')}
          note={lookupText('settings.translation.speedHint')}
        >
          <input
            type="range"
            class="speed-slider"
            min={70}
            max={130}
            step={5}
            aria-label={lookupText('settings.translation.speed')}
            {...speed.input}
          />
          <span class="speed-value">{(speed.value / 100).toFixed(2)}×</span>
        </SettingRow>
        {previewError && <p class="settings-error">{previewError}</p>}
      </Group>
      <Group title={lookupText('settings.translation.endpoint')}>
        <SettingRow
          title={lookupText('settings.translation.endpoint')}
          note={lookupText(`settings.translation.endpoint.${mode}Hint`)}
        >
          <div class="segmented">
            {ENDPOINT_MODES.map((m) => (
              <button
                key={m}
                type="button"
                class={m === settings.endpointMode ? 'active' : ''}
                onClick={() => void save({ endpointMode: m })}
              >
                {lookupText(`settings.translation.endpoint.${m}`)}
              </button>
            ))}
          </div>
        </SettingRow>
      </Group>
      <Group title={lookupText('settings.translation.glossary')}>
        <small class="setting-note">{lookupText('settings.translation.glossaryHint')}</small>
        <textarea
          rows={5}
          class="glossary"
          value={glossary}
          aria-label={lookupText('settings.translation.glossary')}
          placeholder={lookupText('settings.translation.glossaryPlaceholder')}
          onInput={(e) => {
            // More than the service takes is refused here, with a text, rather than failing every start.
            const text = e.currentTarget.value;
            const grows = glossaryUnits(text) > glossaryUnits(glossary);
            if (grows && glossaryUnits(text) > GLOSSARY_MAX_UNITS) {
              e.currentTarget.value = glossary;
              setGlossaryRefused(true);
              return;
            }
            setGlossaryRefused(false);
            setGlossary(text);
          }}
          onBlur={() => {
            if (glossary !== settings.glossary) void save({ glossary });
          }}
        />
        <small class="setting-note">{lookupText('settings.translation.glossaryCount', counts)}</small>
        <small class="setting-note glossary-room">
          {lookupText('settings.translation.glossaryRoom', {
            room: Math.max(0, GLOSSARY_MAX_UNITS - glossaryUnits(glossary)),
          })}
        </small>
        {(glossaryRefused || glossaryUnits(glossary) > GLOSSARY_MAX_UNITS) && (
          <p class="settings-error" role="alert">
            {lookupText('settings.translation.glossaryTooLong', { max: GLOSSARY_MAX_UNITS })}
          </p>
        )}
      </Group>
      <div class="settings-group clone-card">
        <Icon name="mic" size={18} />
        <div>
          <strong>
            {lookupText('settings.translation.clone')}{' '}
            <span class="soon-badge">{lookupText('settings.translation.cloneSoon')}</span>
          </strong>
          <small>{lookupText('settings.translation.cloneHint')}</small>
        </div>
      </div>
    </>
  );
}

type HotkeyAction = 'toggle' | 'mute' | 'bypass' | 'floating';
const HOTKEY_FIELDS: [HotkeyAction, 'hotkeyToggle' | 'hotkeyMute' | 'hotkeyBypass' | 'hotkeyFloating'][] = [
  ['toggle', 'hotkeyToggle'],
  ['mute', 'hotkeyMute'],
  ['bypass', 'hotkeyBypass'],
  ['floating', 'hotkeyFloating'],
];

/** The accelerator text of a key press by its physical key, or null when it cannot be a hotkey. */
export function acceleratorFromKey(
  e: Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>,
): string | null {
  let key: string | null = null;
  if (/^Key[A-Z]$/.test(e.code)) key = e.code.slice(3);
  else if (/^Digit[0-9]$/.test(e.code)) key = e.code.slice(5);
  else if (/^F[0-9]{1,2}$/.test(e.code)) key = e.code;
  // As the prompt says: Ctrl or Alt (Cmd alone is the desktop's own, and may come in addition).
  if (key === null || !(e.ctrlKey || e.altKey)) return null;
  const parts = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Cmd'].filter(
    Boolean,
  ) as string[];
  return [...parts, key].join('+');
}

const MODIFIER_NAMES: Record<string, string> = {
  ctrl: 'ctrl',
  control: 'ctrl',
  alt: 'alt',
  option: 'alt',
  shift: 'shift',
  cmd: 'cmd',
  super: 'cmd',
  meta: 'cmd',
  win: 'cmd',
};
const MODIFIER_ORDER = ['ctrl', 'alt', 'shift', 'cmd'];

/** One form per combination: case, blanks, modifier names and their order do not matter. */
export function normaliseHotkey(text: string): string {
  const parts = text
    .split('+')
    .map((p) => p.trim().toLowerCase())
    .filter((p) => p !== '');
  const key = parts.pop() ?? '';
  const modifiers = [...new Set(parts.map((p) => MODIFIER_NAMES[p] ?? p))].sort(
    (a, b) => MODIFIER_ORDER.indexOf(a) - MODIFIER_ORDER.indexOf(b) || a.localeCompare(b),
  );
  return [...modifiers, key].join('+');
}

/** The action whose hotkey is the same combination as `text`, other than `action` itself. */
export function duplicateHotkeyOf(settings: Settings, action: HotkeyAction, text: string): HotkeyAction | null {
  const wanted = normaliseHotkey(text);
  const other = HOTKEY_FIELDS.find(([a, field]) => a !== action && normaliseHotkey(settings[field]) === wanted);
  return other ? other[0] : null;
}

function HotkeysSection({ settings, save, saveOrThrow }: SectionProps & { saveOrThrow: SaveFn }) {
  const [statuses, setStatuses] = useState<HotkeyStatus[]>([]);
  const [capturing, setCapturing] = useState<HotkeyAction | null>(null);
  const [saveError, setSaveError] = useState<{ action: HotkeyAction; text: string } | null>(null);
  const latest = useRef({ settings, saveOrThrow });
  latest.current = { settings, saveOrThrow };

  useEffect(() => {
    void NativeCommands.hotkeyStatus().then((list) => setStatuses(list ?? []));
  }, []);

  useEffect(() => {
    if (!capturing) return;
    setSaveError(null);
    void NativeCommands.suspendHotkeys(true);
    let accepted = false;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      if (e.key === 'Escape') {
        setCapturing(null);
        return;
      }
      const text = acceleratorFromKey(e);
      if (!text) return;
      accepted = true;
      setCapturing(null);
      const action = capturing;
      const field = HOTKEY_FIELDS.find(([a]) => a === action)![1];
      // A combination another action has is refused here, before anything is saved.
      const duplicate = duplicateHotkeyOf(latest.current.settings, action, text) !== null;
      if (duplicate) setSaveError({ action, text: lookupText('settings.hotkeys.duplicate') });
      // A refused save registers nothing: the hotkeys are resumed whatever the outcome, so a
      // failed save never leaves them all switched off.
      void (duplicate ? Promise.resolve(null) : latest.current.saveOrThrow({ [field]: text }))
        .then(
          (reply) => {
            if (reply) setStatuses(reply.hotkeys);
          },
          (reason: unknown) => setSaveError({ action, text: rejectionText(reason) }),
        )
        .then(() => NativeCommands.suspendHotkeys(false))
        .then((list) => {
          if (list) setStatuses(list);
        });
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (!accepted) void NativeCommands.suspendHotkeys(false).then((list) => setStatuses(list ?? []));
    };
  }, [capturing]);

  return (
    <Group>
      {HOTKEY_FIELDS.map(([action, field]) => {
        const status = statuses.find((s) => s.action === action);
        const isCapturing = capturing === action;
        let line = lookupText('settings.hotkeys.record');
        let conflict = false;
        if (isCapturing) line = lookupText('settings.hotkeys.recording');
        else if (saveError?.action === action) {
          line = saveError.text;
          conflict = true;
        } else if (status && !status.ok && settings.hotkeysEnabled) {
          line = status.error ?? '';
          conflict = true;
        } else if (status?.ok) line = lookupText('settings.hotkeys.ok');
        return (
          <button
            key={action}
            type="button"
            class={isCapturing ? 'hotkey-row capturing' : 'hotkey-row'}
            onClick={() => setCapturing(action)}
          >
            <span class="setting-text">
              <strong>{lookupText(`settings.hotkeys.${action}`)}</strong>
              <small class={conflict ? 'conflict' : ''}>{line}</small>
            </span>
            <kbd>{isCapturing ? lookupText('settings.hotkeys.waiting') : settings[field]}</kbd>
          </button>
        );
      })}
      <SwitchRow
        title={lookupText('settings.hotkeys.enable')}
        checked={settings.hotkeysEnabled}
        onChange={(hotkeysEnabled) =>
          void save({ hotkeysEnabled }).then((reply) => {
            if (reply) setStatuses(reply.hotkeys);
          })
        }
      />
    </Group>
  );
}

function RecordsSection({ settings, save }: SectionProps) {
  const [folder, setFolder] = useState('');
  const [openError, setOpenError] = useState<string | null>(null);
  useEffect(() => {
    void NativeCommands.recordsDir().then((path) => setFolder(path ?? ''));
  }, [settings.recordsDir]);
  const change = async () => {
    const path = await NativeCommands.pickFolder();
    if (path) await save({ recordsDir: path });
  };
  const open = () => {
    setOpenError(null);
    NativeCommands.openUrl(folder).catch((reason: unknown) =>
      setOpenError(lookupText('settings.records.openFailed', { error: rejectionText(reason) })),
    );
  };
  return (
    <Group>
      <SwitchRow
        title={lookupText('settings.records.auto')}
        note={lookupText('settings.records.autoHint')}
        checked={settings.autoSave}
        onChange={(autoSave) => void save({ autoSave })}
      />
      <SettingRow title={lookupText('settings.records.folder')} note={folder}>
        <button type="button" class="secondary-button" onClick={open}>
          {lookupText('common.open')}
        </button>
        <button type="button" class="secondary-button" onClick={() => void change()}>
          {lookupText('common.change')}
        </button>
      </SettingRow>
      {openError && <p class="settings-error">{openError}</p>}
    </Group>
  );
}

const AUTO_STOP_CHOICES = [5, 10, 20, 30, 60, 0];

function GeneralSection({ settings, save }: SectionProps) {
  const rerunWizard = async () => {
    await NativeCommands.setOnboarding(false, 0);
    await NativeCommands.showMain();
  };
  // Without a tray host the main window is minimised on close; the hint says so.
  const [trayAvailable, setTrayAvailable] = useState(true);
  useEffect(() => {
    void NativeCommands.trayAvailable().then(
      (available) => setTrayAvailable(available !== false),
      () => undefined,
    );
  }, []);
  // The desktop may switch the login entry off behind our back (Hidden, X-GNOME-Autostart-enabled):
  // the switch shows the entry as it is, and a record that still says on is brought in line.
  const store = useSettingsStore();
  const [entryOn, setEntryOn] = useState<boolean | null>(null);
  const wanted = settings.autostart;
  useEffect(() => {
    let live = true;
    setEntryOn(null);
    void NativeCommands.autostartEnabled().then(
      (on) => {
        if (!live || typeof on !== 'boolean') return;
        setEntryOn(on);
        if (wanted && !on) void store.update({ autostart: false }).catch(() => undefined);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [wanted]);
  const autostartShown = settings.autostart && entryOn !== false;
  const toggle = (
    field: 'autostart' | 'closeToTray' | 'floatingOnStart' | 'halfDuplex' | 'silenceGate',
    note?: TextKey,
  ) => (
    <SwitchRow
      title={lookupText(`settings.general.${field}`)}
      note={note && lookupText(note)}
      checked={field === 'autostart' ? autostartShown : settings[field]}
      onChange={(value) => void save({ [field]: value })}
    />
  );
  return (
    <>
      <Group>
        {toggle('autostart', 'settings.general.autostartHint')}
        {toggle(
          'closeToTray',
          trayAvailable ? 'settings.general.closeToTrayHint' : 'settings.general.closeToTrayNoTray',
        )}
        {toggle('floatingOnStart')}
        <SettingRow title={lookupText('settings.general.theme')}>
          <select
            value={settings.theme}
            aria-label={lookupText('settings.general.theme')}
            onChange={(e) => void save({ theme: e.currentTarget.value })}
          >
            {(['system', 'light', 'dark'] as const).map((t) => (
              <option key={t} value={t}>
                {lookupText(`settings.general.theme.${t}`)}
              </option>
            ))}
          </select>
        </SettingRow>
      </Group>
      <Group>
        <SettingRow title={lookupText('settings.general.autoStop')} note={lookupText('settings.general.autoStopHint')}>
          <select
            value={String(settings.autoStopMinutes)}
            aria-label={lookupText('settings.general.autoStop')}
            onChange={(e) => void save({ autoStopMinutes: Number(e.currentTarget.value) })}
          >
            {AUTO_STOP_CHOICES.map((n) => (
              <option key={n} value={String(n)}>
                {n === 0 ? lookupText('common.never') : lookupText('common.minutes', { n })}
              </option>
            ))}
          </select>
        </SettingRow>
        {toggle('halfDuplex', 'settings.general.halfDuplexHint')}
        {toggle('silenceGate', 'settings.general.silenceGateHint')}
      </Group>
      <Group>
        <SettingRow title={lookupText('settings.general.wizard')}>
          <button type="button" class="secondary-button" onClick={() => void rerunWizard()}>
            {lookupText('common.open')}
          </button>
        </SettingRow>
      </Group>
    </>
  );
}

/** "—", "刚刚" or today / yesterday / a date. */
export function updatedText(updatedAt: number, now: number): string {
  if (updatedAt === 0) return '—';
  if (now - updatedAt < 60_000) return lookupText('settings.account.justNow');
  return formatWhen(Math.floor(updatedAt / 1000), new Date(now));
}

export function sessionRow(s: UsageSession, now: Date = new Date()): [string, string, string] {
  let duration = lookupText('settings.account.active');
  if (s.endedAt) {
    const d = Math.max(0, s.endedAt - s.startedAt);
    duration = lookupText('settings.account.durationValue', {
      m: Math.floor(d / 60),
      s: String(d % 60).padStart(2, '0'),
    });
  }
  // Under a minute in seconds: a short sound test is charged, and "0 分钟" would hide it.
  const used =
    s.usedSeconds > 0 && s.usedSeconds < 60
      ? lookupText('common.seconds', { n: Math.floor(s.usedSeconds) })
      : lookupText('common.minutes', { n: usedMinutes(s.usedSeconds) });
  const minutes = used + (s.state === 'timeout' ? lookupText('settings.account.timeout') : '');
  return [formatWhen(s.startedAt, now), duration, minutes];
}

export function sessionsThisMonth(sessions: UsageSession[], now: Date): number {
  const monthStart = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 1) / 1000;
  return sessions.filter((s) => s.startedAt >= monthStart).length;
}

function AccountSection() {
  const account = useAccount();
  const status = useShownStatus();
  const [busy, setBusy] = useState(false);
  const [, setTick] = useState(0);
  useEffect(() => {
    void NativeCommands.refreshAccount();
    const timer = setInterval(() => setTick((n) => n + 1), 30_000);
    return () => clearInterval(timer);
  }, []);
  if (!account) return null;
  const now = new Date();
  const refresh = () => {
    setBusy(true);
    void NativeCommands.refreshAccount().finally(() => setBusy(false));
  };
  return (
    <>
      <div class="account-overview settings-group">
        <div class="account-profile">
          <span class="avatar large">{avatarLetter(account.username)}</span>
          <div>
            <strong class="account-name">{account.username}</strong>
            <small>{lookupText(account.offline ? 'settings.account.offline' : 'settings.account.ok')}</small>
          </div>
        </div>
        <div class="account-figure">
          <small>{lookupText('account.balanceLabel')}</small>
          <strong>
            {balanceKnown(account, status)
              ? floorMinutes(shownBalanceSeconds(account, status))
              : lookupText('account.figureUnknown')}
          </strong>
          <small>
            {lookupText('settings.account.updated', { time: updatedText(account.updatedAt, now.getTime()) })}
          </small>
        </div>
        <div class="account-figure">
          <small>{lookupText('settings.account.monthLabel')}</small>
          <strong>{usedMinutes(status.running ? status.monthSeconds : account.monthUsedSeconds)}</strong>
          <small>
            {lookupText('settings.account.sessions', { n: sessionsThisMonth(account.recentSessions, now) })}
          </small>
        </div>
      </div>
      <section class="settings-group">
        <div class="records-header">
          <div class="setting-text">
            <strong>{lookupText('settings.account.records')}</strong>
            <small>{lookupText('settings.account.recordsHint')}</small>
          </div>
          <button type="button" class="secondary-button" disabled={busy} onClick={refresh}>
            {busy ? <Spinner /> : <Icon name="refresh" size={16} />}
            {lookupText('settings.account.refresh')}
          </button>
        </div>
        <table class="usage-table">
          <thead>
            <tr>
              <th>{lookupText('settings.account.when')}</th>
              <th>{lookupText('settings.account.duration')}</th>
              <th>{lookupText('settings.account.minutes')}</th>
            </tr>
          </thead>
          <tbody>
            {account.recentSessions.length === 0 ? (
              <tr>
                <td colSpan={3} class="usage-none">
                  {lookupText('settings.account.none')}
                </td>
              </tr>
            ) : (
              account.recentSessions.map((s) => (
                <tr key={String(s.id)}>
                  {sessionRow(s, now).map((cell, i) => (
                    <td key={i}>{cell}</td>
                  ))}
                </tr>
              ))
            )}
          </tbody>
        </table>
      </section>
    </>
  );
}

export interface NoticeSection {
  name: string;
  text: string;
}

/**
 * The libraries of the notices text ("## name" sections of a Markdown text) with their notices as
 * plain text: code fences and backquotes go, the licence texts stay as written.
 */
export function parseNotices(notices: string): NoticeSection[] {
  const sections: NoticeSection[] = [];
  let current: { name: string; lines: string[] } | null = null;
  const close = () => {
    if (current) sections.push({ name: current.name, text: current.lines.join('\n').trim() });
  };
  for (const line of notices.split('\n')) {
    if (line.startsWith('## ')) {
      close();
      current = { name: line.slice(3).trim(), lines: [] };
    } else if (current && !line.startsWith('```')) {
      current.lines.push(line.replace(/`([^`]*)`/g, '$1'));
    }
  }
  close();
  return sections;
}

function AboutSection() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    void NativeCommands.appInfo().then(setInfo);
  }, []);
  return (
    <div class="about">
      <BrandMark large showName={false} />
      <h2>{lookupText('app.name')}</h2>
      <p>{lookupText('settings.about.tagline')}</p>
      <p class="about-version">{lookupText('settings.about.version', { version: info?.version ?? '' })}</p>
      <details class="notices">
        <summary>{lookupText('settings.about.notices')}</summary>
        <p>{lookupText('settings.about.noticesIntro')}</p>
        {parseNotices(info?.notices ?? '').map((section) => (
          <details key={section.name} class="notice">
            <summary>{section.name}</summary>
            <pre>{section.text}</pre>
          </details>
        ))}
      </details>
    </div>
  );
}

type SectionName = 'audio' | 'translation' | 'account' | 'hotkeys' | 'records' | 'general' | 'about';
const SECTIONS: [SectionName, IconName][] = [
  ['audio', 'speaker'],
  ['translation', 'wave'],
  ['account', 'account'],
  ['hotkeys', 'key'],
  ['records', 'download'],
  ['general', 'settings'],
  ['about', 'info'],
];

export function SettingsScreen() {
  const settings = useSettings();
  const { save, saveOrThrow, saved, failure } = useSaver();
  const [section, setSection] = useState<SectionName>('audio');
  if (!settings) return null;
  const props = { settings, save };
  return (
    <div class="settings-window" data-screen="settings">
      <nav class="settings-sidebar">
        <BrandMark />
        <h1>{lookupText('settings.title')}</h1>
        <div class="section-list">
          {SECTIONS.map(([name, icon]) => (
            <button
              key={name}
              type="button"
              class={name === section ? 'section-button active' : 'section-button'}
              onClick={() => setSection(name)}
            >
              <Icon name={icon} size={17} />
              {lookupText(`settings.${name}`)}
            </button>
          ))}
        </div>
        <p class="saved-line">{saved ? lookupText('settings.saved') : ''}</p>
      </nav>
      <main class="settings-content">
        <header class="settings-heading">
          <div>
            <h2>{lookupText(`settings.${section}`)}</h2>
            {section !== 'about' && <p>{lookupText(`settings.${section}.subtitle`)}</p>}
          </div>
          {section === 'account' && (
            <button type="button" class="danger-button" onClick={() => void NativeCommands.logout()}>
              <Icon name="logout" size={16} />
              {lookupText('account.logout')}
            </button>
          )}
        </header>
        {failure && (
          <p class="settings-error" role="alert">
            {lookupText('settings.saveFailed', { error: failure })}
          </p>
        )}
        {section === 'audio' && <AudioSection {...props} />}
        {section === 'translation' && <TranslationSection {...props} />}
        {section === 'account' && <AccountSection />}
        {section === 'hotkeys' && <HotkeysSection {...props} saveOrThrow={saveOrThrow} />}
        {section === 'records' && <RecordsSection {...props} />}
        {section === 'general' && <GeneralSection {...props} />}
        {section === 'about' && <AboutSection />}
      </main>
    </div>
  );
}
