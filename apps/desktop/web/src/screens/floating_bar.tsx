// The floating bar: what the run is doing and each side's latest subtitle, over the call
// application, with mute, pause, bypass and start, and a compact pill form.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { IconButton } from '../components/controls';
import { Icon } from '../components/icon';
import { NativeCommands, WindowOps } from '../native';
import { useAccount, useLanguagePair, useSettings, useShownStatus } from '../stores';
import { lookupText, type TextKey } from '../texts';
import { latestLine, useTranscript } from '../transcript';
import type { AccountSnapshot, DirectionStatus, SessionStatus } from '../types';
import { useEventSubscription } from '../event_subscription';
import { usePulse } from '../pulse';

export type FloatingVariant = 'shortage' | 'network' | 'normal' | 'stopped';

export interface FloatingView {
  variant: FloatingVariant;
  title: string;
  subtitle: string;
  mine: DirectionStatus | undefined;
  anyPaused: boolean;
  shortage: boolean;
}

const isActive = (d: DirectionStatus | undefined) => d !== undefined && d.state !== 'idle';

/** Title, subtitle and colour variant of the bar, from the status and the account alone. */
export function floatingView(
  status: SessionStatus,
  account: AccountSnapshot | undefined,
  tags: { mine: string; theirs: string },
): FloatingView {
  const { running, directions } = status;
  const mine = directions.find((d) => d.side === 'mine');
  const theirs = directions.find((d) => d.side === 'theirs');
  const anyPaused = directions.some((d) => d.paused);
  const deviceTrouble = running && directions.some((d) => !d.inputOk || !d.outputOk);
  const trouble = deviceTrouble || (running && directions.some((d) => !d.connected));
  const shortage = !running && account?.ended === 'outOfBalance';

  let title: TextKey;
  if (shortage) title = 'floating.shortage';
  else if (!running) title = 'floating.status.stopped';
  else if (deviceTrouble) title = 'floating.status.device';
  else if (trouble) title = 'floating.status.trouble';
  else if (anyPaused) title = 'floating.status.paused';
  else if (mine?.bypass) title = 'floating.status.bypass';
  else if (isActive(theirs)) title = 'floating.status.theirs';
  else if (isActive(mine)) title = 'floating.status.mine';
  else title = 'floating.status.idle';

  let subtitle: string;
  if (shortage) subtitle = lookupText('floating.stopped');
  else if (isActive(theirs)) subtitle = lookupText('floating.dir.theirs', { from: tags.theirs, to: tags.mine });
  else if (isActive(mine)) subtitle = lookupText('floating.dir.mine', { from: tags.mine, to: tags.theirs });
  else subtitle = lookupText('floating.dir.waiting');

  const variant: FloatingVariant = shortage ? 'shortage' : trouble ? 'network' : running ? 'normal' : 'stopped';
  return { variant, title: lookupText(title), subtitle, mine, anyPaused, shortage };
}

// The window host starts a drag when the primary button goes down on an element that carries
// this marker itself; buttons and the side labels do not carry it.
const DRAG = { 'data-drag-region': '' };

function startDragIfMarked(e: MouseEvent) {
  const target = e.target as Element | null;
  if (e.button === 0 && target?.hasAttribute?.('data-drag-region')) void WindowOps.startDragging();
}

function StatusDot({ shortage }: { shortage: boolean }) {
  if (shortage) {
    return (
      <span class="floating-warning" {...DRAG}>
        <Icon name="warning" size={14} />
      </span>
    );
  }
  return <span class="floating-dot" {...DRAG} />;
}

/**
 * One subtitle line cut to the bar's width at its start, not its end: a live line grows at the
 * end, and its newest words are the ones worth reading. A line that fits stays at the left.
 */
function TailText({ text }: { text: string }) {
  const box = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.scrollLeft = el.scrollWidth;
    // Marks the cut start so the style sheet can fade it.
    el.toggleAttribute('data-cut', el.scrollLeft > 0);
  }, [text]);
  return (
    <span ref={box} class="tail-text" {...DRAG}>
      {text}
    </span>
  );
}

