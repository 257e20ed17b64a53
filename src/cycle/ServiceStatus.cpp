/*
 * Collects timings and turns the state of a ServiceStatus into text for people and for Prometheus.
 * Two classes take measurements one at a time: Histogram keeps totals since its creation,
 * RecentAnswerTimes a ring of minutes that forgets after an hour. The remaining functions read a
 * ServiceStatus without changing it: problem() picks the one most pressing cause, StatusSummary()
 * joins all that applies into one line, and MetricsText() writes the metric families. They share
 * the wording of OutcomeText() and the small text functions, so a changed phrase shows in the
 * problem and the summary alike.
 */
#include "cycle/ServiceStatus.h"

#include "core/LogTimeStamp.h"

#include <algorithm>

namespace smsc::cycle {

// Adds the time to the first bucket whose bound is not below it: 0.03 passes 0.005 and 0.01 and
// lands in the bucket of 0.05. The bounds must stay in ascending order for this to hold.
void Histogram::observe(double seconds) {
    for (size_t i = 0; i < kBounds.size(); ++i) {
        // The bound itself belongs to its bucket, as the label "le" (less or equal) promises:
        // exactly 0.1 counts under 0.1, not 0.5.
        if (seconds <= kBounds[i]) {
            ++m_counts[i];
            break;
        }
    }
    // Counted outside the loop, so that a time above the last bound, say 75 seconds, is still in
    // the total although no bucket took it.
    ++m_count;
    m_sum += seconds;
}

// Both texts go out unescaped, so name must be a valid metric name and help must hold no line
// break or backslash.
QByteArray Histogram::exposition(const char* name, const char* help) const {
    const QByteArray n(name);
    QByteArray out = "# HELP " + n + ' ' + help + "\n# TYPE " + n + " histogram\n";
    quint64 cumulative = 0;
    for (size_t i = 0; i < kBounds.size(); ++i) {
        // Prometheus expects each bucket to include the smaller ones: stored counts of 2, 0 and 1
        // are written as 2, 2 and 3.
        cumulative += m_counts[i];
        out += n + "_bucket{le=\"" + QByteArray::number(kBounds[i], 'g', 6) + "\"} " +
               QByteArray::number(cumulative) + '\n';
    }
    // The total, not the running sum, closes the series: the difference between them is the
    // observations above 60 seconds.
    out += n + "_bucket{le=\"+Inf\"} " + QByteArray::number(m_count) + '\n';
    out += n + "_sum " + QByteArray::number(m_sum, 'g', 12) + '\n';
    out += n + "_count " + QByteArray::number(m_count) + '\n';
    return out;
}

// The minute number modulo 60 picks the slot, so minutes 29000000 and 29000060 both use slot 20.
// The time must not lie before 1970: a negative remainder would become a huge index.
void RecentAnswerTimes::observe(const QDateTime& at, double seconds) {
    const qint64 minute = at.toSecsSinceEpoch() / 60;
    Minute& slot = m_minutes[size_t(minute % qint64(m_minutes.size()))];
    // The slot still holds another minute, normally one an hour or more old. It is cleared before
    // counting, which is all the expiry the ring needs.
    if (slot.minute != minute)
        slot = Minute{minute, 0, 0, 0};
    ++slot.count;
    slot.sum += seconds;
    slot.max = std::max(slot.max, seconds);
}

// Adds up the current, unfinished minute and the 59 before it, so the span is between 59 and 60
// minutes long. Nothing is cleared here; outdated slots are merely passed over.
RecentAnswerTimes::Summary RecentAnswerTimes::lastHour(const QDateTime& now) const {
    const qint64 minute = now.toSecsSinceEpoch() / 60;
    Summary summary;
    double sum = 0;
    for (const Minute& slot : m_minutes) {
        // Skips unused slots, minutes later than now (the clock was set back) and those too old.
        // At minute 1000 the minutes 941 to 1000 count and 940 does not.
        if (slot.minute < 0 || slot.minute > minute || minute - slot.minute >= qint64(m_minutes.size()))
            continue;
        summary.count += slot.count;
        sum += slot.sum;
        summary.maxSeconds = std::max(summary.maxSeconds, slot.max);
    }
    // Without answers the mean stays 0 instead of dividing by zero; count tells that case from
    // real zeros.
    if (summary.count > 0)
        summary.meanSeconds = sum / double(summary.count);
    return summary;
}

// The switch has no default, so that a compiler with switch warnings on points at an outcome added
// without a text.
QString OutcomeText(ServiceStatus::Outcome outcome) {
    switch (outcome) {
    case ServiceStatus::Outcome::None:
        return QStringLiteral("尚未运行");
    case ServiceStatus::Outcome::Completed:
        return QStringLiteral("正常");
    case ServiceStatus::Outcome::StoreUnreachable:
        return QStringLiteral("数据库连接失败");
    case ServiceStatus::Outcome::StoreError:
        return QStringLiteral("数据库读取失败");
    case ServiceStatus::Outcome::StoppedSending:
        return QStringLiteral("停止发送");
    case ServiceStatus::Outcome::GatewayUnreachable:
        return QStringLiteral("短信网关无法连接");
    case ServiceStatus::Outcome::WaitingForTurn:
        return QStringLiteral("另一个短信中心正在发送");
    case ServiceStatus::Outcome::NoAccount:
        return QStringLiteral("没有可用的短信账号");
    case ServiceStatus::Outcome::BookingFailed:
        return QStringLiteral("记录发送结果失败");
    case ServiceStatus::Outcome::GatewayNoAnswer:
        return QStringLiteral("短信网关没有回复");
    case ServiceStatus::Outcome::JournalUnwritable:
        return QStringLiteral("发送结果日志无法使用");
    case ServiceStatus::Outcome::AccountRefused:
        return QStringLiteral("短信账号被网关拒绝");
    case ServiceStatus::Outcome::ClaimTableMissing:
        return QStringLiteral("共享队列缺少SMSClaim表");
    case ServiceStatus::Outcome::GatewayTooFast:
        return QStringLiteral("短信网关持续要求放慢（额度用完？）");
    }
    // Reached only by a value that is none of the enumerators; the result is a null string.
    return {};
}

// The checks run from the most to the least pressing and the first match wins: with the account
// refused and 3 bookings aside, only the refusal is told. Moving a check changes what the operator
// sees first, and healthy() depends on the empty result at the end.
QString ServiceStatus::problem(bool reasons) const {
    if (!running)
        return QStringLiteral("已停止");
    if (!accountRefused.isEmpty())
        return reasons ? OutcomeText(Outcome::AccountRefused) + QStringLiteral("：") + accountRefused
                       : OutcomeText(Outcome::AccountRefused);
    // The flag is asked rather than lastOutcome, so the problem goes as soon as a submission
    // reaches the gateway, without waiting for the cycle to end.
    if (gatewayUnreachable)
        return OutcomeText(Outcome::GatewayUnreachable);
    if (bookingsAside > 0)
        return QStringLiteral("%1条发送结果无法记录，已搁置").arg(bookingsAside);
    // Replies the centre may have missed are a problem until checked; rows of unknown fate were
    // booked, and are told apart (the page, the metrics, the window) without making the centre
    // unhealthy.
    for (auto item = toCheck.rbegin(); item != toCheck.rend(); ++item)
        if (item->inbox())
            return item->why; // the latest
    switch (lastOutcome) {
    case Outcome::StoreUnreachable:
    case Outcome::StoreError:
    case Outcome::NoAccount:
    case Outcome::BookingFailed:
    case Outcome::GatewayNoAnswer:
    case Outcome::JournalUnwritable:
    case Outcome::GatewayTooFast:
        // A wait the gateway asked for says more than any of the outcomes above, so it replaces
        // their text. The time is not compared with the clock: whoever sets it has to clear it.
        if (gatewayWaitUntil.isValid())
            return GatewayWaitText(gatewayWaitUntil);
        return OutcomeText(lastOutcome);
    // These two keep their own text even during such a wait, since waiting does not cure them.
    case Outcome::AccountRefused:
    case Outcome::ClaimTableMissing:
        return OutcomeText(lastOutcome);
    // No problem: not run yet, completed, stopped sending or waiting for another centre.
    // GatewayUnreachable also ends here, because the flag above has already decided about it.
    default:
        return {};
    }
}

QString UnknownFateProblem(int rows) {
    return QStringLiteral("%1条短信发送结果不明，请向网关核对").arg(rows);
}

QString GatewayWaitText(const QDateTime& until) {
    return QStringLiteral("短信网关要求暂停到%1再提交").arg(LogTimeStamp(until));
}

QString InboxToCheckProblem() {
    return QStringLiteral("网关可能已交出接收短信，请向网关核对");
}

QString FirstCycleText() {
    return QStringLiteral("第一个周期进行中");
}

QString StoppedText(const QDateTime& since) {
    return QStringLiteral("已停止（自") + LogTimeStamp(since) + QStringLiteral("）");
}

// Unlike problem(), which stops at the first cause, this appends a part for each condition that
// holds, parted by "；".
QString StatusSummary(const ServiceStatus& s) {
    // A finished cycle takes precedence over a running one: the text for the first cycle shows
    // only while none has ended yet, and the one for "not run" when none has started either.
    const QString last = s.lastCycle.isValid()
                             ? LogTimeStamp(s.lastCycle) + QLatin1Char(' ') + OutcomeText(s.lastOutcome)
                         : s.cycleSince.isValid() ? FirstCycleText()
                                                  : OutcomeText(ServiceStatus::Outcome::None);
    // Each arg() fills the lowest marker left. The free text goes in last, and the later parts are
    // joined with +, so a percent sign in the gateway's words is never taken for a marker.
    const QString summary = QStringLiteral("已发送%1，失败%2，退回重试%3，已接收%4；上次发送周期：%5")
                                .arg(s.sent)
                                .arg(s.failed)
                                .arg(s.retrying)
                                .arg(s.received)
                                .arg(last);
    QString text = summary;
    // A service that was never started is not running either but has no stop time, so it gets no
    // stopped prefix here, while problem() does call it stopped.
    if (!s.running && s.stoppedAt.isValid())
        text = StoppedText(s.stoppedAt) + QStringLiteral("；") + text;
    if (!s.outsideSendingHours.isEmpty())
        text += QStringLiteral("；") + s.outsideSendingHours;
    if (s.bookingsAside > 0)
        text += QStringLiteral("；%1条发送结果无法记录，已搁置").arg(s.bookingsAside);
    if (!s.accountRefused.isEmpty())
        text += QStringLiteral("；短信账号被网关拒绝：") + s.accountRefused;
    if (!s.lastInboundProblem.isEmpty())
        text += QStringLiteral("；上次接收：") + s.lastInboundProblem;
    // Zero rows convert to false and leave the part out.
    if (const int rows = s.rowsToCheck())
        text += QStringLiteral("；") + UnknownFateProblem(rows);
    if (s.inboxToCheck() > 0)
        text += QStringLiteral("；") + InboxToCheckProblem();
    return text;
}

namespace {

// Writes one family of three lines; name "a", help "b" and value 5 give "# HELP a b", "# TYPE a
// counter" and "a 5". The integer is written in full, however large.
QByteArray Counter(const char* name, const char* help, quint64 value) {
    const QByteArray n(name);
    return "# HELP " + n + ' ' + help + "\n# TYPE " + n + " counter\n" + n + ' ' + QByteArray::number(value) +
           '\n';
}

// Fifteen digits keep a Unix time whole: with the default of six, 1700000000 would come out as
// 1.7e+09.
QByteArray Gauge(const char* name, const char* help, double value) {
    const QByteArray n(name);
    return "# HELP " + n + ' ' + help + "\n# TYPE " + n + " gauge\n" + n + ' ' +
           QByteArray::number(value, 'g', 15) + '\n';
}

} // namespace

// Monitoring rules refer to these names, so renaming one silently breaks them. A name may appear
// once only, as the format allows a single TYPE line for each. Counters restart from 0 with the
// centre, which Prometheus recognises as a reset.
QByteArray MetricsText(const ServiceStatus& s) {
    QByteArray out;
    out += Counter("smscenter_messages_sent_total", "Messages the gateway accepted, booked as sent.", s.sent);
    out += Counter("smscenter_messages_failed_total",
                   "Messages refused with no retry left, booked as failed.", s.failed);
    out += Counter("smscenter_messages_retried_total",
                   "Refusals that left the message queued for another try.", s.retrying);
    out += Counter("smscenter_messages_received_total", "Messages from mobile users stored.", s.received);
    out += Counter("smscenter_database_errors_total",
                   "Times the store could not be reached, read or written.", s.databaseErrors);
    out += Counter("smscenter_gateway_failures_total",
                   "Submissions that got no usable answer from the gateway.", s.gatewayFailures);
    out += Counter(
        "smscenter_inbound_failures_total",
        "Inbox fetches that stored nothing: no answer, an answer too large, or a store that refused it.",
        s.inboundFailures);
    out +=
        Gauge("smscenter_inbound_waiting_messages",
              "Messages fetched from the inbox and kept in the inbound journal until the store takes them.",
              double(s.inboundWaiting));
    out += Counter("smscenter_inbound_unconfirmed_total",
                   "Inbox answers that may have handed out replies the centre did not take: after the wait, "
                   "cut short, or interrupted by the centre's end.",
                   s.inboundUnconfirmed);
    // A gauge, because acknowledging lowers it. It covers earlier runs as well, so it can exceed
    // the total above, which starts anew with each run.
    out += Gauge("smscenter_inbound_unchecked",
                 "Such inbox answers the operator has not yet acknowledged as checked with the gateway.",
                 double(s.inboxToCheck()));
    out +=
        Counter("smscenter_unknown_fate_total",
                "Rows booked as failed whose request may have reached the gateway without an answer coming "
                "back (of unknown fate, one fixed SendStatus).",
                s.unknownFate);
    // The same pairing as for the inbox answers: after a restart the total may be 0 while 3 rows
    // still wait for the operator.
    out += Gauge("smscenter_unknown_fate_rows",
                 "Rows of unknown fate the operator has not yet acknowledged as checked with the gateway.",
                 double(s.rowsToCheck()));
    out += Counter("smscenter_inbound_put_aside_total",
                   "Messages from mobile users the store refused for good, kept in the put-aside file.",
                   s.inboundAside);
    out += Gauge("smscenter_bookings_put_aside",
                 "Acceptances the store refused to book for good, kept aside in the booking journal.",
                 double(s.bookingsAside));
    // Only the fact is exported; the gateway's own words stay in problem() and the summary.
    out += Gauge("smscenter_gateway_account_refused", "1 while the gateway refuses the account itself.",
                 s.accountRefused.isEmpty() ? 0 : 1);
    out += Counter("smscenter_gateway_timeouts_total",
                   "Submissions written to the gateway and not answered within the wait (possibly sent).",
                   s.gatewayTimeouts);
    out += Gauge("smscenter_gateway_window", "Submissions a pass may have in flight at once (MaxInFlight).",
                 double(s.maxInFlight));
    out += Gauge("smscenter_gateway_requests_in_flight", "Submissions written and not yet answered.",
                 double(s.inFlight));
    out += Counter(
        "smscenter_gateway_too_fast_total",
        "Answers of the gateway that asked the centre to slow down (nothing booked, sent again later).",
        s.tooFast);
    out += Gauge(
        "smscenter_gateway_pace_per_second",
        "The most requests a second the centre starts now: found from the gateway's \"too fast\" answers, "
        "at most MaxPerSecond (0: no limit).",
        s.pacePerSecond);
    out += Gauge("smscenter_gateway_only_too_fast_seconds",
                 "How long the gateway has answered nothing but \"too fast\" (0: it took requests since).",
                 double(s.onlyTooFastSeconds));
    out += Gauge("smscenter_gateway_reachable", "0 while the gateway cannot be reached at all.",
                 s.gatewayUnreachable ? 0 : 1);
    out +=
        s.gatewaySeconds.exposition("smscenter_gateway_request_seconds", "Time of one gateway submission.");
    out += s.cycleSeconds.exposition("smscenter_dispatch_cycle_seconds", "Time of one dispatch cycle.");
    // While the figures are unknown the three series are left out altogether: a 0 would read as an
    // empty queue.
    if (s.queue.known) {
        out += Gauge("smscenter_queue_waiting_rows",
                     "Rows of SMS with Status 0 younger than SMSHour at the end of this centre's last turn.",
                     double(s.queue.waiting));
        out += Gauge("smscenter_queue_due_rows",
                     "Rows a dispatch cycle would read (due now) at the end of this centre's last turn.",
                     double(s.queue.due));
        out += Gauge("smscenter_queue_oldest_due_seconds",
                     "How long the oldest due row has waited (0: none).", double(s.queue.oldestDueSeconds));
    }
    out += Gauge("smscenter_claims_held", "Rows this centre has claimed and not yet booked.",
                 double(s.claimsHeld));
    out += Counter(
        "smscenter_claims_taken_over_total",
        "Claims of a centre gone for the claim time-out that this centre took over (possibly sent twice).",
        s.claimsTakenOver);
    out += Gauge("smscenter_running", "1 while the service runs.", s.running ? 1 : 0);
    // An invalid time becomes 0, so an alert on the age of this value also fires when the store
    // was never reached. Inbound cycles move it too, unlike the next one, which follows dispatch
    // cycles alone.
    out += Gauge("smscenter_store_last_reached_timestamp_seconds",
                 "When a cycle (dispatch or inbound) last read the store, whatever the gateway did (Unix "
                 "time, 0: never).",
                 s.lastStoreReached.isValid() ? double(s.lastStoreReached.toSecsSinceEpoch()) : 0);
    out += Gauge("smscenter_last_successful_cycle_timestamp_seconds",
                 "When the last dispatch cycle that reached the store ended (Unix time, 0: never).",
                 s.lastSuccess.isValid() ? double(s.lastSuccess.toSecsSinceEpoch()) : 0);
    return out;
}

} // namespace smsc::cycle
