/*
 * Produces the two things a browser needs to watch the centre: a fixed HTML page and the JSON it
 * fetches again every five seconds. StatusJson reads the service's live status and settings,
 * StateOf boils them down to one headline with a level, and AdviceFor looks the advice up from
 * that headline's text. The level doubles as the CSS class of the page header, so its words must
 * match the style sheet. Unless statusShowTexts is set, message texts and numbers are masked
 * before they enter the JSON. The page itself holds no figures, so one copy serves every request.
 */
#include "app/StatusPage.h"

#include "core/LogSink.h"
#include "cycle/ServiceStatus.h"
#include "cycle/StatusFigures.h"
#include "service/SmsService.h"
#include "store/ConnectionString.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

namespace smsc::app {

namespace {

using Outcome = cycle::ServiceStatus::Outcome;

// What the table of log lines (docs/log-lines.md) advises for a state, in short.
QString AdviceFor(const QString& state) {
    // The keys are pieces of the state texts worded elsewhere, so rewording a state there silently
    // loses its advice here. Order counts, as the first key found wins.
    static const QList<QPair<QString, QString>> advice{
        {QStringLiteral("已停止"), QStringLiteral("在窗口中点“启动服务”，或启动服务单元")},
        {QStringLiteral("短信账号被网关拒绝"),
         QStringLiteral("核对cCtrSplr中的用户名和密码，或向网关询问账号状态")},
        {QStringLiteral("短信网关无法连接"), QStringLiteral("检查网关地址（cCtrSplr的QQ）和网络")},
        {QStringLiteral("短信网关没有回复"),
         QStringLiteral("网关过载或太慢：询问网关，或加大GatewayTimeoutMs")},
        {QStringLiteral("发送结果无法记录"),
         QStringLiteral("按日志中数据库的原因修好数据库，然后重新启动服务")},
        {QStringLiteral("记录发送结果失败"), QStringLiteral("按日志中数据库的原因修好数据库")},
        {QStringLiteral("数据库连接失败"), QStringLiteral("检查数据库服务器、网络和连接字符串")},
        {QStringLiteral("网关可能已交出"),
         QStringLiteral(
             "向网关索取那时交出的接收短信并补录，核对后点下面的“已向网关核对”（或窗口“系统 → 已向网关核对”、"
             "命令smscenter --to-check所给的smscenter --checked）；回复超时的可加大GatewayTimeoutMs，"
             "连接中断或不完整的与等待时间无关：检查网络，并询问网关为何断开")},
        {QStringLiteral("发送结果不明"),
         QStringLiteral(
             "在网关的发送记录中查下面列出的短信：未发出的重新排队，然后点“已向网关核对”（或窗口“系统 → "
             "已向网关核对”、命令smscenter --to-check所给的smscenter --checked）")},
        {QStringLiteral("数据库读取失败"), QStringLiteral("检查表结构和数据库用户的权限")},
        {QStringLiteral("没有可用的短信账号"), QStringLiteral("在cCtrSplr中加入comMode为120的账号")},
        {QStringLiteral("发送结果日志无法使用"), QStringLiteral("检查设置文件夹的权限和磁盘空间")},
        {QStringLiteral("共享队列缺少SMSClaim表"), QStringLiteral("运行最新的数据库脚本建立SMSClaim表")},
        {QStringLiteral("持续要求放慢"),
         QStringLiteral("网关几分钟来只回复“访问过快”：向网关询问额度；恢复后自动继续发送")},
        {QStringLiteral("另一个短信中心正在发送"), QStringLiteral("无需处理：那个中心停止后本中心接手")},
        {QStringLiteral("不在发送时段"), QStringLiteral("无需处理：发送时段由SendFromHour和SendToHour决定")},
        {QStringLiteral("尚未运行"), QStringLiteral("等待第一个发送周期")},
    };
    // A key may stand anywhere in the state, not just at its start, so a state with a time or
    // count around the key still matches.
    for (const auto& [starts, what] : advice)
        if (state.contains(starts))
            return what;
    // A state without a key, such as “正在发送”, gets no advice and the header's second line stays
    // empty.
    return {};
}

} // namespace

// Masks the message text first, then numbers in the whole line, and cuts last, so that both masks
// see the full line.
QString MaskedLogLine(const QString& line) {
    // The lazy first group ends at the earliest ")" followed by one of the four labels and the
    // full-width colon. "x)提交成功3：abc" splits into "x)提交成功3：" and "abc"; a label repeated inside
    // the message stays in the second group and is masked with it.
    static const QRegularExpression message(
        QStringLiteral("^(.*?\\)(?:提交内容|提交成功\\d*|提交失败\\d*|未能提交)：)(.*)$"));
    QString masked = line;
    // Lines without such a label keep their wording and go through number masking only.
    if (const QRegularExpressionMatch m = message.match(masked); m.hasMatch())
        masked = m.captured(1) + MaskedText(m.captured(2));
    masked = MaskedNumbers(masked);
    // 160 characters pass unchanged; 161 become 160 and the ellipsis.
    return masked.size() > 160 ? masked.left(160) + QStringLiteral("…") : masked;
}

namespace {

// The centre's state in the page header's words, with how bad it is.
QPair<QString, QString> StateOf(const service::SmsService& service) {
    // The first check that holds decides, so the order is the priority: a stopped centre with rows
    // to check is shown as stopped, and rows to check hide the notice about sending hours.
    const cycle::ServiceStatus& s = service.status();
    // Without a valid stop time there is nothing to word, so a centre that is not running but has
    // no stop recorded falls through to the checks below.
    if (!s.running && s.stoppedAt.isValid())
        return {cycle::StoppedText(s.stoppedAt), QStringLiteral("failing")};
    if (const QString problem = s.problem(); !problem.isEmpty())
        return {problem, QStringLiteral("failing")};
    if (s.rowsToCheck() > 0)
        return {cycle::UnknownFateProblem(s.rowsToCheck()), QStringLiteral("warning")};
    if (!s.outsideSendingHours.isEmpty())
        return {s.outsideSendingHours, QStringLiteral("warning")};
    // The first cycle is under way: it has not ended, but it sends.
    if (s.lastOutcome == Outcome::None && (service.dispatchBusy() || s.sent > 0))
        return {QStringLiteral("正在发送"), QStringLiteral("ok")};
    // None reaches this point only when no dispatch is busy and nothing was sent, which means the
    // centre is still waiting for its first cycle.
    if (s.lastOutcome == Outcome::WaitingForTurn || s.lastOutcome == Outcome::None ||
        s.lastOutcome == Outcome::StoppedSending)
        return {cycle::OutcomeText(s.lastOutcome), QStringLiteral("warning")};
    // Any outcome not caught above is shown with Completed's text, whatever lastOutcome holds.
    return {cycle::OutcomeText(Outcome::Completed), QStringLiteral("ok")};
}

// A connection string that cannot be read must not cost the whole status page, so the error ends
// here. The string itself is not shown in its place, since it can hold a password.
QString StoreAddress(const QString& connectionString) {
    try {
        return store::StoreIdentity(connectionString);
    } catch (const std::exception&) {
        return connectionString.isEmpty() ? QString() : QStringLiteral("（无法识别的连接字符串）");
    }
}

// Turns running totals into counts per minute, each labelled with the earlier sample's time: sent
// 10 at 09:00 and 14 at 09:01 give "09:00" with 4. Samples must come oldest first.
QJsonArray PerMinute(const QList<MinuteSample>& minutes) {
    QJsonArray perMinute;
    // Starts at 1 because each entry needs a predecessor; with no sample or a single one the array
    // stays empty.
    for (qsizetype i = 1; i < minutes.size(); ++i)
        perMinute.append(
            QJsonObject{{QStringLiteral("minute"), minutes[i - 1].at.toString(QStringLiteral("HH:mm"))},
                        {QStringLiteral("sent"), double(minutes[i].sent - minutes[i - 1].sent)},
                        {QStringLiteral("failed"), double(minutes[i].failed - minutes[i - 1].failed)}});
    return perMinute;
}

} // namespace

QJsonObject StatusJson(const service::SmsService& service, const QList<MinuteSample>& minutes,
                       const QDateTime& startedAt, const QDateTime& now) {
    const settings::ServiceSettings& settings = service.settings();
    cycle::ProgramFacts facts;
    facts.version = QCoreApplication::applicationVersion();
    facts.settingsFile = QFileInfo(service.settingsFile().path()).absoluteFilePath();
    facts.sendingHours = settings::SendingHoursText(settings.sendFromHour, settings.sendToHour);
    facts.storeAddress = StoreAddress(settings.connectionString);
    facts.startedAt = startedAt;
    facts.now = now;
    // Must come before the advice, which is looked up from the text set here.
    std::tie(facts.stateText, facts.stateLevel) = StateOf(service);
    facts.advice = AdviceFor(facts.stateText);
    facts.shareQueue = settings.shareQueue;
    // Only whether a token is set goes out, not the token. The page then offers its button, or
    // else the hint to use the window or the command line.
    facts.acknowledgeHere = !settings.statusToken.isEmpty();
    facts.waitingFor =
        settings.statusShowTexts ? service.status().waitingFor : MaskedLogLine(service.status().waitingFor);
    facts.perMinute = PerMinute(minutes);
    // These lines are not masked here: with texts off, recentLogShown() has to supply them ready
    // for display.
    facts.log =
        QJsonArray::fromStringList(settings.statusShowTexts ? service.recentLog() : service.recentLogShown());
    return cycle::StatusJsonOf({service.status(), facts});
}

// The page around its rows: the rows themselves are the status figures' (cycle/StatusFigures.h).
constexpr char kPageTop[] = R"HTML(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>短信中心状态</title>
<style>
body{font-family:sans-serif;margin:0;background:#f4f5f7;color:#222}
header{padding:12px 16px;color:#fff;background:#888}
header.ok{background:#2e7d32}header.warning{background:#b26a00}header.failing{background:#c62828}
#state{font-size:1.5em;font-weight:bold}#advice{margin-top:4px}
#lost{background:#000;color:#fff;padding:8px 16px}
main{display:grid;grid-template-columns:repeat(auto-fit,minmax(300px,1fr));gap:12px;padding:12px}
section{background:#fff;border-radius:6px;padding:10px 14px;box-shadow:0 1px 2px #0002}
h2{font-size:1em;margin:0 0 8px}table{border-collapse:collapse;width:100%}
td{padding:2px 4px;vertical-align:top;overflow-wrap:anywhere}td:first-child{color:#555;white-space:nowrap}
#log{font-family:monospace;font-size:.85em;white-space:pre-wrap;max-height:24em;overflow:auto;margin:0;padding:0;list-style:none}
.wide{grid-column:1/-1}svg{width:100%;height:120px}
</style></head><body>
<header id="head"><div id="state">正在读取…</div><div id="advice"></div><div id="since"></div></header>
<div id="lost" hidden></div>
<main>
<section class="wide" id="checkBox" hidden><h2>待向网关核对（发送结果不明的短信以“短信中心未得到网关的回复，短信可能已经发出”记为失败，不会重发）</h2>
<table id="toCheck"></table><p><button id="checked" type="button">已向网关核对</button> <span id="checkedSaid"></span></p>
<p id="checkElsewhere" hidden>核对后在窗口点“系统 → 已向网关核对...”，或运行smscenter --checked（在此页核对需要设置StatusToken）</p></section>
<section><h2>今天（本次运行）</h2><table id="counts"></table></section>
<section><h2>周期</h2><table id="cycles"></table></section>
<section><h2>网关、数据库、日志</h2><table id="parts"></table></section>
<section><h2>程序</h2><table id="program"></table></section>
<section class="wide"><h2>最近一小时每分钟：<span style="color:#2e7d32">发送成功</span> / <span style="color:#c62828">失败</span></h2><svg id="chart" viewBox="0 0 600 120" preserveAspectRatio="none"></svg></section>
<section class="wide"><h2>最近的日志</h2><ul id="log"></ul></section>
</main>
<script>
)HTML";

// Continues the script element kPageTop leaves open and needs ROWS defined before it. Values are
// set through textContent, so markup in a log line appears as plain text. The chart stacks
// failures on successes, scaled to the busiest minute: with a maximum of 4, 3 sent and 1 failed
// give bars of 82.5 and 27.5 in a height of 120. The maximum is at least 1, which avoids dividing
// by zero when nothing was sent. When a fetch fails, the old figures stay and the black banner
// appears.
constexpr char kPageScript[] = R"HTML(const $ = id => document.getElementById(id);
function rows(id, pairs) {
  const t = $(id); t.replaceChildren();
  for (const [k, v] of pairs) {
    const tr = t.insertRow(); tr.insertCell().textContent = k; tr.insertCell().textContent = String(v ?? '');
  }
}
function chart(points) {
  const svg = $('chart'), ns = 'http://www.w3.org/2000/svg'; svg.replaceChildren();
  const max = Math.max(1, ...points.map(p => p.sent + p.failed)), w = 600 / Math.max(60, points.length);
  points.forEach((p, i) => {
    const hs = 110 * p.sent / max, hf = 110 * p.failed / max;
    for (const [h, y, c] of [[hs, 120 - hs, '#2e7d32'], [hf, 120 - hs - hf, '#c62828']]) {
      if (h <= 0) continue;
      const r = document.createElementNS(ns, 'rect');
      r.setAttribute('x', i * w); r.setAttribute('y', y); r.setAttribute('width', Math.max(1, w - 1));
      r.setAttribute('height', h); r.setAttribute('fill', c);
      const tip = document.createElementNS(ns, 'title'); tip.textContent = p.minute + ' 成功' + p.sent + ' 失败' + p.failed;
      r.appendChild(tip); svg.appendChild(r);
    }
  });
}
const when = t => (t || '—').replace('T', ' ');
const secs = v => v < 1 ? Math.round(v * 1000) + '毫秒' : v.toFixed(1) + '秒';
const age = v => v < 60 ? v + '秒' : v < 3600 ? Math.floor(v / 60) + '分' : Math.floor(v / 3600) + '小时' + Math.floor(v % 3600 / 60) + '分';
let shownMark = '0'; // the list of rows to check as last shown
function render(s) {
  $('head').className = s.state.level;
  $('state').textContent = s.state.text;
  $('advice').textContent = s.state.advice;
  $('since').textContent = '更新于 ' + s.now.replace('T', ' ');
  for (const [table, list] of Object.entries(ROWS)) rows(table, list.map(([label, show]) => [label, show(s)]));
  const c = s.toCheck;
  shownMark = c.mark;
  $('checkBox').hidden = !c.items.length;
  $('checked').hidden = !c.acknowledgeHere;
  $('checkElsewhere').hidden = c.acknowledgeHere;
  rows('toCheck', c.items.map(x => [when(x.at), (x.kind === 'rows' ? 'SysNo ' + x.sysNos.join(',') + ' ' + x.cells
                                                 : '接收短信') + '：' + x.why + '（' + x.centre + '）']));
  chart(s.perMinute);
  const log = $('log'); log.replaceChildren();
  for (const line of s.log) { const li = document.createElement('li'); li.textContent = line; log.appendChild(li); }
  log.scrollTop = log.scrollHeight; // the newest line in view
}
async function refresh() {
  try {
    const r = await fetch('status.json', {cache: 'no-store'});
    if (!r.ok) throw new Error('HTTP ' + r.status);
    render(await r.json());
    $('lost').hidden = true;
  } catch (e) {
    $('lost').hidden = false;
    $('lost').textContent = '与短信中心失去联系（' + new Date().toLocaleTimeString() + '）：' + e.message;
  }
}
$('checked').onclick = async () => {
  if (!confirm('已在网关核对了列出的每一条吗？确认后这些记录移出清单，之后新加入的仍保留。')) return;
  try {
    // The header makes this a request no other site's page can send; the mark names the list as
    // it was shown, so that a row added since is not acknowledged unseen.
    const r = await fetch('acknowledge?mark=' + encodeURIComponent(shownMark),
                          {method: 'POST', headers: {'X-Requested-With': 'smscenter'}});
    $('checkedSaid').textContent = await r.text();
  } catch (e) {
    $('checkedSaid').textContent = e.message;
  }
  refresh();
};
refresh(); setInterval(refresh, 5000);
</script></body></html>
)HTML";

QByteArray StatusPageHtml() {
    // Joined once, on the first call. The order is fixed: the rows script must fall inside the
    // open script element and ahead of the code that uses it.
    static const QByteArray page = kPageTop + cycle::PageRowsScript() + kPageScript;
    return page;
}

} // namespace smsc::app
