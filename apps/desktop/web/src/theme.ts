// Applies the theme to the html element's data-theme attribute, which switches the palette.

import { createContext } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';

export type AppliedTheme = 'dark' | 'light';

const DARK_QUERY = '(prefers-color-scheme: dark)';

/** "system", an unknown value and a not yet known theme follow the system. */
export function resolveTheme(theme: string | undefined, systemDark: boolean): AppliedTheme {
  if (theme === 'dark') return 'dark';
  if (theme === 'light') return 'light';
  return systemDark ? 'dark' : 'light';
}

function systemQuery(): MediaQueryList | undefined {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : undefined;
}

/** ThemeApplier: sets data-theme now and on every change of the system's dark mode; returns what it set. */
export function useThemeApplier(theme: string | undefined): AppliedTheme {
  const [applied, setApplied] = useState<AppliedTheme>(() => resolveTheme(theme, systemQuery()?.matches ?? false));
  // Before the first paint, so a dark window never flashes light.
  useLayoutEffect(() => {
    const query = systemQuery();
    const apply = () => {
      const next = resolveTheme(theme, query?.matches ?? false);
      document.documentElement.setAttribute('data-theme', next);
      setApplied(next);
    };
    apply();
    query?.addEventListener('change', apply);
    return () => query?.removeEventListener('change', apply);
  }, [theme]);
  return applied;
}

/** The theme the html element carries now, for views that show the opposite as a choice. */
export const AppliedThemeContext = createContext<AppliedTheme>('light');
