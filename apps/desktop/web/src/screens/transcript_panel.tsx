// The main window's live transcript: one row per segment, the line count, export and clear.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/icon';
import { memoised } from '../memo';
import { NativeCommands } from '../native';
import { lookupText } from '../texts';
import {
  transcriptContent,
  transcriptFileName,
  type Transcript,
  type TranscriptFormat,
  type TranscriptSegment,
} from '../transcript';

const two = (n: number) => String(n).padStart(2, '0');

export function TranscriptRow({ segment }: { segment: TranscriptSegment }) {
  const mine = segment.side === 'mine';
  const started = new Date(segment.startedAt);
  const time = segment.done
    ? `${two(started.getHours())}:${two(started.getMinutes())}`
    : lookupText('transcript.typing');
  const translation = segment.translation !== '' ? segment.translation : segment.done ? '' : '…';
  return (
    <div class={mine ? 'transcript-row mine' : 'transcript-row theirs'}>
      <span class="transcript-avatar">{lookupText(mine ? 'transcript.meShort' : 'transcript.themShort')}</span>
      <div class={segment.done ? 'transcript-bubble' : 'transcript-bubble partial'}>
        <div class="transcript-meta">
          <strong>{lookupText(mine ? 'transcript.me' : 'transcript.them')}</strong>
          <span>{time}</span>
        </div>
        <p class="transcript-original">{segment.original + segment.originalPartial}</p>
        <p class="transcript-translation">
          {translation}
          {!segment.done && (
            <span class="typing-mark" aria-hidden="true">
              <i />
              <i />
              <i />
            </span>
          )}
        </p>
      </div>
    </div>
  );
}

// A status update arrives ten times a second and redraws the panel; a segment event replaces one
// line of the list. Rows keep their segment record while it is unchanged, so neither kind of
// update draws the other lines again, however long the meeting.
const Row = memoised(TranscriptRow);
const TranscriptRows = memoised(function TranscriptRows({ segments }: { segments: readonly TranscriptSegment[] }) {
  return (
    <>
      {segments.map((s) => (
        <Row key={s.key} segment={s} />
      ))}
    </>
  );
});

interface TranscriptPanelProps {
  transcript: Transcript;
  running: boolean;
  languages: { mine: string; theirs: string };
  sessionStart: () => number;
  onExported: (path: string) => void;
}

const FORMATS: TranscriptFormat[] = ['txt', 'md', 'srt'];

export function TranscriptPanel({ transcript, running, languages, sessionStart, onExported }: TranscriptPanelProps) {
  const { segments } = transcript;
  const [menuOpen, setMenuOpen] = useState(false);
  // Clearing removes every line (and, during a run, from the automatic save): asked once first.
  const [askingClear, setAskingClear] = useState(false);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = list.current;
    if (el && typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [segments]);

  const exportAs = (format: TranscriptFormat) => {
    setMenuOpen(false);
    const start = sessionStart();
    const content = transcriptContent(transcript.current(), format, start);
    // A failed write stays uncaught: it reaches the failure line, and no notice is shown.
    void NativeCommands.exportTranscript(transcriptFileName(start, format), format, content).then((path) => {
      if (path) onExported(path);
    });
  };

  const anyDone = segments.some((s) => s.done);
  return (
    <section class="transcript-panel">
      <header class="transcript-header">
        <strong>{lookupText('transcript.title')}</strong>
        {running && (
          <span class="live-mark">
            <i />
            {lookupText('transcript.live')}
          </span>
        )}
        <span class="transcript-langs">{lookupText('transcript.langs', languages)}</span>
      </header>
      <div class="transcript-list" ref={list}>
        {segments.length === 0 ? (
          <div class="transcript-empty">
            <span class="empty-icon">
              <Icon name="wave" size={22} />
            </span>
            <strong>{lookupText('transcript.empty.title')}</strong>
            <small>{lookupText('transcript.empty.text')}</small>
          </div>
        ) : (
          <TranscriptRows segments={segments} />
        )}
      </div>
      <footer class="transcript-footer">
        {askingClear && segments.length > 0 ? (
          <span class="clear-question">
            {lookupText(running ? 'transcript.clearAskRunning' : 'transcript.clearAsk', { n: segments.length })}
          </span>
        ) : (
          <span>{segments.length > 0 ? lookupText('transcript.count', { n: segments.length }) : ''}</span>
        )}
        <div class="transcript-tools">
          <div class="export-anchor">
            <button type="button" class="text-button" disabled={!anyDone} onClick={() => setMenuOpen((open) => !open)}>
              <Icon name="download" size={16} />
              {lookupText('transcript.export')}
            </button>
            {menuOpen && (
              <div class="export-menu" role="menu">
                {FORMATS.map((format) => (
                  <button key={format} type="button" role="menuitem" onClick={() => exportAs(format)}>
                    {lookupText(`transcript.export.${format}`)}
                  </button>
                ))}
              </div>
            )}
          </div>
          {askingClear && segments.length > 0 ? (
            <>
              <button type="button" class="text-button" onClick={() => setAskingClear(false)}>
                {lookupText('common.cancel')}
              </button>
              <button
                type="button"
                class="text-button danger"
                onClick={() => {
                  setAskingClear(false);
                  transcript.clear();
                }}
              >
                <Icon name="trash" size={16} />
                {lookupText('transcript.clearConfirm')}
              </button>
            </>
          ) : (
            <button
              type="button"
              class="text-button"
              disabled={segments.length === 0}
              onClick={() => setAskingClear(true)}
            >
              <Icon name="trash" size={16} />
              {lookupText('transcript.clear')}
            </button>
          )}
        </div>
      </footer>
    </section>
  );
}
