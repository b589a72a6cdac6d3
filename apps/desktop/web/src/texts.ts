// The interface's one text table: dotted keys, Simplified Chinese texts, "{name}" placeholders.
// Screens add their own groups here; every visible text goes through lookupText.

export const UiTexts: Readonly<Record<string, string>> = {
  'app.name': 'Vexorandel',
  'app.engine': 'Soniox · {mine} ⇄ {theirs}',

  'common.continue': '继续',
  'common.back': '上一步',
  'common.skip': '跳过',
  'common.retry': '重试',
  'common.cancel': '取消',
  'common.close': '关闭',
  'common.done': '完成',
  'common.change': '更改',
  'common.open': '打开',
  'common.loading': '正在加载…',
  'common.notSelected': '未选择',
  'common.systemDefault': '系统默认（{name}）',
  'common.minutes': '{n} 分钟',
  'common.seconds': '{n} 秒',
  'common.never': '从不',

  'pill.connected': '已连接',
  'pill.connecting': '连接中',
  'pill.offline': '已断开',
  'pill.idle': '未启动',

  'state.idle': '等待中',
  'state.listening': '聆听中',
  'state.translating': '翻译中',
  'state.speaking': '播报中',
  'state.connecting': '连接中',
  'state.off': '已关闭',
  'state.notStarted': '未启动',
  'state.paused': '已暂停',
  'state.bypass': '直通中',
  'state.muted': '已静音',

  'device.vexorandelMic': 'Vexorandel Mic',
  'device.vexorandelSpeaker': 'Vexorandel Speaker',

  'voice.female': '女声',
  'voice.male': '男声',

  'time.today': '今天 {hm}',
  'time.yesterday': '昨天 {hm}',
  'time.date': '{m} 月 {d} 日 {hm}',

  'banner.auth.title': '翻译服务不可用',
  'banner.network.title': '网络连接中断',
  'banner.device.title': '音频设备不可用',
  'banner.service.title': 'Vexorandel 音频服务未运行',
  'banner.other.title': '出现问题',

  'main.theme.dark': '切换深色主题',
  'main.theme.light': '切换浅色主题',

  'wizard.s2.level': '输入音量',

  'crash.title': '界面出错了',
  'crash.reload': '重新加载',
};

export type TextValue = string | number | boolean | null | undefined;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function textForm(value: string | number | boolean): string {
  if (typeof value === 'number') {
    // Plain decimal, never exponent notation (1e21 would otherwise show as "1e+21").
    return Number.isFinite(value)
      ? value.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 20 })
      : String(value);
  }
  return String(value);
}

/** The text under key with its placeholders filled; a missing key shows as the key itself. */
export function lookupText(key: string, values?: Record<string, TextValue>): string {
  const text = Object.prototype.hasOwnProperty.call(UiTexts, key) ? UiTexts[key] : undefined;
  if (!text) return key;
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return value === null || value === undefined ? whole : textForm(value);
  });
}
