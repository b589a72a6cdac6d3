// Small pieces several screens share: icon button, switch, level meter, status pill, brand mark,
// and the theme toggle of the sign-in screen and the main window header.

import type { JSX } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { litBars } from '../format';
import { useSettingsStore } from '../stores';
import { lookupText } from '../texts';
import { AppliedThemeContext } from '../theme';
import { Icon, type IconName } from './icon';

interface IconButtonProps {
  icon: IconName;
  label: string;
  active?: boolean;
  disabled?: boolean;
  onClick?: () => void;
}

export function IconButton({ icon, label, active = false, disabled = false, onClick }: IconButtonProps) {
  return (
    <button
      type="button"
      class={active ? 'icon-button active' : 'icon-button'}
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
    >
      <Icon name={icon} size={18} />
    </button>
  );
}

interface ToggleSwitchProps {
  checked: boolean;
  /** Receives the wanted value; the caller stores it. */
  onChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
}

export function ToggleSwitch({ checked, onChange, label, disabled = false }: ToggleSwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      title={label}
      aria-label={label}
      disabled={disabled}
      class={checked ? 'toggle on' : 'toggle'}
      onClick={() => onChange(!checked)}
    >
      <span class="toggle-knob" />
    </button>
  );
}

const BAR_HEIGHTS = [6, 8, 10, 12, 14, 16, 16, 14, 12, 10, 8, 6];
const FIRST_HOT_BAR = 9;

export function LevelMeter({ level }: { level: number }) {
  const lit = litBars(level);
  return (
    <div
      class="level-meter"
      role="meter"
      aria-label={lookupText('wizard.s2.level')}
      aria-valuemin={0}
      aria-valuemax={12}
      aria-valuenow={lit}
    >
      {BAR_HEIGHTS.map((height, i) => {
        const cls = i < lit ? (i >= FIRST_HOT_BAR ? 'bar hot' : 'bar on') : 'bar';
        return <span key={i} class={cls} style={{ height: `${height}px` }} />;
      })}
    </div>
  );
}

export type PillState = 'connected' | 'connecting' | 'offline' | 'idle';

export function StatusPill({ state }: { state: PillState }) {
  return (
    <span class={`status-pill ${state}`}>
      <span class="dot" />
      {lookupText(`pill.${state}`)}
    </span>
  );
}

export function BrandMark({ large = false, showName = true }: { large?: boolean; showName?: boolean }) {
  const mark = (
    <span class={large ? 'brand-mark large' : 'brand-mark'} aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
  if (!showName) return mark;
  return (
    <div class="brand">
      {mark}
      <strong class="brand-name">{lookupText('app.name')}</strong>
    </div>
  );
}

/** The busy mark inside a button. */
export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

/** Saves the opposite of the theme shown now; never "system" (only the settings window offers that). */
export function ThemeToggle() {
  const applied = useContext(AppliedThemeContext);
  const settings = useSettingsStore();
  const dark = applied === 'dark';
  return (
    <IconButton
      icon={dark ? 'sun' : 'moon'}
      label={lookupText(dark ? 'main.theme.light' : 'main.theme.dark')}
      onClick={() => void settings.update({ theme: dark ? 'light' : 'dark' })}
    />
  );
}

/** The least time between two saves of one slider. */
export const SLIDER_SAVE_MS = 250;

export interface SettledSlider {
  /** The value to show: the hand's while it moves the thumb, else the stored one. */
  value: number;
  /** Properties for the range input. */
  input: Pick<JSX.InputHTMLAttributes<HTMLInputElement>, 'value' | 'onInput' | 'onChange' | 'onBlur'>;
}

/**
 * A range input over a stored setting. Every save echoes back as a whole record, and a save per
 * step of a drag would both rewrite the settings file dozens of times and pull the thumb back to
 * older values. So the thumb follows the hand alone while it moves, `move` sees every step, and the
 * value is saved when it settles (on release or a keyboard step), at most once per SLIDER_SAVE_MS.
 */
export function useSettledSlider(
  stored: number,
  save: (value: number) => void,
  move?: (value: number) => void,
): SettledSlider {
  const [held, setHeld] = useState<number | null>(null);
  const lastSave = useRef(0);
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; value: number } | null>(null);
  const latestSave = useRef(save);
  latestSave.current = save;
  const saveNow = (value: number) => {
    pending.current = null;
    lastSave.current = Date.now();
    latestSave.current(value);
  };
  // A value still waiting for its turn is saved when the slider goes away.
  useEffect(
    () => () => {
      if (!pending.current) return;
      clearTimeout(pending.current.timer);
      saveNow(pending.current.value);
    },
    [],
  );

  const settle = (value: number) => {
    if (pending.current) clearTimeout(pending.current.timer);
    const wait = lastSave.current + SLIDER_SAVE_MS - Date.now();
    if (wait <= 0) {
      setHeld(null);
      saveNow(value);
      return;
    }
    setHeld(value);
    const timer = setTimeout(() => {
      setHeld(null);
      saveNow(value);
    }, wait);
    pending.current = { timer, value };
  };

  const value = held ?? stored;
  return {
    value,
    input: {
      value,
      onInput: (e) => {
        const next = Number(e.currentTarget.value);
        setHeld(next);
        move?.(next);
      },
      onChange: (e) => settle(Number(e.currentTarget.value)),
      onBlur: () => {
        if (!pending.current) setHeld(null);
      },
    },
  };
}
