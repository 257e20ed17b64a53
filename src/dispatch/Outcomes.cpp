// What an answer of the gateway means for the rows of its request, and how it is booked.
#include "dispatch/DispatchCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/RequestBuilders.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <algorithm>

namespace smsc::dispatch {

using gateway::GatewayDialect;
using gateway::SendOutcome;
using Outcome = cycle::ServiceStatus::Outcome;

namespace {

QString BookingFailedMessage() {
    return QStringLiteral("记录发送结果失败，本轮停止发送");
}

// The refusal booked for a request that was written and left unanswered: the gateway may well
// have taken it, which the network's failure text would hide.
QString NoAnswerMessage(int waitMs) {
    return QStringLiteral("网关在%1秒内没有回复，短信可能已经发出").arg(QString::number(waitMs / 1000.0));
}

// The same for a connection the gateway ended before it answered,
QString ClosedWithoutAnswerMessage() {
    return QStringLiteral("网关未回复就断开了连接，短信可能已经发出");
}

// for an answer that began and did not end,
QString CutAnswerMessage() {
    return QStringLiteral("网关的回复没有收全，短信可能已经发出");
}

// and for a front (nginx, a load balancer, a proxy) answering for the gateway behind it: 504, it
// gave up waiting for the gateway; 502, the gateway's answer broke off. Either may come after the
// gateway took the message.
bool FrontGaveUp(int status) {
    return status == 502 || status == 504;
}
QString FrontGaveUpMessage(int status) {
    return QStringLiteral("网关前端回答HTTP %1，短信可能已经发出").arg(status);
}

// What tells that the request went nowhere or came back unread.
QString UnknownFateReason(const gateway::HttpExchange& exchange, int waitMs) {
    if (exchange.answered && !exchange.cut)
        return FrontGaveUpMessage(exchange.status);
    if (exchange.cut)
        return CutAnswerMessage();
    return exchange.timedOut ? NoAnswerMessage(waitMs) : ClosedWithoutAnswerMessage();
}

// Why the cycle stops sending, as bad as its outcome: the sending hours ending is no problem, a
// lost turn or a gateway asking for less is worked around, the rest stop the centre's work.
void SayStop(LogSink& log, const QString& line, Outcome outcome) {
    if (outcome == Outcome::Completed)
        log.logLine(line);
    else
        log.logProblem(line, outcome == Outcome::StoppedSending || outcome == Outcome::GatewayTooFast
                                 ? LogSink::Severity::Warning
                                 : LogSink::Severity::Error);
}

} // namespace

DispatchCycle::Submission DispatchCycle::interpret(const gateway::HttpExchange& exchange, double seconds) {
    cycle::ServiceStatus& status = m_context.status;
    status.gatewaySeconds.observe(seconds);
    if (exchange.answered) {
        status.lastGatewayAnswer = m_context.clock.now();
        status.gatewayAnswers.observe(status.lastGatewayAnswer, seconds);
    }
    Submission result;
    // 429 in either dialect, or a 503 that says when to come back: the gateway took nothing and
    // asks for fewer requests.
    if (exchange.answered && !exchange.cut &&
        (exchange.status == 429 || (exchange.status == 503 && exchange.retryAfterSeconds >= 0))) {
        gatewayReached();
        m_answered = true;
        result.tooFast = true;
        return result;
    }
    if (!exchange.answered || exchange.body.isEmpty())
        ++status.gatewayFailures;
    if (!exchange.answered && !exchange.requestSent) {
        result.unreachable = true;
        result.error = exchange.error;
        return result;
    }
    gatewayReached();
    // Written, and nothing read that says what the gateway made of it: of unknown fate, whatever
    // the socket reports.
    if (!exchange.answered || exchange.cut || FrontGaveUp(exchange.status)) {
        ++status.gatewayTimeouts;
        result.timedOut = true;
        result.outcome = SendOutcome{UnknownFateReason(exchange, m_context.http.waitMs()), QString()};
        return result;
    }
    m_answered = true;
    try {
        result.outcome =
            gateway::InterpretSendReply(gateway::DialectForSupplier(m_account.FollowID), exchange.body);
        result.tooFast = result.outcome.tooFast;
        result.outcome = gateway::FitToColumn(result.outcome, m_context.db.dialect().sendStatusLength());
    } catch (const std::exception&) {
        result.outcome = SendOutcome{gateway::SubmitFailedMessage(), QString()};
    }
    return result;
}

void DispatchCycle::tooFast(int index, int retryAfterSeconds, double seconds) {
    // Nothing booked, no retry spent: the unit goes again, in its place in the queue's order.
    cycle::ServiceStatus& status = m_context.status;
    ++status.tooFast;
    const QDateTime now = m_context.clock.now();
    if (!m_onlyTooFastSince.isValid())
        m_onlyTooFastSince = now;
    status.onlyTooFastSeconds = m_onlyTooFastSince.secsTo(now);
    if (m_onlyTooFastSince.secsTo(now) >= kTooFastForGoodSeconds) {
        // Nothing but "too fast" for minutes: a spent quota, not a pace. The cycle ends, so that
        // the sending hours are asked again before anything more goes.
        stopSending(QStringLiteral("短信网关%1秒来只回复“访问过快”（额度用完？），本轮停止发送")
                        .arg(m_onlyTooFastSince.secsTo(now)),
                    Outcome::GatewayTooFast);
        return;
    }
    const bool lowered = m_pace.tooFast(m_pace.nowNs() - qint64(seconds * 1e9), retryAfterSeconds);
    // A wait that makes minutes of nothing but "too fast" is said now, not once it is over.
    if (const qint64 wait = m_pace.backoffLeftMs();
        wait > 0 && m_onlyTooFastSince.msecsTo(now) + wait >= kTooFastForGoodSeconds * 1000) {
        gatewayWait(wait);
        return;
    }
    if (m_passGoesOn) {
        m_todo.insert(std::lower_bound(m_todo.begin(), m_todo.end(), index), index);
        m_window.poke();
    }
    if (!lowered)
        return;
    windowFigures();
    // Said when the pace is first lowered, and again only after a quiet minute.
    if (m_paceSaid.isValid() && !m_paceSaid.hasExpired(60000))
        return;
    m_paceSaid.start();
    m_context.log.logProblem(QStringLiteral("短信网关要求放慢（访问过快），提交速度降为每秒%"
                                            "1个，之后逐步回升；短信留在队列中，不计重试次数(%2)")
                                 .arg(QString::number(m_pace.perSecond(), 'f', 1), LogTimeStamp(now)),
                             LogSink::Severity::Warning);
    m_context.log.setStatus(QStringLiteral("网关要求放慢"));
}

void DispatchCycle::gatewayWait(qint64 waitMs) {
    QDateTime until = m_context.clock.now().addMSecs(waitMs);
    if (const int ms = until.time().msec(); ms > 0) // said to the second, never before it ends
        until = until.addMSecs(1000 - ms);
    m_context.status.gatewayWaitUntil = until;
    windowFigures();
    stopSending(QStringLiteral("短信网关要求暂停到%1再提交（Retry-After），短信留在队列中，不计重试次数，本轮停止发送")
                    .arg(LogTimeStamp(until)),
                Outcome::GatewayTooFast);
}

bool DispatchCycle::gatewayWaiting() {
    if (!m_context.status.gatewayWaitUntil.isValid())
        return false;
    if (m_pace.backoffLeftMs() > 0) {
        m_outcome = Outcome::GatewayTooFast;
        return true;
    }
    m_context.status.gatewayWaitUntil = QDateTime();
    return false;
}

void DispatchCycle::book(int index, const Submission& submission) {
    Unit& unit = m_units[index];
    LogSink& log = m_context.log;
    if (!unit.packed && gateway::DialectForSupplier(m_account.FollowID) == GatewayDialect::DefaultGateway)
        log.logShownAs(
            gateway::DefaultSubmissionLine(unit.cells, unit.content, m_account.userCode, unit.startedAt),
            gateway::DefaultSubmissionLine(unit.cells, unit.content, m_account.userCode, unit.startedAt,
                                           true));
    if (submission.unreachable) {
        // Nothing left this side: nothing to book. What became of the row follows its request
        // line, so that each cycle of an outage does not read as the same row sent again.
        m_pending.settled(std::exchange(unit.intentSeq, 0));
        const QString rest = QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                             QStringLiteral(")未能提交：短信网关无法连接，短信留在队列中，不计重试次数");
        if (!unit.packed)
            log.logShownAs(unit.cells + rest, MaskedNumbers(unit.cells) + rest);
        gatewayUnreachable(submission.error);
        return;
    }
    const SendOutcome& outcome = submission.outcome;
    const bool accepted = outcome.accepted();
    // A single row's refusal names its reason before the text; a group's line gives the text only.
    const QString startedAt = QLatin1Char('(') + LogTimeStamp(unit.startedAt) + QLatin1Char(')');
    const auto line = [&](const QString& cells, const QString& content) {
        return cells + startedAt + (accepted ? QStringLiteral("提交成功") : QStringLiteral("提交失败")) +
               unit.productId + QStringLiteral("：") +
               (!accepted && !unit.packed ? outcome.message + QStringLiteral(",内容：") + content : content);
    };
    if (!accepted || unit.packed)
        log.setStatus(accepted ? QStringLiteral("发送成功...") : QStringLiteral("发送失败..."));
    log.logShownAs(line(unit.cells, unit.content), line(MaskedNumbers(unit.cells), MaskedText(unit.content)));
    if (accepted && !unit.packed)
        log.setStatus(QStringLiteral("发送成功..."));
    if (outcome.accountRefused) {
        m_pending.settled(std::exchange(unit.intentSeq, 0));
        accountRefused(outcome.message);
    } else if (accepted) {
        bookAcceptance(index, outcome.messageId);
    } else {
        bookRefusal(index, submission);
    }
}

void DispatchCycle::bookAcceptance(int index, const QString& messageId) {
    const Unit& unit = m_units[index];
    m_pace.accepted();
    accountAccepted();
    noteLongId(messageId);
    cycle::JournalEntry entry;
    entry.seq = unit.intentSeq;
    entry.packed = unit.packed;
    entry.sysNos = unit.sysNos;
    entry.messageId = messageId;
    if (!unit.packed) {
        entry.content = unit.content;
        entry.signature = m_account.userCode;
    }
    // The acceptance is written down in place of the intent before anything else happens.
    m_pending.accepted(entry);
    m_toBook << Answer{index, true, false, QString(),
                       AcceptanceBatch(m_context.db.dialect(), entry, m_settings.shareQueue, m_claims)};
}

void DispatchCycle::bookRefusal(int index, const Submission& submission) {
    const Unit& unit = m_units[index];
    const SendOutcome& outcome = submission.outcome;
    // A request written and left unanswered is of unknown fate: booked with the one fixed text,
    // and written down for the operator to check before it is booked.
    if (submission.timedOut)
        cycle::NoteToCheck(m_context.toCheck, m_context.log,
                           {unit.sysNos, MaskedNumbers(unit.cells), unit.startedAt, m_context.centre,
                            outcome.message});
    const store::SqlDialect& sql = m_context.db.dialect();
    const store::SqlBatch batch = submission.timedOut ? sql.noAnswerBatch(unit.sysNos, UnknownFateMessage())
                                  : unit.packed
                                      ? bookings().packedRefusalBatch(unit.sysNos, outcome.message)
                                      : bookings().refusalBatch(unit.sysNos.value(0), outcome.message);
    m_toBook << Answer{index, false, submission.timedOut, outcome.message, refusal(batch, unit.sysNos)};
}

void DispatchCycle::settleAnswers() {
    const QList<Answer> answers = std::exchange(m_toBook, {});
    if (answers.isEmpty())
        return;
    store::SqlBatch together = answers.constFirst().batch;
    for (qsizetype i = 1; i < answers.size(); ++i)
        together.statements += answers[i].batch.statements;
    QString error;
    const bool booked = RunBooking(m_context.db, together, &error);
    // Refused together: each alone, so that one the store refuses does not hold back the others;
    // a store that is gone takes none of them.
    bool gone = !booked && (answers.size() == 1 || store::IsLostConnectionMessage(error));
    QList<qint64> settled;
    for (const Answer& answer : answers) {
        if (!booked && (gone || !RunBooking(m_context.db, answer.batch, &error))) {
            gone = gone || store::IsLostConnectionMessage(error);
            answerNotBooked(answer, error);
            continue;
        }
        settled << std::exchange(m_units[answer.unit].intentSeq, 0);
        answerBooked(answer);
    }
    m_pending.settled(settled);
    if (!gone)
        queueFiguresNowAndThen();
}

void DispatchCycle::answerBooked(const Answer& answer) {
    const Unit& unit = m_units[answer.unit];
    if (answer.accepted) {
        m_context.status.sent += quint64(unit.sysNos.size());
    } else if (answer.timedOut) {
        unanswered(unit.sysNos, answer.message);
    } else {
        for (bool lastTry : unit.lastTry)
            ++(lastTry ? m_context.status.failed : m_context.status.retrying);
    }
}

void DispatchCycle::answerNotBooked(const Answer& answer, const QString& error) {
    Unit& unit = m_units[answer.unit];
    // An acceptance stays written down, to be booked from there; a request left unanswered keeps
    // its intent, so it is booked as such and never sent again; a refusal not booked leaves its
    // rows queued as they were, to be sent again.
    if (answer.accepted)
        m_pending.bookingFailed();
    else if (!answer.timedOut)
        m_pending.settled(std::exchange(unit.intentSeq, 0));
    for (qint64 sysNo : unit.sysNos)
        m_sharing.keep(sysNo);
    stopSending(BookingFailedMessage(), Outcome::BookingFailed, error);
}

void DispatchCycle::gatewayUnreachable(const QString& error) {
    m_outcome = Outcome::GatewayUnreachable;
    m_context.log.setStatus(OutcomeText(m_outcome));
    if (!m_context.status.gatewayUnreachable)
        m_context.log.logProblem(
            QStringLiteral("短信网关无法连接：%1：%2，短信留在队列中，不计重试次数(%3)")
                .arg(gateway::AddressForLog(m_account.QQ), error, LogTimeStamp(m_context.clock.now())),
            LogSink::Severity::Error);
    m_context.status.gatewayUnreachable = true;
    stopPass();
}

void DispatchCycle::gatewayReached() {
    if (m_context.status.gatewayUnreachable)
        m_context.log.logLine(QStringLiteral("短信网关已恢复连接(") + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
    m_context.status.gatewayUnreachable = false;
}

void DispatchCycle::noteLongId(const QString& messageId) {
    const int limit = m_context.db.dialect().sendStatusLength();
    if (limit > 0 && messageId.size() > limit)
        m_context.log.logProblem(
            QStringLiteral("短信ID长%1个字符，超过发送状态栏的%2个字符，记录时截短；完整的短信ID：%3")
                .arg(messageId.size())
                .arg(limit)
                .arg(messageId),
            LogSink::Severity::Warning);
}

void DispatchCycle::stopSending(const QString& why, Outcome outcome, const QString& storeError) {
    m_outcome = outcome;
    // Once a cycle, however many answers of the window meet the same end.
    if (!std::exchange(m_stopSaid, true))
        SayStop(m_context.log,
                why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'), outcome);
    if (!storeError.isEmpty()) {
        ++m_context.status.databaseErrors;
        warnOnce(m_lastBookingError, QStringLiteral("记录发送结果失败原因：") + storeError);
    }
    stopPass();
}

void DispatchCycle::accountRefused(const QString& message) {
    // Every other row would meet the same refusal: none is booked, none spends a retry. Said once
    // however many requests of the window meet it.
    if (m_context.status.accountRefused != message)
        m_context.log.logProblem(QStringLiteral("短信网关拒绝了短信账号：%1。短信留在队列中，不计重试次数；"
                                                "请检查cCtrSplr中comMode为120的账号(%2)")
                                     .arg(message, LogTimeStamp(m_context.clock.now())),
                                 LogSink::Severity::Error);
    m_context.status.accountRefused = message;
    stopSending(QStringLiteral("短信账号被网关拒绝，本轮停止发送"), Outcome::AccountRefused);
}

void DispatchCycle::accountAccepted() {
    if (m_context.status.accountRefused.isEmpty())
        return;
    m_context.log.logLine(QStringLiteral("短信网关已接受短信账号(") + LogTimeStamp(m_context.clock.now()) +
                          QLatin1Char(')'));
    m_context.status.accountRefused.clear();
}

void DispatchCycle::unanswered(const QList<qint64>& sysNos, const QString& message) {
    m_context.status.failed += quint64(sysNos.size());
    m_context.status.unknownFate += quint64(sysNos.size());
    m_context.status.toCheck = m_context.toCheck.unchecked();
    m_context.log.logProblem(
        QStringLiteral("SysNo %1已作为失败移入SMSHis，不再重发：%2，请在网关的发送记录中核对")
            .arg(SysNoList(sysNos), message),
        LogSink::Severity::Warning);
    m_context.log.flush(); // said before anything else can end the centre
    // Health follows a gateway that answered nothing in the whole cycle, not one late answer.
    stopSending(QStringLiteral("短信网关没有回复，本轮停止发送"),
                m_answered ? Outcome::StoppedSending : Outcome::GatewayNoAnswer);
}

const store::SqlDialect& DispatchCycle::bookings() const {
    const store::SqlDialect& sql = m_context.db.dialect();
    return m_settings.shareQueue ? sql.sharedQueueDialect() : sql;
}

store::SqlBatch DispatchCycle::refusal(store::SqlBatch batch, const QList<qint64>& sysNos) const {
    if (m_claims)
        batch.statements << m_context.db.dialect().bookedClaimsStatement(sysNos);
    return batch;
}

void DispatchCycle::windowFigures() {
    cycle::ServiceStatus& status = m_context.status;
    status.maxInFlight = m_settings.maxInFlight;
    status.maxPerSecond = m_settings.maxPerSecond;
    status.inFlight = m_window.inFlight();
    status.requestsPerSecond = m_pace.perSecondLastMinute();
    status.pacePerSecond = m_pace.perSecond();
    const qint64 backoff = m_pace.backoffLeftMs();
    status.backoffUntil = backoff > 0 ? m_context.clock.now().addMSecs(backoff) : QDateTime();
}

} // namespace smsc::dispatch
