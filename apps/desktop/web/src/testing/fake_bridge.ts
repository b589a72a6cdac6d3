// A stand-in for the native side in tests: records every command, answers with scripted replies
// (or holds them until the test releases them) and pushes events to the page.

import { deliverEvent, resetListeners, setTransport, type Args } from '../bridge';

export interface RecordedCall {
  cmd: string;
  args: Args;
}

type Script = { kind: 'value'; value: unknown } | { kind: 'error'; error: unknown } | { kind: 'hold' };

export interface HeldReply {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class FakeBridge {
  readonly calls: RecordedCall[] = [];
  private readonly scripts = new Map<string, Script>();
  private readonly held = new Map<string, HeldReply[]>();

  install(): this {
    resetListeners();
    setTransport((cmd, args) => this.handle(cmd, args));
    return this;
  }

  uninstall(): void {
    setTransport(null);
    resetListeners();
  }

  /** Every later call of cmd resolves with value. Unscripted commands resolve with null. */
  reply(cmd: string, value: unknown): this {
    this.scripts.set(cmd, { kind: 'value', value });
    return this;
  }

  /** Every later call of cmd rejects with error. */
  fail(cmd: string, error: unknown): this {
    this.scripts.set(cmd, { kind: 'error', error });
    return this;
  }

  /** Later calls of cmd wait until the test releases them through release(cmd). */
  hold(cmd: string): this {
    this.scripts.set(cmd, { kind: 'hold' });
    return this;
  }

  /** The oldest held call of cmd. */
  release(cmd: string): HeldReply {
    const reply = this.held.get(cmd)?.shift();
    if (!reply) throw new Error(`no held call of ${cmd}`);
    return reply;
  }

  emit(event: string, payload: unknown): void {
    deliverEvent(event, payload);
  }

  callsOf(cmd: string): Args[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  private handle(cmd: string, args: Args): Promise<unknown> {
    this.calls.push({ cmd, args });
    const script = this.scripts.get(cmd);
    if (!script) return Promise.resolve(null);
    if (script.kind === 'value') return Promise.resolve(structuredClone(script.value));
    if (script.kind === 'error') return Promise.reject(script.error);
    return new Promise((resolve, reject) => {
      const list = this.held.get(cmd) ?? [];
      list.push({ resolve, reject });
      this.held.set(cmd, list);
    });
  }
}
