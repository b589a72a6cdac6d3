// The live transcript of one view: segment events folded into an ordered list of lines, and the
// three file formats built from its finished lines.

import { useRef, useState } from 'preact/hooks';
import { useEventSubscription } from './event_subscription';
import { lookupText } from './texts';
import type { PipelineEvent, Side } from './types';

export interface TranscriptSegment {
  key: string;
  side: Side;
  original: string;
  originalPartial: string;
  translation: string;
  done: boolean;
  startedAt: number;
  endedAt: number | null;
}

/**
 * Every segment event carries the whole state of its segment, so a known key is replaced in its
 * place and a new key is appended; the list stays in the order the segments began.
 */
export function applyPipelineEvent(list: TranscriptSegment[], event: PipelineEvent, now: number): TranscriptSegment[] {
  if (event.kind !== 'segment') return list;
  const key = `${event.side}-${event.id}`;
  const index = list.findIndex((s) => s.key === key);
  const found = index >= 0 ? list[index] : undefined;
  const segment: TranscriptSegment = {
    key,
    side: event.side,
    original: event.original,
    originalPartial: event.originalPartial,
    translation: event.translation,
    done: event.done,
    startedAt: found ? found.startedAt : now,
    endedAt: event.done ? now : (found?.endedAt ?? null),
  };
  if (!found) return [...list, segment];
  const next = list.slice();
  next[index] = segment;
  return next;
}

export interface Transcript {
  segments: TranscriptSegment[];
  /** The list with every event handled so far, also those not yet drawn. */
  current(): TranscriptSegment[];
  clear(): void;
}

/** The view's own list, fed by "pipeline-event"; the handler sees every event first. */
export function useTranscript(handler?: (event: PipelineEvent) => void): Transcript {
  const [segments, setSegments] = useState<TranscriptSegment[]>([]);
  const latest = useRef(segments);
  useEventSubscription('pipeline', (event) => {
    handler?.(event);
    if (event.kind !== 'segment') return;
    latest.current = applyPipelineEvent(latest.current, event, Date.now());
    setSegments(latest.current);
  });
  return {
    segments,
    current: () => latest.current,
    clear: () => {
      latest.current = [];
      setSegments([]);
    },
  };
}

/** The text the floating bar shows for a side: its latest line that has any final text. */
export function latestLine(list: readonly TranscriptSegment[], side: Side): string | null {
  for (let i = list.length - 1; i >= 0; i--) {
    const s = list[i];
    if (s.side !== side || (s.translation === '' && s.original === '')) continue;
    return s.translation !== '' ? s.translation : s.original + s.originalPartial;
  }
  return null;
}

const two = (n: number) => String(n).padStart(2, '0');

function clockTime(ms: number): string {
  const t = new Date(ms);
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

function speakerLabel(side: Side): string {
  return lookupText(side === 'mine' ? 'transcript.me' : 'transcript.them');
}

const doneOnly = (list: readonly TranscriptSegment[]) => list.filter((s) => s.done);

/** "2026-03-09 1405": the local date and minute of the session start. */
export function fileStamp(sessionStart: number): string {
  const t = new Date(sessionStart);
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ${two(t.getHours())}${two(t.getMinutes())}`;
}

export type TranscriptFormat = 'txt' | 'md' | 'srt';

export function transcriptFileName(sessionStart: number, extension: TranscriptFormat): string {
  return `Vexorandel ${fileStamp(sessionStart)}.${extension}`;
}

export function transcriptToText(list: readonly TranscriptSegment[]): string {
  return doneOnly(list)
    .map((s) => `[${clockTime(s.startedAt)}] ${speakerLabel(s.side)}\n${s.original}\n${s.translation}\n`)
    .join('\n');
}

export function transcriptToMarkdown(list: readonly TranscriptSegment[], sessionStart: number): string {
  const t = new Date(sessionStart);
  const when = `${t.getFullYear()}/${t.getMonth() + 1}/${t.getDate()} ${clockTime(sessionStart)}`;
  const header = `# ${lookupText('transcript.file.title')}\n\n${when}\n\n`;
  const blocks = doneOnly(list).map(
    (s) => `**${speakerLabel(s.side)}** · ${clockTime(s.startedAt)}\n\n> ${s.original}\n\n${s.translation}\n`,
  );
  return header + blocks.join('\n');
}

export function srtTime(ms: number): string {
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor((ms % 3_600_000) / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  return `${two(h)}:${two(m)}:${two(s)},${String(ms % 1000).padStart(3, '0')}`;
}

/** Cues are timed from the first cue and last at least 1.5 s each. */
/**
 * The text lines of a cue: translation first, then the original, without empty lines. A blank
 * line ends a cue in every player, so a line without a translation (or a text with a blank line
 * in it) must not leave one; a cue with no text at all is left out.
 */
function cueLines(s: TranscriptSegment): string[] {
  return [s.translation, s.original].flatMap((text) => text.split(/\r?\n/)).filter((line) => line.trim() !== '');
}

export function transcriptToSrt(list: readonly TranscriptSegment[]): string {
  const done = doneOnly(list);
  if (done.length === 0) return '';
  const t0 = done[0].startedAt;
  return done
    .map((s) => ({ s, lines: cueLines(s) }))
    .filter(({ lines }) => lines.length > 0)
    .map(({ s, lines }, i) => {
      const start = s.startedAt - t0;
      const end = Math.max((s.endedAt ?? s.startedAt) - t0, start + 1500);
      return `${i + 1}\n${srtTime(start)} --> ${srtTime(end)}\n${lines.join('\n')}\n`;
    })
    .join('\n');
}

export function transcriptContent(
  list: readonly TranscriptSegment[],
  format: TranscriptFormat,
  sessionStart: number,
): string {
  if (format === 'md') return transcriptToMarkdown(list, sessionStart);
  if (format === 'srt') return transcriptToSrt(list);
  return transcriptToText(list);
}
