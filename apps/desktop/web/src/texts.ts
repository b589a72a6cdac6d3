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

  'auth.tagline': '视频会议实时双向同传',
  'auth.username': '用户名',
  'auth.usernamePlaceholder': '请输入管理员分配的用户名',
  'auth.password': '密码',
  'auth.passwordPlaceholder': '请输入密码',
  'auth.showPassword': '显示或隐藏密码',
  'auth.remember': '记住登录',
  'auth.login': '登录',
  'auth.loggingIn': '登录中…',
  'auth.forgot': '忘记密码？请联系管理员重置',
  'auth.noAccount': '没有账号？',
  'auth.register': '注册',
  'auth.expired': '登录已失效，请重新登录',
  'auth.disabled': '该账号已被停用，请联系管理员',
  'auth.back': '返回登录',
  'auth.registerTitle': '创建账号',
  'auth.registerTagline': '注册后由管理员为账号充值分钟',
  'auth.newUsernamePlaceholder': '设置用户名',
  'auth.usernameHint': '3–32 位字母、数字或下划线',
  'auth.newPasswordPlaceholder': '设置登录密码',
  'auth.passwordHint': '至少 8 位',
  'auth.confirm': '确认密码',
  'auth.confirmPlaceholder': '再次输入密码',
  'auth.mismatch': '两次输入的密码不一致',
  'auth.registerSubmit': '注册并登录',
  'auth.registering': '注册中…',
  'auth.haveAccount': '已有账号？',
  'auth.registered': '注册成功',
  'auth.registeredText': '账号余额为 0 分钟，请联系管理员充值。',
  'auth.continue': '继续',

  'account.balance': '剩余 {n} 分钟',
  'account.user': '普通用户',
  'account.balanceLabel': '剩余分钟',
  'account.monthLabel': '本月已用',
  'account.refresh': '刷新余额',
  'account.logout': '退出登录',
  'account.menu': '账号菜单',

  'floating.status.idle': '空闲',
  'floating.status.mine': '我说话',
  'floating.status.theirs': '对方说话',
  'floating.status.stopped': '未启动',
  'floating.status.paused': '已暂停',
  'floating.status.bypass': '直通模式',
  'floating.status.trouble': '连接中断',
  'floating.status.device': '设备不可用',
  'floating.dir.mine': '{from} → {to}',
  'floating.dir.theirs': '{from} → {to}',
  'floating.dir.waiting': '等待语音',
  'floating.mute': '静音麦克风',
  'floating.unmute': '取消静音',
  'floating.pause': '暂停翻译',
  'floating.resume': '继续翻译',
  'floating.bypass': '直通模式',
  'floating.expand': '展开主窗口',
  'floating.collapse': '收起为胶囊',
  'floating.uncollapse': '展开悬浮条',
  'floating.start': '开始同传',
  'floating.empty': '开始同传后，最新字幕会显示在这里',
  'floating.shortage': '余额不足',
  'floating.stopped': '同传已停止',
  'floating.shortageText': '余额已用完，请联系管理员充值',
  'floating.saved': '本次记录已自动保存',
  'floating.label': '悬浮条 · 始终置顶',

  'transcript.title': '实时字幕',
  'transcript.live': '实时',
  'transcript.langs': '{mine} · {theirs}',
  'transcript.empty.title': '字幕将在这里显示',
  'transcript.empty.text': '开始同传后，双方的原文和译文会实时记录。',
  'transcript.count': '本次同传 · {n} 条记录',
  'transcript.me': '我',
  'transcript.them': '对方',
  'transcript.meShort': '我',
  'transcript.themShort': '对',
  'transcript.typing': '正在输入',
  'transcript.export': '导出记录',
  'transcript.export.txt': '导出为 TXT',
  'transcript.export.md': '导出为 Markdown',
  'transcript.export.srt': '导出为 SRT 字幕',
  'transcript.exported': '已导出到 {path}',
  'transcript.autosaved': '本次记录已自动保存到 {path}',
  'transcript.clear': '清空',
  'transcript.file.title': 'Vexorandel 会议记录',

  'main.usage': '本次 {session} · 本月 {month}',
  'main.settings': '设置',
  'main.floating.show': '显示悬浮条',
  'main.floating.hide': '隐藏悬浮条',
  'main.hero.ready': '准备开始同传',
  'main.hero.readyHint': '已就绪，启动后双方将听到翻译语音',
  'main.hero.blockedHint': '充值后即可继续使用实时同传',
  'main.hero.running': '同传进行中',
  'main.hero.runningHint': '正在为双方实时翻译，请自然说话',
  'main.hero.paused': '翻译已暂停',
  'main.hero.pausedHint': '连接保持中，点击“继续翻译”恢复',
  'main.start': '开始同传',
  'main.stop': '停止同传',
  'main.pause': '暂停翻译',
  'main.resume': '继续翻译',
  'main.bypass.off': '直通模式',
  'main.bypass.on': '直通中',
  'main.bypass.hint': '暂停翻译我的声音，把原声直接送进会议（适合直接说{theirs}时）',

  'card.mine.title': '我说话',
  'card.theirs.title': '对方说话',
  'card.mine.lang': '{from} → {to}',
  'card.theirs.lang': '{from} → {to}',
  'card.toggle.mine': '开关：我说话的翻译',
  'card.toggle.theirs': '开关：对方说话的翻译',
  'card.voice': '· 音色 {voice}',
  'card.mute': '静音麦克风',
  'card.unmute': '取消静音',
  'card.original': '原声保留',
  'card.echoGuard': '对方译文播放中，暂停收音以防回声',

  'balance.ended': '余额已用完，同传已停止。本次记录已自动保存。',
  'balance.disabled': '该账号已被停用，同传已停止。',
  'balance.billing': '无法连接计费服务器，请检查网络后重试',
  'balance.zero': '余额已用完，请联系管理员充值后再开始同传',
  'balance.low': '余额不足 10 分钟，请尽快联系管理员充值',
  'balance.retry': '重试',

  'banner.close': '关闭提示',
  'banner.auth.text': '翻译服务授权失败，正在重新连接；如持续出现，请停止后重新开始同传。',
  'banner.network.text': '正在自动重新连接…',
  'banner.service.text': '会议软件暂时无法使用 Vexorandel Mic / Speaker。请重新运行首次配置向导修复。',
  'banner.service.fix': '修复',
  'banner.autoStopped': '已连续 {n} 分钟没有人说话，同传已自动停止以节省费用。',

  'wizard.s2.mic': '麦克风',
  'wizard.s2.headphones': '耳机',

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