export function FloatingBar() {
  const status = useShownStatus();
  const account = useAccount();
  const settings = useSettings();
  const pair = useLanguagePair(settings);
  // The wizard holds the main window, where a run would be followed and stopped: no start before it ends.
  const inWizard = settings !== undefined && !settings.onboardingDone;
  const transcript = useTranscript();
  usePulse(status.running);
  const [compact, setCompact] = useState(false);
  // The page starts as the full bar, also when it is loaded again while its window is the pill:
  // the window is sized to match.
  useEffect(() => {
    void NativeCommands.setFloatingCompact(false).catch(() => undefined);
  }, []);

  useEventSubscription('sessionChanged', (running) => {
    if (running) transcript.clear();
  });

  const view = floatingView(status, account, { mine: pair.mineTag, theirs: pair.theirsTag });
  const setForm = (next: boolean) => {
    setCompact(next);
    void NativeCommands.setFloatingCompact(next);
  };
  const expand = () => void NativeCommands.showMain();

  if (compact) {
    return (
      <div class={`floating-pill ${view.variant}`} data-screen="floating" {...DRAG} onMouseDown={startDragIfMarked}>
        <StatusDot shortage={view.shortage} />
        <div class="floating-status" {...DRAG}>
          <strong {...DRAG}>{view.title}</strong>
          <span {...DRAG}>{view.subtitle}</span>
        </div>
        <button
          type="button"
          class="pill-expand"
          title={lookupText('floating.uncollapse')}
          aria-label={lookupText('floating.uncollapse')}
          onClick={() => setForm(false)}
        >
          <Icon name="expand" size={15} />
        </button>
      </div>
    );
  }

  const mine = view.mine;
  const line = (side: 'mine' | 'theirs') => latestLine(transcript.segments, side) ?? '…';
  return (
    <div class={`floating-bar ${view.variant}`} data-screen="floating" {...DRAG} onMouseDown={startDragIfMarked}>
      <span class="drag-handle" {...DRAG}>
        <i {...DRAG} />
        <i {...DRAG} />
        <i {...DRAG} />
      </span>
      <div class="floating-status" {...DRAG}>
        <div class="floating-title" {...DRAG}>
          <StatusDot shortage={view.shortage} />
          <strong {...DRAG}>{view.title}</strong>
        </div>
        <span {...DRAG}>{view.subtitle}</span>
      </div>
      {mine?.muted && (
        <span class="muted-badge" title={lookupText('state.muted')}>
          <Icon name="mic" size={12} />
        </span>
      )}
      <div class="floating-subtitles" {...DRAG}>
        {status.running ? (
          <>
            <p class="floating-line" {...DRAG}>
              <b>{lookupText('transcript.them')}</b>
              <TailText text={line('theirs')} />
            </p>
            <p class="floating-line" {...DRAG}>
              <b>{lookupText('transcript.me')}</b>
              <TailText text={line('mine')} />
            </p>
          </>
        ) : view.shortage ? (
          <>
            <p class="floating-shortage" {...DRAG}>
              {lookupText('floating.shortageText')}
            </p>
            <p class="floating-saved" {...DRAG}>
              {lookupText('floating.saved')}
            </p>
          </>
        ) : (
          <p class="floating-empty" {...DRAG}>
            {lookupText('floating.empty')}
          </p>
        )}
      </div>
      <div class="floating-actions">
        {status.running && (
          <>
            <IconButton
              icon="mic"
              label={lookupText(mine?.muted ? 'floating.unmute' : 'floating.mute')}
              active={mine?.muted ?? false}
              onClick={() => void NativeCommands.toggleMute()}
            />
            <IconButton
              icon={view.anyPaused ? 'play' : 'pause'}
              label={lookupText(view.anyPaused ? 'floating.resume' : 'floating.pause')}
              active={view.anyPaused}
              onClick={() => void NativeCommands.togglePause()}
            />
            <IconButton
              icon="arrow"
              label={lookupText('floating.bypass')}
              active={mine?.bypass ?? false}
              onClick={() => void NativeCommands.toggleBypass()}
            />
          </>
        )}
        {!status.running && !view.shortage && (
          <IconButton
            icon="play"
            label={lookupText(inWizard ? 'floating.startAfterWizard' : 'floating.start')}
            disabled={inWizard}
            // A refused start is shown where the state can be seen: the main window.
            onClick={() => void NativeCommands.startSession().catch(expand)}
          />
        )}
        <IconButton icon="expand" label={lookupText('floating.expand')} onClick={expand} />
      </div>
      <button
        type="button"
        class="floating-collapse"
        title={lookupText('floating.collapse')}
        aria-label={lookupText('floating.collapse')}
        onClick={() => setForm(true)}
      >
        <Icon name="minus" size={14} />
      </button>
    </div>
  );
}
