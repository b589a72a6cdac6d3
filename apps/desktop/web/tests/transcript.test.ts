import { describe, expect, it } from 'vitest';
import {
  applyPipelineEvent,
  fileStamp,
  latestLine,
  srtTime,
  transcriptFileName,
  transcriptToMarkdown,
  transcriptToSrt,
  transcriptToText,
  type TranscriptSegment,
} from '../src/transcript';
import type { PipelineEvent, Side } from '../src/types';

const at = (h: number, m: number, s: number, ms = 0) => new Date(2026, 2, 9, h, m, s, ms).getTime();

function segment(
  side: Side,
  id: number,
  texts: Partial<Extract<PipelineEvent, { kind: 'segment' }>> = {},
): PipelineEvent {
  return { kind: 'segment', side, id, original: '', originalPartial: '', translation: '', done: false, ...texts };
}

function fold(events: [PipelineEvent, number][]): TranscriptSegment[] {
  return events.reduce<TranscriptSegment[]>((list, [event, now]) => applyPipelineEvent(list, event, now), []);
}

// A run started at 14:05:12 on 9 March 2026 with one line of each side.
const sessionStart = at(14, 5, 12);
const example = fold([
  [segment('mine', 0, { original: '大家好，', originalPartial: '我们' }), at(14, 5, 20, 250)],
  [segment('theirs', 0, { original: 'Sounds good.', translation: '好的。', done: true }), at(14, 5, 26, 500)],
  [
    segment('mine', 0, {
      original: '大家好，我们开始吧。',
      translation: "Hello everyone, let's get started.",
      done: true,
    }),
    at(14, 5, 24, 100),
  ],
]).map((s) => (s.side === 'theirs' ? { ...s, endedAt: at(14, 5, 27) } : s));

describe('applying segment events', () => {
  it('keeps lines in the order their segments began and replaces a line in place', () => {
    expect(example.map((s) => s.key)).toEqual(['mine-0', 'theirs-0']);
    expect(example[0]).toMatchObject({
      startedAt: at(14, 5, 20, 250),
      endedAt: at(14, 5, 24, 100),
      originalPartial: '',
    });
  });

  it('gives a segment that is done at its first event equal start and end', () => {
    const [s] = fold([[segment('theirs', 7, { original: 'x', done: true }), 1000]]);
    expect([s.startedAt, s.endedAt]).toEqual([1000, 1000]);
  });

  it('ignores events other than segments', () => {
    const list = fold([[{ kind: 'connection', side: 'mine', connected: true }, 5]]);
    expect(list).toEqual([]);
  });
});

describe('transcript files', () => {
  it('names the files after the session start', () => {
    expect(fileStamp(sessionStart)).toBe('2026-03-09 1405');
    expect(transcriptFileName(sessionStart, 'srt')).toBe('Vexorandel 2026-03-09 1405.srt');
  });

  it('builds the plain text', () => {
    expect(transcriptToText(example)).toBe(
      "[14:05:20] 我\n大家好，我们开始吧。\nHello everyone, let's get started.\n\n[14:05:26] 对方\nSounds good.\n好的。\n",
    );
  });

  it('builds the Markdown with its header', () => {
    expect(transcriptToMarkdown(example, sessionStart)).toBe(
      '# Vexorandel 会议记录\n\n2026/3/9 14:05:12\n\n' +
        "**我** · 14:05:20\n\n> 大家好，我们开始吧。\n\nHello everyone, let's get started.\n\n" +
        '**对方** · 14:05:26\n\n> Sounds good.\n\n好的。\n',
    );
    expect(transcriptToMarkdown([], sessionStart)).toBe('# Vexorandel 会议记录\n\n2026/3/9 14:05:12\n\n');
  });

  it('builds SRT cues of at least 1.5 s, translation first', () => {
    expect(transcriptToSrt(example)).toBe(
      "1\n00:00:00,000 --> 00:00:03,850\nHello everyone, let's get started.\n大家好，我们开始吧。\n\n" +
        '2\n00:00:06,250 --> 00:00:07,750\n好的。\nSounds good.\n',
    );
  });

  it('leaves open lines and partial text out of every file; an empty translation stays an empty line in text', () => {
    const list = fold([
      [segment('mine', 0, { original: 'a', originalPartial: 'zzz', done: true }), at(10, 0, 0)],
      [segment('theirs', 0, { original: 'open', translation: 'open' }), at(10, 0, 1)],
    ]);
    expect(transcriptToText(list)).toBe('[10:00:00] 我\na\n\n');
    expect(transcriptToSrt(list.slice(1))).toBe('');
  });

  // A blank line ends a cue in every player: what follows it would be lost or read as a new cue.
  it.each([
    ['no translation', { original: 'a', translation: '' }, 'a'],
    ['no original', { original: '', translation: 'b' }, 'b'],
    ['blank-only translation', { original: 'a', translation: '  ' }, 'a'],
    ['a blank line inside a text', { original: 'a\n\nc', translation: 'b\r\n' }, 'b\na\nc'],
  ])('an SRT cue with %s holds only its non-empty lines', (_what, texts, lines) => {
    const list = fold([
      [segment('mine', 0, { ...texts, done: true }), at(10, 0, 0)],
      [segment('theirs', 0, { original: 'x', translation: 'y', done: true }), at(10, 0, 2)],
    ]);
    expect(transcriptToSrt(list)).toBe(
      `1\n00:00:00,000 --> 00:00:01,500\n${lines}\n\n2\n00:00:02,000 --> 00:00:03,500\ny\nx\n`,
    );
  });

  it('leaves a cue without any text out of the SRT file and numbers the rest on', () => {
    const list = fold([
      [segment('mine', 0, { original: ' ', translation: '', done: true }), at(10, 0, 0)],
      [segment('theirs', 0, { original: 'x', translation: 'y', done: true }), at(10, 0, 2)],
    ]);
    expect(transcriptToSrt(list)).toBe('1\n00:00:02,000 --> 00:00:03,500\ny\nx\n');
  });

  it.each([
    [0, '00:00:00,000'],
    [3_850, '00:00:03,850'],
    [3_599_999, '00:59:59,999'],
    [100 * 3_600_000 + 61_001, '100:01:01,001'],
  ])('srtTime(%i) is %s', (ms, text) => {
    expect(srtTime(ms)).toBe(text);
  });
});

describe('latest line of a side', () => {
  it('passes over a newer segment that has only non-final text', () => {
    const list = fold([
      [segment('theirs', 0, { original: 'Hello.', translation: '你好。', done: true }), 1],
      [segment('mine', 0, { original: '我', originalPartial: '们' }), 2],
      [segment('theirs', 1, { originalPartial: 'How ar' }), 3],
    ]);
    expect(latestLine(list, 'theirs')).toBe('你好。');
    expect(latestLine(list, 'mine')).toBe('我们');
    expect(latestLine([], 'mine')).toBeNull();
  });
});
