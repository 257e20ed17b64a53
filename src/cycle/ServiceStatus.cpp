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

} // namespace smsc::cycle
