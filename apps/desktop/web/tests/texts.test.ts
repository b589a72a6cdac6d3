import { describe, expect, it } from 'vitest';
import { UiTexts, isTextKey, lookupText, type TextKey, type TextValue } from '../src/texts';

describe('lookupText', () => {
  const cases: [string, Record<string, TextValue> | undefined, string][] = [
    ['common.minutes', { n: 0 }, '0 分钟'],
    ['common.minutes', { n: 12 }, '12 分钟'],
    ['common.systemDefault', {}, '系统默认（{name}）'],
    ['common.systemDefault', { name: '' }, '系统默认（）'],
    ['common.systemDefault', { name: null }, '系统默认（{name}）'],
    ['common.systemDefault', undefined, '系统默认（{name}）'],
    ['app.engine', { mine: '中文', theirs: '英语' }, 'Soniox · 中文 ⇄ 英语'],
    ['app.engine', { mine: '中文' }, 'Soniox · 中文 ⇄ {theirs}'],
    ['time.date', { m: 3, d: 9, hm: '08:05' }, '3 月 9 日 08:05'],
    ['common.seconds', { n: 1e21 }, '1000000000000000000000 秒'],
    ['common.seconds', { n: 0.5 }, '0.5 秒'],
    ['no.such.key', { n: 1 }, 'no.such.key'],
    ['constructor', undefined, 'constructor'],
    ['crash.title', undefined, '界面出错了'],
  ];
  it.each(cases)('%s with %j gives %s', (key, values, expected) => {
    // Missing keys reach the lookup only past the type check (a cast), as a stale caller would.
    expect(lookupText(key as TextKey, values)).toBe(expected);
  });

  it('refuses a mistyped key, also a computed one, at the type check', () => {
    const state = 'listening' as 'idle' | 'listening';
    expect(lookupText(`state.${state}`)).toBe('聆听中');
    // @ts-expect-error: no such key
    expect(lookupText('auth.loginn')).toBe('auth.loginn');
    const side = 'mine' as 'mine' | 'theirs';
    // @ts-expect-error: "card.mine.titel" is no key
    expect(lookupText(`card.${side}.titel`)).toBe('card.mine.titel');
  });

  it.each([
    ['wizard.s1.err.offline', true],
    ['wizard.s1.err.gone', false],
    ['toString', false],
  ])('%s names a text: %s', (key, known) => {
    expect(isTextKey(key)).toBe(known);
  });

  it('puts a placeholder-looking value in as it stands, without filling it again', () => {
    expect(lookupText('app.engine', { mine: '{theirs}', theirs: 'x' })).toBe('Soniox · {theirs} ⇄ x');
  });

  it('keys every text under one of the known groups', () => {
    const groups = new Set(
      'app common pill main card state device transcript banner wizard settings voice floating meeting crash auth account balance time error'.split(
        ' ',
      ),
    );
    for (const key of Object.keys(UiTexts)) expect(groups.has(key.split('.')[0]), key).toBe(true);
  });
});
