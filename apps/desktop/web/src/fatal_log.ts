// The failure line at the bottom of the page: uncaught errors and unhandled rejections, as text.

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

export function appendFatalLine(line: string, doc: Document = document): void {
  console.error(line);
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
export function installFatalLog(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    const message = event.error instanceof Error ? event.error.message : event.message;
    appendFatalLine('error: ' + message, target.document);
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    appendFatalLine('rejected: ' + textOf(event.reason), target.document);
  });
}
