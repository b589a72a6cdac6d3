import { describe, expect, it } from 'vitest';
import { userErrorText } from '../src/format';
import { UiTexts } from '../src/texts';

// A speech-service error names its cause: a sentence by kind, and the service's own words as a second line.
describe('speech service errors', () => {
  it.each([
    ['Soniox STT error 400: Invalid model specified.', UiTexts['error.speechModel'], '400: Invalid model specified.'],
    [
      'speech synthesis connection closed: Soniox TTS error 401: Invalid API key.',
      UiTexts['error.speechKey'],
      '401: Invalid API key.',
    ],
    [
      'Soniox TTS error 429: too many concurrent streams for this organisation (at most 2)',
      UiTexts['error.speechLimit'],
      '429: too many concurrent streams for this organisation (at most 2)',
    ],
    ['Soniox TTS error 402: no credit', UiTexts['error.speechLimit'], '402: no credit'],
    [
      'Soniox TTS error 503: Cannot continue request (code 1). Please restart the request.',
      UiTexts['error.speechBusy'],
      '503: Cannot continue request (code 1). Please restart the request.',
    ],
    [
      'connecting to wss://tts-rt.soniox.com/tts-websocket: timed out',
      UiTexts['error.speechNetwork'],
      'connecting to wss://tts-rt.soniox.com/tts-websocket: timed out',
    ],
  ])('%s', (raw, sentence, cause) => {
    const text = userErrorText(raw);
    expect(text).toBe(`${sentence}\n语音服务：${cause}`);
    expect(text).not.toContain(UiTexts['error.generic']);
  });

  it('keeps the second line short, and takes the service text as text', () => {
    const long = `Soniox STT error 503: ${'<b>x</b>'.repeat(100)}`;
    const cause = userErrorText(long).split('\n')[1] ?? '';
    expect(cause.length).toBeLessThanOrEqual('语音服务：'.length + 161);
    expect(cause.endsWith('…')).toBe(true);
    expect(userErrorText('Soniox STT error 503: {cause} {text}')).toContain('503: {cause} {text}');
  });

  it('leaves other errors and our own Chinese texts as they were', () => {
    expect(userErrorText('task panicked')).toBe(UiTexts['error.generic']);
    const own = '术语表太长，语音服务无法接受，此方向已停止。（Soniox STT error 400: Context is too long）';
    expect(userErrorText(own)).toBe(own);
  });
});
