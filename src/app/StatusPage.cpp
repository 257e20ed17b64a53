/*
 * Turns the service's in-memory status into the JSON object behind the status page, and holds the
 * page itself as one constant text. StatusJson first settles a state text and its level, and
 * AdviceFor then looks up the advice by searching that finished text. The page's script fetches
 * the JSON every five seconds and reads it by key name, so keys and script have to change
 * together. The mark of the check list goes out with the JSON and comes back in the page's POST,
 * which ties an acknowledgement to the list that was shown.
 */
#include "app/StatusPage.h"

#include "core/LogSink.h"

#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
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
    // The left side is a piece of the state's wording and the right side the advice shown for it.
    // Nothing but the text links the two, so a state reworded elsewhere quietly loses its advice
    // until its key here is changed as well. Order counts: when a state contains two keys, the
    // upper entry wins. The list is built once, on the first call.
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
    // The key may stand anywhere in the state, so words before it or a reason after it do no harm.
    // The test runs one way: "另一个短信中心正在发送" finds its entry, while the shorter "正在发送" does not
    // contain that key and finds none.
    for (const auto& [starts, what] : advice)
        if (state.contains(starts))
            return what;
    // A state without an entry, such as "正在发送", gets an empty string, and the page's advice line
    // stays blank.
    return {};
}

// An invalid time becomes an empty string in the JSON, not null. The page's script relies on this:
// empty is false in its tests, and its when() shows a dash for it.
QString Stamp(const QDateTime& at) {
    return at.isValid() ? at.toString(Qt::ISODate) : QString();
}

} // namespace

// Works in three steps whose order matters: cut the message text, mask the numbers in what is
// left, then limit the length. StatusJson applies it to the text of what the centre waits for,
// unless statusShowTexts is set.
QString MaskedLogLine(const QString& line) {
    // The first group is lazy and ends with the first closing bracket that is followed by one of
    // the four markers and a full-width colon; the second takes the rest. "(7)提交成功2：您好" splits
    // into "(7)提交成功2：" and "您好". A marker repeated inside the message therefore stays in the
    // second group and is cut with it.
    static const QRegularExpression message(
        QStringLiteral("^(.*?\\)(?:提交内容|提交成功\\d*|提交失败\\d*|未能提交)：)(.*)$"));
    // A line without a marker is kept whole here and goes on to the number masking.
    QString masked = line;
    if (const QRegularExpressionMatch m = message.match(masked); m.hasMatch())
        masked = m.captured(1) + MaskedText(m.captured(2));
    // Runs over the whole line, so numbers before the marker and in lines without one are covered
    // too. It has to come before the length limit, which could cut a number in two and leave a
    // piece that no longer reads as a number.
    masked = MaskedNumbers(masked);
    // A line of exactly 160 characters stays as it is; a longer one becomes 160 and the ellipsis,
    // 161 in all.
    return masked.size() > 160 ? masked.left(160) + QStringLiteral("…") : masked;
}

