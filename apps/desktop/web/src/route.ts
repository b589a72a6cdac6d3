// The route is the location's hash; the windows are opened with theirs and the page never changes it.

import { useEffect, useState } from 'preact/hooks';

/** "#/" gives "", "#/floating" gives "floating", "#/settings" gives "settings". */
export function parseRoute(hash: string): string {
  let route = hash.startsWith('#') ? hash.slice(1) : hash;
  if (route.startsWith('/')) route = route.slice(1);
  return route;
}

export function useRoute(): string {
  const [route, setRoute] = useState(() => parseRoute(window.location.hash));
  useEffect(() => {
    const onChange = () => setRoute(parseRoute(window.location.hash));
    window.addEventListener('hashchange', onChange);
    onChange();
    return () => window.removeEventListener('hashchange', onChange);
  }, []);
  return route;
}
