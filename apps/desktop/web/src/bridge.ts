// The one way the page talks to the native side.
//
// Commands: the page posts the JSON text {"cmd": name, "args": {...}} to the WebKit script-message
// handler "vexorandel"; the handler's reply is {"ok": true, "value": ...} or {"ok": false, "error": ...}
// (as a JSON text or as an object). Events: the native side calls
// window.__vexorandelEvent(name, payloadJson) with the event name and the payload as a JSON text,
// passed as arguments and never spliced into script text.

export type Args = Record<string, unknown>;
export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

/** Carries one command to the native side; resolves with its value, rejects with its error value. */
export type Transport = (cmd: string, args: Args) => Promise<unknown>;

export const MESSAGE_HANDLER = 'vexorandel';
export const EVENT_FUNCTION = '__vexorandelEvent';

interface WebKitMessageHandler {
  postMessage(message: unknown): Promise<unknown> | undefined;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitMessageHandler | undefined> };
    __vexorandelEvent?: (name: string, payloadJson: string) => void;
  }
}

/** Turns a handler reply into the command's value, or throws the command's error value. */
export function unwrapReply(reply: unknown): unknown {
  let parsed = reply;
  if (typeof reply === 'string') {
    try {
      parsed = JSON.parse(reply);
    } catch {
      throw 'malformed reply from the native side';
    }
  }
  if (parsed === null || typeof parsed !== 'object' || typeof (parsed as { ok?: unknown }).ok !== 'boolean') {
    throw 'malformed reply from the native side';
  }
  const r = parsed as { ok: boolean; value?: unknown; error?: unknown };
  if (r.ok) return r.value === undefined ? null : r.value;
  throw r.error === undefined ? null : r.error;
}

export const webkitTransport: Transport = async (cmd, args) => {
  const handler = window.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (!handler) throw 'native bridge unavailable';
  const reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  return unwrapReply(reply);
};

let transport: Transport = webkitTransport;
const listeners = new Map<string, Set<EventHandler>>();

/** Tests replace the WebKit transport with a fake; null restores it. */
export function setTransport(next: Transport | null): void {
  transport = next ?? webkitTransport;
}

export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return transport(cmd, args) as Promise<T>;
}

/** Registers a handler for one event, whichever window or source emitted it. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  // Wrap so that the same handler registered twice gets two independent registrations.
  const entry: EventHandler = (payload) => handler(payload as T);
  set.add(entry);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(entry);
  });
}

/** Hands one event payload to every handler of the event; a throwing handler does not stop the others. */
export function deliverEvent(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      // Surface it as the window's uncaught error (FatalLog) without breaking delivery.
      setTimeout(() => {
        throw err;
      });
    }
  }
}

function receiveNativeEvent(name: string, payloadJson: string): void {
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    console.error(`dropped event ${String(name)}: payload is not JSON`);
    return;
  }
  deliverEvent(String(name), payload);
}

/** Installs the page function that the native side calls for every event. */
export function installEventReceiver(target: Window = window): void {
  target[EVENT_FUNCTION] = receiveNativeEvent;
}

/** Forgets every event handler; for tests that start each case afresh. */
export function resetListeners(): void {
  listeners.clear();
}