// The caller passes one now for the whole answer, so the uptime, the last hour's answer times and
// the time shown agree. The samples have to be in order of time, oldest first, and hold running
// totals; StatusServer appends one for the present moment, which makes the minute under way the
// last bar.
QJsonObject StatusJson(const service::SmsService& service, const QList<MinuteSample>& minutes,
                       const QDateTime& startedAt, const QDateTime& now) {
    const cycle::ServiceStatus& s = service.status();
    const settings::ServiceSettings& settings = service.settings();

    // The state in the summary's words, with how bad it is.
    QString state = s.problem();
    // Failing is the starting level and stands whenever problem() gave a text. The branches below
    // lower it only while the state is still empty, so their order is the order of precedence:
    // stopped, problem, rows to check, then the normal states.
    QString level = QStringLiteral("failing");
    // A stop replaces the words of a problem but keeps the level at failing. A service that is not
    // running and has no stop time is not caught here; without a problem it falls through to the
    // branches for the last outcome.
    if (!s.running && s.stoppedAt.isValid())
        state = cycle::StoppedText(s.stoppedAt);
    // Rows to check count only when nothing is failing. They still outrank normal work: with 3
    // rows waiting and cycles completing, the page shows the warning and not the ok state.
    if (state.isEmpty() && s.rowsToCheck() > 0) {
        state = cycle::UnknownFateProblem(s.rowsToCheck());
        level = QStringLiteral("warning");
    }
    if (state.isEmpty()) {
        // Warning is the default for a centre that has no problem but is not sending; the two
        // branches in which it works set ok themselves.
        level = QStringLiteral("warning");
        if (!s.outsideSendingHours.isEmpty()) {
            // This field is flag and wording in one: empty means sending is allowed now, otherwise
            // it holds the text to show. Being tested first, it hides whatever the last cycle's
            // outcome was.
            state = s.outsideSendingHours;
        } else if (s.lastOutcome == Outcome::None && (service.dispatchBusy() || s.sent > 0)) {
            // The first cycle is under way: it has not ended, but it sends.
            state = QStringLiteral("正在发送");
            // This case has to be tested before the next one, which takes Outcome::None as well.
            // None with a busy dispatch or with sent at 1 is ok here; None with neither goes on
            // and is shown as a warning.
            level = QStringLiteral("ok");
        } else if (s.lastOutcome == Outcome::WaitingForTurn || s.lastOutcome == Outcome::None ||
                   s.lastOutcome == Outcome::StoppedSending) {
            state = cycle::OutcomeText(s.lastOutcome);
        } else {
            // Outcomes not named above get here only when problem() is empty, so they are shown in
            // the words for Completed. The outcome's own text is still given under lastDispatch.
            state = cycle::OutcomeText(Outcome::Completed);
            level = QStringLiteral("ok");
        }
    }

    QString store;
    // StoreIdentity can throw on a connection string it cannot read. Caught here, that costs the
    // page one field and not the whole answer, which is needed most when the settings are wrong.
    try {
        store = store::StoreIdentity(settings.connectionString);
    } catch (const std::exception&) {
        // A fixed text stands in for the address. Neither the connection string, which can hold a
        // password, nor the exception's message goes into the answer.
        store = settings.connectionString.isEmpty() ? QString() : QStringLiteral("（无法识别的连接字符串）");
    }
    QJsonArray perMinute;
    // Each bar is the difference of two neighbouring samples, labelled with the time of the
    // earlier one: 100 sent at 09:00 and 130 at 09:01 give 30 for "09:00". The loop starts at 1,
    // so none or one sample gives an empty array. The totals are unsigned and subtracted before
    // the conversion to double, so this relies on them not going down between samples.
    for (qsizetype i = 1; i < minutes.size(); ++i)
        perMinute.append(
            QJsonObject{{QStringLiteral("minute"), minutes[i - 1].at.toString(QStringLiteral("HH:mm"))},
                        {QStringLiteral("sent"), double(minutes[i].sent - minutes[i - 1].sent)},
                        {QStringLiteral("failed"), double(minutes[i].failed - minutes[i - 1].failed)}});
    QJsonValue queue; // null while another centre sends, or before this one's first turn
    // A default QJsonValue is null, which keeps an unknown queue apart from an empty one: the
    // script shows another text for null, and the figures when waiting is 0.
    if (s.queue.known)
        queue = QJsonObject{{QStringLiteral("waiting"), double(s.queue.waiting)},
                            {QStringLiteral("due"), double(s.queue.due)},
                            {QStringLiteral("oldestDueSeconds"), double(s.queue.oldestDueSeconds)},
                            {QStringLiteral("at"), Stamp(s.queue.at)}};
    QJsonValue current; // null while no dispatch cycle runs
    // The service counts totals, so this cycle's share is the total less its value when the cycle
    // began: 120 sent with 100 before gives 20. The refused baseline covers failed and retrying
    // together, so both are added before it is taken off: 4 failed and 3 retrying with 5 before
    // give 2.
    if (s.cycleSince.isValid())
        current =
            QJsonObject{{QStringLiteral("since"), Stamp(s.cycleSince)},
                        {QStringLiteral("sent"), double(s.sent - s.cycleSentBefore)},
                        {QStringLiteral("failed"), double(s.failed + s.retrying - s.cycleRefusedBefore)}};
    QJsonValue storeReachable; // null before the first cycle
    // Judged by the last finished cycle alone, so it changes when a cycle ends and not in between.
    // The script tells three values apart: false, true, and null, for which it adds nothing to the
    // address.
    if (s.lastOutcome != Outcome::None)
        storeReachable = s.lastOutcome != Outcome::StoreUnreachable;
    const cycle::RecentAnswerTimes::Summary answers = s.gatewayAnswers.lastHour(now);
    QJsonArray log;
    // Both lists come ready from the service and are passed on unchanged, in the order given;
    // MaskedLogLine is not applied here. The script scrolls to the bottom of the list, so the
    // newest line is expected last.
    for (const QString& line : settings.statusShowTexts ? service.recentLog() : service.recentLogShown())
        log.append(line);
    QJsonArray toCheck;
    // Every item goes into the answer, and the mark below is computed from the same list. Leaving
    // items out here would let an acknowledgement cover rows that the page did not show.
    for (const cycle::CheckItem& item : s.toCheck) {
        QJsonArray sysNos;
        for (qint64 sysNo : item.sysNos)
            sysNos.append(double(sysNo));
        // The script tests kind for "rows" and shows the numbers and cells then; for another value
        // it writes that it is a received message and leaves them out.
        toCheck.append(QJsonObject{
            {QStringLiteral("kind"), item.inbox() ? QStringLiteral("inbox") : QStringLiteral("rows")},
            {QStringLiteral("sysNos"), sysNos},
            {QStringLiteral("cells"), item.cells},
            {QStringLiteral("at"), Stamp(item.at)},
            {QStringLiteral("centre"), item.centre},
            {QStringLiteral("why"), item.why}});
    }

    // The script reads these names directly, and a missing group makes its render step throw,
    // which the page reports as lost contact. The order of the keys does not matter, as
    // QJsonObject sorts them. Counters go out as double, which is exact up to 2^53. The mark is a
    // string instead, because it must come back digit for digit in the POST. The gateway's
    // reachable stays null until an answer time or a failure is known, and the dispatch outcome
    // has its own text while the first cycle runs.
    return QJsonObject{
        {QStringLiteral("version"), QCoreApplication::applicationVersion()},
        {QStringLiteral("settingsFile"), QFileInfo(service.settingsFile().path()).absoluteFilePath()},
        {QStringLiteral("sendingHours"),
         smsc::settings::SendingHoursText(settings.sendFromHour, settings.sendToHour)},
        {QStringLiteral("startedAt"), Stamp(startedAt)},
        {QStringLiteral("uptimeSeconds"), double(startedAt.secsTo(now))},
        {QStringLiteral("now"), Stamp(now)},
        {QStringLiteral("state"), QJsonObject{{QStringLiteral("text"), state},
                                              {QStringLiteral("level"), level},
                                              {QStringLiteral("running"), s.running},
                                              {QStringLiteral("advice"), AdviceFor(state)},
                                              {QStringLiteral("summary"), cycle::StatusSummary(s)}}},
        {QStringLiteral("counts"),
         QJsonObject{{QStringLiteral("sent"), double(s.sent)},
                     {QStringLiteral("failed"), double(s.failed)},
                     {QStringLiteral("retrying"), double(s.retrying)},
                     {QStringLiteral("received"), double(s.received)},
                     {QStringLiteral("databaseErrors"), double(s.databaseErrors)},
                     {QStringLiteral("gatewayFailures"), double(s.gatewayFailures)}}},
        {QStringLiteral("lastDispatch"),
         QJsonObject{{QStringLiteral("at"), Stamp(s.lastCycle)},
                     {QStringLiteral("outcome"), !s.lastCycle.isValid() && s.cycleSince.isValid()
                                                     ? cycle::FirstCycleText()
                                                     : cycle::OutcomeText(s.lastOutcome)},
                     {QStringLiteral("seconds"), s.lastCycleSeconds},
                     {QStringLiteral("sent"), double(s.lastCycleSent)},
                     {QStringLiteral("failed"), double(s.lastCycleFailed)},
                     {QStringLiteral("lastSuccess"), Stamp(s.lastSuccess)}}},
        {QStringLiteral("currentDispatch"), current},
        {QStringLiteral("inbound"),
         QJsonObject{{QStringLiteral("at"), Stamp(s.lastInbound)},
                     {QStringLiteral("seconds"), s.lastInboundSeconds},
                     {QStringLiteral("received"), double(s.lastInboundReceived)},
                     {QStringLiteral("lastProblem"), s.lastInboundProblem},
                     {QStringLiteral("unconfirmed"), double(s.inboundUnconfirmed)},
                     {QStringLiteral("lastUnconfirmed"), Stamp(s.lastInboundUnconfirmed)},
                     {QStringLiteral("unconfirmedText"), s.inboundUnconfirmedText}}},
        {QStringLiteral("queue"), queue},
        {QStringLiteral("gateway"),
         QJsonObject{{QStringLiteral("address"), s.gatewayAddress},
                     // null until a request was made: nothing is known of it yet
                     {QStringLiteral("reachable"), s.gatewaySeconds.count() > 0 || s.gatewayUnreachable
                                                       ? QJsonValue(!s.gatewayUnreachable)
                                                       : QJsonValue()},
                     {QStringLiteral("lastAnswer"), Stamp(s.lastGatewayAnswer)},
                     {QStringLiteral("answersLastHour"), double(answers.count)},
                     {QStringLiteral("meanAnswerSeconds"), answers.meanSeconds},
                     {QStringLiteral("maxAnswerSeconds"), answers.maxSeconds},
                     {QStringLiteral("accountRefused"), s.accountRefused},
                     {QStringLiteral("maxInFlight"), s.maxInFlight},
                     {QStringLiteral("inFlight"), s.inFlight},
                     {QStringLiteral("maxPerSecond"), s.maxPerSecond},
                     {QStringLiteral("requestsPerSecondLastMinute"), s.requestsPerSecond},
                     {QStringLiteral("tooFast"), double(s.tooFast)},
                     {QStringLiteral("pacePerSecond"), s.pacePerSecond},
                     {QStringLiteral("backoffUntil"), Stamp(s.backoffUntil)},
                     {QStringLiteral("onlyTooFastSeconds"), double(s.onlyTooFastSeconds)}}},
        {QStringLiteral("store"), QJsonObject{{QStringLiteral("address"), store},
                                              {QStringLiteral("reachable"), storeReachable},
                                              {QStringLiteral("lastReached"), Stamp(s.lastStoreReached)}}},
        {QStringLiteral("account"),
         QJsonObject{{QStringLiteral("usable"), s.accountProblem.isEmpty() && s.accountRefused.isEmpty()},
                     {QStringLiteral("problem"), s.accountProblem}}},
        {QStringLiteral("sharing"),
         QJsonObject{{QStringLiteral("shareQueue"), settings.shareQueue},
                     {QStringLiteral("waitingFor"),
                      settings.statusShowTexts ? s.waitingFor : MaskedLogLine(s.waitingFor)},
                     {QStringLiteral("claimsHeld"), double(s.claimsHeld)},
                     {QStringLiteral("claimsTakenOver"), double(s.claimsTakenOver)}}},
        {QStringLiteral("journals"),
         QJsonObject{
             {QStringLiteral("bookingsPutAside"), double(s.bookingsAside)},
             {QStringLiteral("bookingsPutAsideRows"), QJsonArray::fromStringList(s.bookingsAsideRows)},
             {QStringLiteral("inboundWaiting"), double(s.inboundWaiting)},
             {QStringLiteral("inboundPutAside"), double(s.inboundAside)}}},
        {QStringLiteral("toCheck"),
         QJsonObject{{QStringLiteral("rows"), s.rowsToCheck()},
                     {QStringLiteral("inbox"), s.inboxToCheck()},
                     {QStringLiteral("items"), toCheck},
                     // The list as shown: an acknowledgement names it, and covers nothing added since.
                     {QStringLiteral("mark"), QString::number(cycle::CheckList::MarkOf(s.toCheck))},
                     {QStringLiteral("unknownFateSinceStart"), double(s.unknownFate)},
                     // The page's button works only with the token.
                     {QStringLiteral("acknowledgeHere"), !settings.statusToken.isEmpty()},
                     {QStringLiteral("lastCheckedBy"), s.lastChecked.by},
                     {QStringLiteral("lastCheckedAt"), Stamp(s.lastChecked.at)}}},
        {QStringLiteral("perMinute"), perMinute},
        {QStringLiteral("log"), log},
    };
}

