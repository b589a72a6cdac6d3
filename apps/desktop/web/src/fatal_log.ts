// The failure line at the bottom of the page: uncaught errors and unhandled rejections, as text.
// It is a developer's line: a user's build writes them to the console only (the native side logs
// every refused command itself), and the screens show the failures a user can act on.

function textOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  if (reason !== null && typeof reason === 'object') {
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

declare global {
  interface Window {
    /** Set by a development or test harness that wants the failure line drawn. */
    __vexorandelDebug?: boolean;
  }
}

/** Whether this window draws the failure line: development builds and harnesses that ask for it. */
export function showsFatalLine(target: Window = window): boolean {
  return import.meta.env.DEV || target.__vexorandelDebug === true;
}

export function appendFatalLine(line: string, doc: Document = document, visible = true): void {
  console.error(line);
  if (!visible) return;
  let pre = doc.getElementById('fatal');
  if (!pre) {
    pre = doc.createElement('pre');
    pre.id = 'fatal';
    doc.body.appendChild(pre);
  }
  // Outside texts are shown as text, never parsed as markup.
  pre.appendChild(doc.createTextNode(line + '\n'));
}

/** FatalLog: registers for the window's uncaught errors and unhandled promise rejections. */
export function installFatalLog(target: Window = window, visible: boolean = showsFatalLine(target)): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    const message = event.error instanceof Error ? event.error.message : event.message;
    appendFatalLine('error: ' + message, target.document, visible);
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    appendFatalLine('rejected: ' + textOf(event.reason), target.document, visible);
  });
}
