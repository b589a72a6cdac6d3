// Views that a frequent redraw of their parent passes over while their own inputs stay the same.

import { Component, h, type ComponentType, type FunctionComponent } from 'preact';

/** `view`, drawn again only when one of its properties changed (compared by identity). */
export function memoised<P extends object>(view: FunctionComponent<P>): ComponentType<P> {
  class Memoised extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      const before = this.props as Record<string, unknown>;
      const after = next as Record<string, unknown>;
      for (const key in before) if (!(key in after)) return true;
      for (const key in after) if (!Object.is(before[key], after[key])) return true;
      return false;
    }

    render() {
      return h(view, this.props as P);
    }
  }
  return Memoised;
}