// The page carries no data of its own: each call returns the same text, and the values arrive
// through status.json. Script and style are inline because the Content-Security-Policy that
// StatusServer sends allows just that, and requests to its own origin; a separate script, font or
// image would be blocked. The script writes values as textContent, so markup inside a log line or
// a gateway's reply is shown as text and not interpreted.
QByteArray StatusPageHtml() {
    // The raw string needs no escapes and ends at the closing bracket followed by HTML and a
    // quote, so that sequence must not occur in the page. In the chart, 30 sent and 10 failed at a
    // maximum of 40 give heights 82.5 and 27.5, the failed part stacked on top from y 10; the
    // maximum is at least 1, which avoids a division by zero. When a fetch fails, the old values
    // stay under the black banner. The button sends the mark of the last list rendered.
    return R"HTML(<!DOCTYPE html>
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
const $ = id => document.getElementById(id);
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
  rows('counts', [['已发送', s.counts.sent], ['失败', s.counts.failed], ['退回重试', s.counts.retrying],
                  ['已接收', s.counts.received],
                  ['队列', s.queue ? s.queue.waiting + '条，其中' + s.queue.due + '条待发' +
                          (s.queue.due ? '，最早的已等' + age(s.queue.oldestDueSeconds) : '')
                          : '（由发送的中心统计）']]);
  const d = s.lastDispatch, i = s.inbound, now = s.currentDispatch;
  rows('cycles', [['发送时段', s.sendingHours], ['上次发送周期', d.at
                   ? when(d.at) + ' ' + d.outcome + '，用时' + secs(d.seconds) + '，成功' + d.sent + '，失败' + d.failed
                   : d.outcome + (now ? '：自' + when(now.since) + '起，成功' + now.sent + '，失败' + now.failed : '')],
                  ['上次成功访问数据库', when(s.store.lastReached)],
                  ['上次接收', when(i.at) + ' ' + (i.lastProblem || (i.at ? '正常' : '')) +
                   (i.at ? '，用时' + secs(i.seconds) + '，收到' + i.received : '')],
                  ['网关可能已交出的接收短信', i.unconfirmed ? i.unconfirmed + '次，最近一次' + when(i.lastUnconfirmed) +
                   '：' + i.unconfirmedText : '—']]);
  const g = s.gateway;
  rows('parts', [['短信网关', (g.address || '—') + '，' + (g.reachable === null ? '尚未提交请求'
                                                         : g.reachable ? '可以连接' : '无法连接')],
                 ['网关上次回复', when(g.lastAnswer)],
                 ['最近一小时的回复时间', g.answersLastHour ? g.answersLastHour + '次，平均' + secs(g.meanAnswerSeconds) +
                  '，最长' + secs(g.maxAnswerSeconds) : '—'],
                 ['同时提交', g.inFlight + '/' + g.maxInFlight + '，最近一分钟每秒' + g.requestsPerSecondLastMinute.toFixed(1) +
                  '个请求' + (g.maxPerSecond ? '（上限每秒' + g.maxPerSecond + '个）' : '')],
                 ['网关要求放慢', g.tooFast ? g.tooFast + '次' + (g.backoffUntil ? '，按网关要求暂停到' + when(g.backoffUntil) : '') : '—'],
                 ['提交速度', g.pacePerSecond ? '每秒最多' + g.pacePerSecond.toFixed(1) + '个' : '不限'],
                 ['短信账号', g.accountRefused ? '被网关拒绝：' + g.accountRefused
                              : (s.account.problem || '可用')],
                 ['数据库', s.store.address + (s.store.reachable === false ? '，无法连接' : s.store.reachable ? '，可以连接' : '')],
                 ['共享队列', s.sharing.shareQueue ? '是' : '否'],
                 ['等待', s.sharing.waitingFor || '—'],
                 ['本中心锁定的短信', s.sharing.claimsHeld + (s.sharing.claimsTakenOver ?
                  '（接手过' + s.sharing.claimsTakenOver + '条，可能重复发送）' : '')],
                 ['已搁置的发送结果', s.journals.bookingsPutAside ?
                  s.journals.bookingsPutAside + '条：' + s.journals.bookingsPutAsideRows.join('；') : 0], ['等待补存的接收短信', s.journals.inboundWaiting],
                 ['另存的接收短信', s.journals.inboundPutAside]]);
  const c = s.toCheck;
  shownMark = c.mark;
  $('checkBox').hidden = !c.items.length;
  $('checked').hidden = !c.acknowledgeHere;
  $('checkElsewhere').hidden = c.acknowledgeHere;
  rows('toCheck', c.items.map(x => [when(x.at), (x.kind === 'rows' ? 'SysNo ' + x.sysNos.join(',') + ' ' + x.cells
                                                 : '接收短信') + '：' + x.why + '（' + x.centre + '）']));
  rows('program', [['版本', s.version], ['设置文件', s.settingsFile],
                   ['上次向网关核对', c.lastCheckedBy ? when(c.lastCheckedAt) + ' ' + c.lastCheckedBy : '—'],
                   ['运行时间', Math.floor(s.uptimeSeconds / 3600) + '小时' + Math.floor(s.uptimeSeconds % 3600 / 60) + '分']]);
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
}

} // namespace smsc::app
