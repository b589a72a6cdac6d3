// The microphone and headphones choice with a live input level and a test tone; shared by the
// set-up wizard and the settings window.

import { useEffect, useState } from 'preact/hooks';
import { rejectionText } from '../format';
import { NativeCommands } from '../native';
import { lookupText } from '../texts';
import type { DeviceInfo, RealDevices, Settings } from '../types';
import { LevelMeter } from './controls';
import { Icon, type IconName } from './icon';

const HEARD_LEVEL = 0.02;
const POLL_MS = 100;

/** Whether the chosen output looks like a loudspeaker or a display's speakers rather than a headset. */
export function looksLikeLoudspeaker(outputs: DeviceInfo[], headphonesId: string): boolean {
  const name = (outputs.find((d) => d.id === headphonesId) ?? outputs.find((d) => d.isDefault))?.name ?? '';
  const lower = name.toLowerCase();
  const has = (words: string[]) => words.some((w) => lower.includes(w.toLowerCase()));
  return (
    has(['扬声器', 'Speaker', '显示器', 'Monitor', 'HDMI', 'DisplayPort']) && !has(['耳机', 'Headphone', 'Headset'])
  );
}

interface DeviceSelectProps {
  icon: IconName;
  label: string;
  devices: DeviceInfo[];
  value: string;
  onChange: (id: string) => void;
}

function DeviceSelect({ icon, label, devices, value, onChange }: DeviceSelectProps) {
  const defaultName = (devices.find((d) => d.isDefault) ?? devices[0])?.name ?? lookupText('common.notSelected');
  return (
    <div class="picker-row">
      <span class="picker-label">
        <Icon name={icon} size={16} />
        {label}
      </span>
      <select value={value} aria-label={label} onChange={(e) => onChange(e.currentTarget.value)}>
        <option value="">{lookupText('common.systemDefault', { name: defaultName })}</option>
        {devices.map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
          </option>
        ))}
      </select>
    </div>
  );
}

/** Polls the one input monitor of the program for the chosen microphone while drawn. */
function useInputLevel(micId: string): { level: number; heard: boolean } {
  const [level, setLevel] = useState(0);
  const [heard, setHeard] = useState(false);
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      if (stopped) return;
      const value = await NativeCommands.monitorLevel().catch(() => 0);
      if (stopped) return;
      setLevel(value ?? 0);
      if ((value ?? 0) > HEARD_LEVEL) setHeard(true);
      timer = setTimeout(() => void poll(), POLL_MS);
    };
    void NativeCommands.startMonitor(micId)
      .catch(() => undefined)
      .then(() => poll());
    return () => {
      stopped = true;
      clearTimeout(timer);
      void NativeCommands.stopMonitor();
    };
  }, [micId]);
  return { level, heard };
}

interface DevicePickerProps {
  settings: Settings;
  save: (patch: Partial<Settings>) => void;
}

export function DevicePicker({ settings, save }: DevicePickerProps) {
  const [devices, setDevices] = useState<RealDevices>({ inputs: [], outputs: [] });
  const [listError, setListError] = useState<string | null>(null);
  // A test tone the sound server refused: said here, in the page's words.
  const [toneError, setToneError] = useState<string | null>(null);
  const playTone = () => {
    setToneError(null);
    NativeCommands.testTone(settings.headphonesId).catch((error: unknown) => setToneError(rejectionText(error)));
  };
  useEffect(() => {
    // Without a sound server the list cannot be read: say so here instead of leaving it unhandled.
    void NativeCommands.realDevices().then(
      (d) => setDevices({ inputs: d?.inputs ?? [], outputs: d?.outputs ?? [] }),
      (error: unknown) => setListError(rejectionText(error)),
    );
  }, []);
  const { level, heard } = useInputLevel(settings.micId);

  return (
    <div class="device-picker">
      <DeviceSelect
        icon="mic"
        label={lookupText('wizard.s2.mic')}
        devices={devices.inputs}
        value={settings.micId}
        onChange={(micId) => save({ micId })}
      />
      <div class="picker-level">
        <span class="picker-label">{lookupText('wizard.s2.level')}</span>
        <LevelMeter level={level} />
        <span class={heard ? 'picker-heard heard' : 'picker-heard'}>
          {lookupText(heard ? 'wizard.s2.heard' : 'wizard.s2.speak')}
        </span>
      </div>
      <DeviceSelect
        icon="headphones"
        label={lookupText('wizard.s2.headphones')}
        devices={devices.outputs}
        value={settings.headphonesId}
        onChange={(headphonesId) => save({ headphonesId })}
      />
      <div>
        <button type="button" class="secondary-button" onClick={playTone}>
          <Icon name="play" size={16} />
          {lookupText('wizard.s2.tone')}
        </button>
      </div>
      {toneError !== null && (
        <p class="picker-warning">
          <Icon name="warning" size={16} />
          {toneError}
        </p>
      )}
      {listError !== null && (
        <p class="picker-warning">
          <Icon name="warning" size={16} />
          {lookupText('wizard.s2.listFailed', { error: listError })}
        </p>
      )}
      {looksLikeLoudspeaker(devices.outputs, settings.headphonesId) && (
        <p class="picker-warning">
          <Icon name="warning" size={16} />
          {lookupText('wizard.s2.speakerWarn')}
        </p>
      )}
    </div>
  );
}
