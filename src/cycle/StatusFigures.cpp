/*
 * Builds three outputs from one constant table, kFigures: the status as JSON, the metrics as text,
 * and a script that tells the page how to fill its rows. Each entry carries a function that reads
 * one value from a StatusView, and the return type of that function decides how the value is
 * written in JSON and as a metric. StatusJsonOf and MetricsText walk the table against a status;
 * PageRowsScript reads only the table, and its script functions later run on the JSON object, so
 * they depend on the keys written here. The table's order sets the order of the page's rows and of
 * the metrics. The functions here change nothing in the status they are given.
 */
#include "cycle/StatusFigures.h"

#include <QMap>
#include <QSet>

namespace smsc::cycle {

namespace {

using View = StatusFigure::View;
using enum MetricType;

// Writes a time to the whole second, and an invalid one as "". The page's scripts rely on that
// empty string being false in tests such as d.at ? ... : ..., so a placeholder text here would
// show up as if it were a time.
QString Stamp(const QDateTime& at) {
    return at.isValid() ? at.toString(Qt::ISODate) : QString();
}

// The figures for the count, the mean and the maximum each call this anew. They describe the same
// hour because the view's now is fixed. MetricsText passes facts without a now, so a figure that
// goes through here must not be given a metric.
RecentAnswerTimes::Summary Answers(View v) {
    return v.s.gatewayAnswers.lastHour(v.p.now);
}

// Has exactly the signature of the variant's QJsonValue alternative, so the table names it
// directly as the reader of toCheck.items. Items keep the order of the status's list, the same
// list from which toCheck.mark is computed; both have to come from one view for the mark to fit
// the items shown.
QJsonValue ToCheckItems(View v) {
    QJsonArray items;
    for (const CheckItem& item : v.s.toCheck) {
        QJsonArray sysNos;
        // JSON numbers are read as doubles by the page, which are exact for whole numbers up to
        // 2^53 (9007199254740992).
        for (qint64 sysNo : item.sysNos)
            sysNos.append(double(sysNo));
        items.append(QJsonObject{
            {QStringLiteral("kind"), item.inbox() ? QStringLiteral("inbox") : QStringLiteral("rows")},
            {QStringLiteral("sysNos"), sysNos},
            {QStringLiteral("cells"), item.cells},
            {QStringLiteral("at"), Stamp(item.at)},
            {QStringLiteral("centre"), item.centre},
            {QStringLiteral("why"), item.why}});
    }
    // With nothing to check this is an empty array, not null, so a reader can loop over it without
    // a test.
    return items;
}

// Stands at each figure of the queue group. For the JSON a single unknown figure would already
// turn the whole group into null, but the metrics test each figure by itself: without it,
// smscenter_queue_due_rows would still be exported while the queue is not known.
bool QueueKnown(View v) {
    return v.s.queue.known;
}

// Guards the currentDispatch group, whose numbers are differences between a running total and the
// value kept in a "before" field: with 120 sent in all and 100 before, the cycle shows 20. Its
// failed figure also counts refusals that will be retried. When this is false the group is null,
// which the page's row for the last dispatch tests as c.
bool CycleUnderWay(View v) {
    return v.s.cycleSince.isValid();
}

// In the order of the page's rows; what no row shows stands beside what is like it.
const StatusFigure kFigures[] = {
    // Today (this run)
    {.key = "counts.sent",
     .read = [](View v) { return v.s.sent; },
     .metric = {"smscenter_messages_sent_total", Counter, "Messages the gateway accepted, booked as sent."},
     .page = {"counts", "已发送"}},
    {.key = "counts.failed",
     .read = [](View v) { return v.s.failed; },
     .metric = {"smscenter_messages_failed_total", Counter,
                "Messages refused with no retry left, booked as failed."},
     .page = {"counts", "失败"}},
    {.key = "counts.retrying",
     .read = [](View v) { return v.s.retrying; },
     .metric = {"smscenter_messages_retried_total", Counter,
                "Refusals that left the message queued for another try."},
     .page = {"counts", "退回重试"}},
    {.key = "counts.received",
     .read = [](View v) { return v.s.received; },
     .metric = {"smscenter_messages_received_total", Counter, "Messages from mobile users stored."},
     .page = {"counts", "已接收"}},
    {.key = "counts.databaseErrors",
     .read = [](View v) { return v.s.databaseErrors; },
     .metric = {"smscenter_database_errors_total", Counter,
                "Times the store could not be reached, read or written."}},
    {.key = "counts.gatewayFailures",
     .read = [](View v) { return v.s.gatewayFailures; },
     .metric = {"smscenter_gateway_failures_total", Counter,
                "Submissions that got no usable answer from the gateway."}},
    {.read = [](View v) { return v.s.gatewayTimeouts; },
     .metric = {"smscenter_gateway_timeouts_total", Counter,
                "Submissions written to the gateway and not answered within the wait (possibly sent)."}},
    {.read = [](View v) { return v.s.inboundFailures; },
     .metric = {"smscenter_inbound_failures_total", Counter,
                "Inbox fetches that stored nothing: no answer, an answer too large, or a store that refused "
                "it."}},
    {.key = "queue.waiting",
     .read = [](View v) { return double(v.s.queue.waiting); },
     .metric = {"smscenter_queue_waiting_rows", Gauge,
                "Rows of SMS with Status 0 younger than SMSHour at the end of this centre's last turn."},
     .page = {"counts", "队列",
              "({queue: q}) => q ? q.waiting + '条，其中' + q.due + '条待发' +"
              " (q.due ? '，最早的已等' + age(q.oldestDueSeconds) : '') : '（由发送的中心统计）'"},
     .known = QueueKnown},
    {.key = "queue.due",
     .read = [](View v) { return double(v.s.queue.due); },
     .metric = {"smscenter_queue_due_rows", Gauge,
                "Rows a dispatch cycle would read (due now) at the end of this centre's last turn."},
     .known = QueueKnown},
    {.key = "queue.oldestDueSeconds",
     .read = [](View v) { return double(v.s.queue.oldestDueSeconds); },
     .metric = {"smscenter_queue_oldest_due_seconds", Gauge,
                "How long the oldest due row has waited (0: none)."},
     .known = QueueKnown},
    {.key = "queue.at", .read = [](View v) { return v.s.queue.at; }, .known = QueueKnown},

    // The cycles
    {.key = "sendingHours", .read = [](View v) { return v.p.sendingHours; }, .page = {"cycles", "发送时段"}},
    {.key = "lastDispatch.at",
     .read = [](View v) { return v.s.lastCycle; },
     .page = {"cycles", "上次发送周期",
              "({lastDispatch: d, currentDispatch: c}) => d.at ? when(d.at) + ' ' + d.outcome + '，用时' +"
              " secs(d.seconds) + '，成功' + d.sent + '，失败' + d.failed : d.outcome +"
              " (c ? '：自' + when(c.since) + '起，成功' + c.sent + '，失败' + c.failed : '')"}},
    {.key = "lastDispatch.outcome",
     .read =
         [](View v) {
             // The first-cycle text appears only while a cycle runs and none has ended yet. Once
             // lastCycle is valid, the outcome of the last finished cycle is shown, even while the
             // next one is under way. The page needs this text because with an empty
             // lastDispatch.at it prints the outcome alone, followed by the running cycle's
             // counts.
             return !v.s.lastCycle.isValid() && v.s.cycleSince.isValid() ? FirstCycleText()
                                                                         : OutcomeText(v.s.lastOutcome);
         }},
    {.key = "lastDispatch.seconds", .read = [](View v) { return v.s.lastCycleSeconds; }},
    {.key = "lastDispatch.sent", .read = [](View v) { return v.s.lastCycleSent; }},
    {.key = "lastDispatch.failed", .read = [](View v) { return v.s.lastCycleFailed; }},
    {.key = "lastDispatch.lastSuccess",
     .read = [](View v) { return v.s.lastSuccess; },
     .metric = {"smscenter_last_successful_cycle_timestamp_seconds", Gauge,
                "When the last dispatch cycle that reached the store ended (Unix time, 0: never)."}},
    {.read = [](View v) -> const cycle::Histogram& { return v.s.cycleSeconds; },
     .metric = {"smscenter_dispatch_cycle_seconds", Histogram, "Time of one dispatch cycle."}},
    {.key = "currentDispatch.since", .read = [](View v) { return v.s.cycleSince; }, .known = CycleUnderWay},
    {.key = "currentDispatch.sent",
     .read = [](View v) { return v.s.sent - v.s.cycleSentBefore; },
     .known = CycleUnderWay},
    {.key = "currentDispatch.failed",
     .read = [](View v) { return v.s.failed + v.s.retrying - v.s.cycleRefusedBefore; },
     .known = CycleUnderWay},
    {.key = "store.lastReached",
     .read = [](View v) { return v.s.lastStoreReached; },
     .metric =
         {"smscenter_store_last_reached_timestamp_seconds", Gauge,
          "When a cycle (dispatch or inbound) last read the store, whatever the gateway did (Unix time, "
          "0: never)."},
     .page = {"cycles", "上次成功访问数据库", "s => when(s.store.lastReached)"}},
    {.key = "inbound.at",
     .read = [](View v) { return v.s.lastInbound; },
     .page = {"cycles", "上次接收",
              "({inbound: i}) => when(i.at) + ' ' + (i.lastProblem || (i.at ? '正常' : '')) +"
              " (i.at ? '，用时' + secs(i.seconds) + '，收到' + i.received : '')"}},
    {.key = "inbound.seconds", .read = [](View v) { return v.s.lastInboundSeconds; }},
    {.key = "inbound.received", .read = [](View v) { return v.s.lastInboundReceived; }},
    {.key = "inbound.lastProblem", .read = [](View v) { return v.s.lastInboundProblem; }},
    {.key = "inbound.unconfirmed",
     .read = [](View v) { return v.s.inboundUnconfirmed; },
     .metric = {"smscenter_inbound_unconfirmed_total", Counter,
                "Inbox answers that may have handed out replies the centre did not take: after the wait, cut "
                "short, or interrupted by the centre's end."},
     .page = {"cycles", "网关可能已交出的接收短信",
              "({inbound: i}) => i.unconfirmed ? i.unconfirmed + '次，最近一次' + when(i.lastUnconfirmed) +"
              " '：' + i.unconfirmedText : '—'"}},
    {.key = "inbound.lastUnconfirmed", .read = [](View v) { return v.s.lastInboundUnconfirmed; }},
    {.key = "inbound.unconfirmedText", .read = [](View v) { return v.s.inboundUnconfirmedText; }},

    // The gateway, the store, the journals
    {.key = "gateway.address",
     .read = [](View v) { return v.s.gatewayAddress; },
     .page = {"parts", "短信网关",
              "({gateway: g}) => (g.address || '—') + '，' + (g.reachable === null ? '尚未提交请求'"
              " : g.reachable ? '可以连接' : '无法连接')"}},
    // null until a request was made: nothing is known of it yet
    {.key = "gateway.reachable",
     .read =
         [](View v) {
             // Three answers are possible. No timed request and no unreachable mark gives null;
             // the mark gives false, even if no request was ever timed; otherwise it is true. The
             // page tells null apart with ===, so null must not become false. Both branches are
             // wrapped in QJsonValue so that the lambda fits the variant. The metric that follows
             // is a plain bool and already reports 1 in the null case.
             return v.s.gatewaySeconds.count() > 0 || v.s.gatewayUnreachable
                        ? QJsonValue(!v.s.gatewayUnreachable)
                        : QJsonValue();
         }},
    {.read = [](View v) { return !v.s.gatewayUnreachable; },
     .metric = {"smscenter_gateway_reachable", Gauge, "0 while the gateway cannot be reached at all."}},
    {.read = [](View v) -> const cycle::Histogram& { return v.s.gatewaySeconds; },
     .metric = {"smscenter_gateway_request_seconds", Histogram, "Time of one gateway submission."}},
    {.key = "gateway.lastAnswer",
     .read = [](View v) { return v.s.lastGatewayAnswer; },
     .page = {"parts", "网关上次回复", "s => when(s.gateway.lastAnswer)"}},
    {.key = "gateway.answersLastHour",
     .read = [](View v) { return Answers(v).count; },
     .page =
         {"parts", "最近一小时的回复时间",
          "({gateway: g}) => g.answersLastHour ? g.answersLastHour + '次，平均' + secs(g.meanAnswerSeconds) +"
          " '，最长' + secs(g.maxAnswerSeconds) : '—'"}},
    {.key = "gateway.meanAnswerSeconds", .read = [](View v) { return Answers(v).meanSeconds; }},
    {.key = "gateway.maxAnswerSeconds", .read = [](View v) { return Answers(v).maxSeconds; }},
    {.key = "gateway.inFlight",
     .read = [](View v) { return double(v.s.inFlight); },
     .metric = {"smscenter_gateway_requests_in_flight", Gauge, "Submissions written and not yet answered."},
     .page = {"parts", "同时提交",
              "({gateway: g}) => g.inFlight + '/' + g.maxInFlight + '，最近一分钟每秒' +"
              " g.requestsPerSecondLastMinute.toFixed(1) + '个请求' +"
              " (g.maxPerSecond ? '（上限每秒' + g.maxPerSecond + '个）' : '')"}},
    {.key = "gateway.maxInFlight",
     .read = [](View v) { return double(v.s.maxInFlight); },
     .metric = {"smscenter_gateway_window", Gauge,
                "Submissions a pass may have in flight at once (MaxInFlight)."}},
    {.key = "gateway.maxPerSecond", .read = [](View v) { return double(v.s.maxPerSecond); }},
    {.key = "gateway.requestsPerSecondLastMinute", .read = [](View v) { return v.s.requestsPerSecond; }},
    {.key = "gateway.tooFast",
     .read = [](View v) { return v.s.tooFast; },
     .metric =
         {"smscenter_gateway_too_fast_total", Counter,
          "Answers of the gateway that asked the centre to slow down (nothing booked, sent again later)."},
     .page = {"parts", "网关要求放慢",
              "({gateway: g}) => g.tooFast ? g.tooFast + '次' +"
              " (g.backoffUntil ? '，按网关要求暂停到' + when(g.backoffUntil) : '') : '—'"}},
    {.key = "gateway.backoffUntil", .read = [](View v) { return v.s.backoffUntil; }},
    {.key = "gateway.onlyTooFastSeconds",
     .read = [](View v) { return double(v.s.onlyTooFastSeconds); },
     .metric = {"smscenter_gateway_only_too_fast_seconds", Gauge,
                "How long the gateway has answered nothing but \"too fast\" (0: it took requests since)."}},
    {.key = "gateway.pacePerSecond",
     .read = [](View v) { return v.s.pacePerSecond; },
     .metric = {"smscenter_gateway_pace_per_second", Gauge,
                "The most requests a second the centre starts now: found from the gateway's \"too fast\" "
                "answers, at most MaxPerSecond (0: no limit)."},
     .page = {"parts", "提交速度",
              "({gateway: g}) => g.pacePerSecond ? '每秒最多' + g.pacePerSecond.toFixed(1) + '个' : '不限'"}},
    {.key = "gateway.accountRefused",
     .read = [](View v) { return v.s.accountRefused; },
     .page = {"parts", "短信账号",
              "({gateway: g, account: a}) => g.accountRefused ? '被网关拒绝：' + g.accountRefused"
              " : (a.problem || '可用')"}},
    {.read = [](View v) { return !v.s.accountRefused.isEmpty(); },
     .metric = {"smscenter_gateway_account_refused", Gauge,
                "1 while the gateway refuses the account itself."}},
    {.key = "account.usable",
     .read = [](View v) { return v.s.accountProblem.isEmpty() && v.s.accountRefused.isEmpty(); }},
    {.key = "account.problem", .read = [](View v) { return v.s.accountProblem; }},
    {.key = "store.address",
     .read = [](View v) { return v.p.storeAddress; },
     .page = {"parts", "数据库",
              "({store: d}) => d.address + (d.reachable === false ? '，无法连接' : d.reachable ? "
              "'，可以连接' : '')"}},
    // null before the first cycle
    {.key = "store.reachable",
     .read =
         [](View v) {
             // Any outcome other than None and StoreUnreachable counts as reachable, so a new
             // outcome that also means the store was out of reach has to be added here. For null
             // the page shows the address with nothing after it.
             return v.s.lastOutcome == ServiceStatus::Outcome::None
                        ? QJsonValue()
                        : QJsonValue(v.s.lastOutcome != ServiceStatus::Outcome::StoreUnreachable);
         }},
    {.key = "sharing.shareQueue",
     .read = [](View v) { return v.p.shareQueue; },
     .page = {"parts", "共享队列", "s => s.sharing.shareQueue ? '是' : '否'"}},
    {.key = "sharing.waitingFor",
     .read = [](View v) { return v.p.waitingFor; },
     .page = {"parts", "等待", "s => s.sharing.waitingFor || '—'"}},
    {.key = "sharing.claimsHeld",
     .read = [](View v) { return double(v.s.claimsHeld); },
     .metric = {"smscenter_claims_held", Gauge, "Rows this centre has claimed and not yet booked."},
     .page = {"parts", "本中心锁定的短信",
              "({sharing: h}) => h.claimsHeld + (h.claimsTakenOver ? '（接手过' + h.claimsTakenOver +"
              " '条，可能重复发送）' : '')"}},
    {.key = "sharing.claimsTakenOver",
     .read = [](View v) { return v.s.claimsTakenOver; },
     .metric = {"smscenter_claims_taken_over_total", Counter,
                "Claims of a centre gone for the claim time-out that this centre took over (possibly sent "
                "twice)."}},
    {.key = "journals.bookingsPutAside",
     .read = [](View v) { return double(v.s.bookingsAside); },
     .metric = {"smscenter_bookings_put_aside", Gauge,
                "Acceptances the store refused to book for good, kept aside in the booking journal."},
     .page = {"parts", "已搁置的发送结果",
              "({journals: j}) => j.bookingsPutAside ? j.bookingsPutAside + '条：' +"
              " j.bookingsPutAsideRows.join('；') : 0"}},
    {.key = "journals.bookingsPutAsideRows",
     .read = [](View v) { return QJsonValue(QJsonArray::fromStringList(v.s.bookingsAsideRows)); }},
    {.key = "journals.inboundWaiting",
     .read = [](View v) { return double(v.s.inboundWaiting); },
     .metric =
         {"smscenter_inbound_waiting_messages", Gauge,
          "Messages fetched from the inbox and kept in the inbound journal until the store takes them."},
     .page = {"parts", "等待补存的接收短信"}},
    {.key = "journals.inboundPutAside",
     .read = [](View v) { return v.s.inboundAside; },
     .metric = {"smscenter_inbound_put_aside_total", Counter,
                "Messages from mobile users the store refused for good, kept in the put-aside file."},
     .page = {"parts", "另存的接收短信"}},

    // The program
    {.key = "version", .read = [](View v) { return v.p.version; }, .page = {"program", "版本"}},
    {.key = "settingsFile", .read = [](View v) { return v.p.settingsFile; }, .page = {"program", "设置文件"}},
    {.key = "toCheck.lastCheckedBy",
     .read = [](View v) { return v.s.lastChecked.by; },
     .page = {"program", "上次向网关核对",
              "({toCheck: c}) => c.lastCheckedBy ? when(c.lastCheckedAt) + ' ' + c.lastCheckedBy : '—'"}},
    {.key = "toCheck.lastCheckedAt", .read = [](View v) { return v.s.lastChecked.at; }},
    {.key = "uptimeSeconds",
     .read = [](View v) { return double(v.p.startedAt.secsTo(v.p.now)); },
     .page = {"program", "运行时间",
              "({uptimeSeconds: t}) => Math.floor(t / 3600) + '小时' + Math.floor(t % 3600 / 60) + '分'"}},
    {.key = "startedAt", .read = [](View v) { return v.p.startedAt; }},
    {.key = "now", .read = [](View v) { return v.p.now; }},

    // The header, the rows to check, the chart and the log, which the page shows in places of their own
    {.key = "state.text", .read = [](View v) { return v.p.stateText; }},
    {.key = "state.level", .read = [](View v) { return v.p.stateLevel; }},
    {.key = "state.advice", .read = [](View v) { return v.p.advice; }},
    {.key = "state.summary", .read = [](View v) { return StatusSummary(v.s); }},
    {.key = "state.running",
     .read = [](View v) { return v.s.running; },
     .metric = {"smscenter_running", Gauge, "1 while the service runs."}},
    {.key = "toCheck.rows",
     .read = [](View v) { return double(v.s.rowsToCheck()); },
     .metric = {"smscenter_unknown_fate_rows", Gauge,
                "Rows of unknown fate the operator has not yet acknowledged as checked with the gateway."}},
    {.key = "toCheck.inbox",
     .read = [](View v) { return double(v.s.inboxToCheck()); },
     .metric = {"smscenter_inbound_unchecked", Gauge,
                "Such inbox answers the operator has not yet acknowledged as checked with the gateway."}},
    {.key = "toCheck.unknownFateSinceStart",
     .read = [](View v) { return v.s.unknownFate; },
     .metric =
         {"smscenter_unknown_fate_total", Counter,
          "Rows booked as failed whose request may have reached the gateway without an answer coming back "
          "(of unknown fate, one fixed SendStatus)."}},
    {.key = "toCheck.items", .read = ToCheckItems},
    // The list as shown: an acknowledgement names it, and covers nothing added since.
    {.key = "toCheck.mark", .read = [](View v) { return QString::number(CheckList::MarkOf(v.s.toCheck)); }},
    // The page's button works only with the token.
    {.key = "toCheck.acknowledgeHere", .read = [](View v) { return v.p.acknowledgeHere; }},
    {.key = "perMinute", .read = [](View v) { return QJsonValue(v.p.perMinute); }},
    {.key = "log", .read = [](View v) { return QJsonValue(v.p.log); }},
};

// Joins several lambdas into one object whose call operators form a single overload set, so that
// std::visit picks the one written for the alternative held.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// Lets Overloaded{...} work out its base types from the lambdas passed to it, whose types cannot
// be written by name.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Turns one figure into its JSON value. It does not look at figure.known; StatusJsonOf tests that
// for figures in a group before calling.
QJsonValue JsonOf(const StatusFigure& figure, View v) {
    // Each alternative has its own handler and there is no catch-all, so a new type in the variant
    // fails to compile here until its JSON form is decided. Counts go through double because
    // QJsonValue has no unsigned constructor; they stay exact up to 2^53. A histogram would give
    // null, but the table's histogram figures have no key and so do not get this far.
    return std::visit(Overloaded{[&](quint64 (*read)(View)) { return QJsonValue(double(read(v))); },
                                 [&](double (*read)(View)) { return QJsonValue(read(v)); },
                                 [&](bool (*read)(View)) { return QJsonValue(read(v)); },
                                 [&](QDateTime (*read)(View)) { return QJsonValue(Stamp(read(v))); },
                                 [&](QString (*read)(View)) { return QJsonValue(read(v)); },
                                 [&](QJsonValue (*read)(View)) { return read(v); },
                                 [&](const cycle::Histogram& (*)(View)) { return QJsonValue(); }},
                      figure.read);
}

QByteArray MetricOf(const StatusFigure& figure, View v) {
    // A histogram takes more than one sample line, so it writes its whole block itself, and
    // metric.type is not consulted for it. The type is spelt cycle::Histogram because the plain
    // name means the MetricType enumerator in this namespace.
    if (const auto* histogram = std::get_if<const cycle::Histogram& (*)(View)>(&figure.read))
        return (*histogram)(v).exposition(figure.metric.name, figure.metric.help);
    // Fifteen digits keep Unix times whole. With QByteArray's default of six, 1750000123 would
    // come out as 1.75e+09 and lose its last digits. The quint64 handler does not use this and
    // prints its integer directly.
    const auto number = [](double value) { return QByteArray::number(value, 'g', 15); };
    const QByteArray value =
        std::visit(Overloaded{[&](quint64 (*read)(View)) { return QByteArray::number(read(v)); },
                              [&](double (*read)(View)) { return number(read(v)); },
                              [&](bool (*read)(View)) { return number(read(v) ? 1 : 0); },
                              [&](QDateTime (*read)(View)) {
                                  // Kept in a variable so that the validity test and the
                                  // conversion see the same reading.
                                  const QDateTime at = read(v);
                                  // An invalid time becomes 0, the value the help texts give for
                                  // "never". In the JSON the same figure is an empty string.
                                  return number(at.isValid() ? double(at.toSecsSinceEpoch()) : 0);
                              },
                              [&](auto) { return QByteArray("0"); }}, // a text is no metric
                   figure.read);
    const QByteArray name(figure.metric.name);
    // Histograms have returned above, so only two types are left. Anything that is not a Counter
    // is written as a gauge, which is also the default type of a Metric.
    const char* type = figure.metric.type == Counter ? " counter\n" : " gauge\n";
    // For state.running this gives "# HELP smscenter_running 1 while the service runs.", then "#
    // TYPE smscenter_running gauge", then "smscenter_running 1". The help goes out unescaped, so
    // it must contain no line break or backslash; double quotes are allowed there.
    return "# HELP " + name + ' ' + figure.metric.help + "\n# TYPE " + name + type + name + ' ' + value +
           '\n';
}

} // namespace

// The span points into the constant table itself; nothing is copied, and it stays valid while the
// program runs.
std::span<const StatusFigure> StatusFigures() {
    return kFigures;
}

// Top-level values go straight into the result, while grouped ones are collected first and added
// at the end, because an object nested in a QJsonObject cannot be edited in place. The figures of
// a group therefore need not stand together: store.lastReached and store.address are far apart in
// the table and end up in one object.
QJsonObject StatusJsonOf(const StatusView& view) {
    QJsonObject top;
    QMap<QString, QJsonObject> groups;
    QSet<QString> unknown; // groups written as null
    for (const StatusFigure& figure : kFigures) {
        // Entries without a key exist only as metrics.
        if (!figure.key)
            continue;
        const QString key = QString::fromLatin1(figure.key);
        // Only the first dot splits. For "counts.sent" it is at 6, so the group is "counts" and
        // the name inside it is "sent"; a second dot would stay part of the name.
        const qsizetype dot = key.indexOf(QLatin1Char('.'));
        // A key without a dot is written whatever its known function says, so known has an effect
        // on the JSON only for figures inside a group.
        if (dot < 0) {
            top.insert(key, JsonOf(figure, view));
            continue;
        }
        const QString group = key.left(dot);
        // The reader of an unknown figure is not called at all, so it may assume that its known
        // condition holds.
        if (figure.known && !figure.known(view))
            unknown.insert(group);
        else
            groups[group].insert(key.mid(dot + 1), JsonOf(figure, view));
    }
    for (auto group = groups.cbegin(); group != groups.cend(); ++group)
        top.insert(group.key(), group.value());
    // Has to come after the groups are inserted: null then replaces a group in which some figures
    // were known and others not. It also keeps the key present when nothing in the group was
    // known, so the page finds queue as null and not as undefined.
    for (const QString& group : unknown)
        top.insert(group, QJsonValue());
    return top;
}

// Pastes the table's texts into JavaScript. For counts.sent the row is its label in quotes
// followed by the function s => s.counts.sent. Nothing is escaped, so a label must hold no
// apostrophe, backslash or line break, and show must be a complete script expression.
QByteArray PageRowsScript() {
    // Kept beside the map because a QMap runs through its keys in sorted order, which would lose
    // the order of the table.
    QList<QByteArray> tables; // in the order of their first row
    QMap<QByteArray, QByteArray> rows;
    for (const StatusFigure& figure : kFigures) {
        if (!figure.page.table)
            continue;
        const QByteArray table(figure.page.table);
        // Must be asked before the += below, which creates the map's entry; afterwards each table
        // would look already listed and none would reach the script.
        if (!rows.contains(table))
            tables.append(table);
        // The dotted key doubles as a property path in the script, so a row without a show
        // function needs a key. A figure with a known function needs a show of its own that copes
        // with null, as queue.waiting has: s.queue.waiting would throw while s.queue is null.
        const QByteArray show =
            figure.page.show ? QByteArray(figure.page.show) : "s => s." + QByteArray(figure.key);
        rows[table] += "  ['" + QByteArray(figure.page.label) + "', " + show + "],\n";
    }
    QByteArray script = "const ROWS = {\n";
    // The table's name is written as a bare property name, so it has to be a valid JavaScript
    // identifier. The trailing commas are allowed in array and object literals.
    for (const QByteArray& table : tables)
        script += table + ": [\n" + rows[table] + "],\n";
    return script + "};\n";
}

// Writes the metrics from the status alone. A figure that is not known now is left out entirely
// and not written as 0, which for the queue would read as an empty one.
QByteArray MetricsText(const ServiceStatus& status) {
    // Stands in for the program's facts, so a figure with a metric may read only v.s: anything
    // taken from v.p would be empty, false or an invalid time here. It is static because the view
    // keeps just a reference, and one empty object serves all calls.
    static const ProgramFacts none;
    const StatusView view{status, none};
    QByteArray out;
    // The order of the two tests matters: known may be null, which means always known, and must
    // not be called then.
    for (const StatusFigure& figure : kFigures)
        if (figure.metric.name && (!figure.known || figure.known(view)))
            out += MetricOf(figure, view);
    return out;
}

} // namespace smsc::cycle
