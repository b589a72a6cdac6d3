// EventSubscription: a view subscribes once, when first drawn, and the event always reaches the
// handler of its latest drawing; when the view goes away the registration is undone.

import { useEffect, useRef } from 'preact/hooks';
import { NativeEvents, type SubscriptionName } from './native';

type PayloadOf<S extends SubscriptionName> = Parameters<Parameters<(typeof NativeEvents)[S]>[0]>[0];

export function useEventSubscription<S extends SubscriptionName>(
  subscription: S,
  handler: (payload: PayloadOf<S>) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const subscribe = NativeEvents[subscription] as (h: (payload: PayloadOf<S>) => void) => Promise<() => void>;
    const registration = subscribe((payload) => latest.current(payload));
    return () => {
      void registration.then((unlisten) => unlisten());
    };
  }, [subscription]);
}
