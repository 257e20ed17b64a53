#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/GatewayAccount.h"
#include "store/SqlDialect.h"

#include <utility>

namespace smsc::inbound {

InboundCycle::~InboundCycle() {
    if (m_request != 0)
        m_context.http.Abandon(m_request);
}

void InboundCycle::start(Done done) {
    m_done = std::move(done);
    m_took.start();
    m_receivedBefore = m_context.status.received;
    step([this] { begin(); });
}

void InboundCycle::step(const std::function<void()>& work) {
    // A step raises before it hands over, never after: what it raised ends the run.
    try {
        work();
    } catch (const std::exception& e) {
        finish(QString::fromUtf8(e.what()));
    } catch (...) {
        finish(cycle::UnrecognisedErrorText());
    }
}

void InboundCycle::finish(const QString& escaped) {
    // When it ended, how long it took and how many messages it stored, however it ends.
    cycle::ServiceStatus& status = m_context.status;
    status.lastInbound = m_context.clock.now();
    status.lastInboundSeconds = double(m_took.nsecsElapsed()) / 1e9;
    status.lastInboundReceived = status.received - m_receivedBefore;
    if (Done done = std::exchange(m_done, nullptr))
        done(escaped);
}

void InboundCycle::begin() {
    const store::SqlDialect& sql = m_context.db.dialect();
    try {
        m_context.db.OpenDataSet(m_context.ADOCompany, sql.inboundAccountQuery());
    } catch (const std::exception&) {
        return finish();
    }
    m_context.status.lastStoreReached = m_context.clock.now(); // the store answered, whatever it said
    if (!m_context.ADOCompany.isOpen()) {
        m_context.log.logProblem(QStringLiteral("数据库未打开(") + LogTimeStamp(m_context.clock.now()) +
                                     QLatin1Char(')'),
                                 LogSink::Severity::Error);
        return finish();
    }
    if (m_context.ADOCompany.isEmpty())
        return finish();
    const store::GatewayAccount account = store::GatewayAccount::fromDataSet(m_context.ADOCompany);
    if (account.CtmrContMan.isEmpty() || account.LoginCode.isEmpty() || account.LoginName.isEmpty())
        return finish();

    QString identity;
    if (!m_context.db.storeIdentity(&identity)) {
        failed(QStringLiteral("接收短信失败：无法确认所连接的数据库"), QStringLiteral("无法确认数据库"));
        return finish();
    }
    const QStringList storeKeys = cycle::Journal::StoreKeys(m_context.db.connectionString(), identity);
    reportForeign(storeKeys);
    // What an earlier run left, then what waits in the journal, then the inbox: what it holds
    // waits there until the store takes what is kept already.
    keepLeftAnswer(storeKeys, [this, account, storeKeys](bool kept) {
        if (!kept)
            return finish();
        storeWaiting(storeKeys, !m_startedWaiting, [this, account, storeKeys](bool stored) {
            if (!stored)
                return finish();
            m_startedWaiting = true;
            fetch(account, storeKeys,
                  [this, storeKeys] { storeWaiting(storeKeys, false, [this](bool) { finish(); }); });
        });
    });
}

bool InboundCycle::usable(const gateway::HttpExchange& exchange, const QString& inbox, qint64 arrived) {
    if (exchange.tooLarge) {
        const QString size = exchange.announcedBytes > 0
                                 ? QStringLiteral("%1字节").arg(exchange.announcedBytes)
                                 : QStringLiteral("超过%1字节").arg(kMaxInboxReplyBytes);
        failed(
            QStringLiteral("接收短信回复过大(%1)，未能保存，上限为%2字节").arg(size).arg(kMaxInboxReplyBytes),
            QStringLiteral("回复过大，未能保存"));
        return false;
    }
    if (exchange.answered && !exchange.body.isEmpty())
        return true;
    if (arrived > 0)
        return false; // an answer cut short: said with what it held, by the caller
    if (exchange.timedOut && exchange.requestSent) {
        // The gateway may answer after the wait, handing out replies nobody takes.
        unconfirmed(QStringLiteral("接收短信的回复超时，网关可能已交出短信：请向网关核对"));
        return false;
    }
    if (exchange.requestSent && !exchange.answered) {
        // The request reached the inbox, which may have handed its replies out before the
        // connection ended.
        unconfirmed(QStringLiteral("收件箱收到请求后未回复就断开了连接(%1)，网关可能已交出短信：请向网关核对")
                        .arg(exchange.error.isEmpty() ? QStringLiteral("连接中断") : exchange.error));
        return false;
    }
    if (exchange.status == 502 || exchange.status == 503 || exchange.status == 504) {
        // A proxy's (or the gateway's front's) failure: what stood behind it may have answered.
        unconfirmed(QStringLiteral("收件箱回复HTTP %1，网关（或其前的代理）可能已交出短信：请向网关核对")
                        .arg(exchange.status));
        return false;
    }
    failed(QStringLiteral("接收短信失败：收件箱%1没有可用的回复(%2)")
               .arg(gateway::AddressForLog(inbox),
                    exchange.error.isEmpty() ? QStringLiteral("空回复") : exchange.error),
           QStringLiteral("收件箱无法连接"));
    return false;
}

void InboundCycle::noteRecovery() {
    // The first good fetch after a start repeats what an earlier run left to check.
    const bool leftToCheck = !std::exchange(m_fetchedOnce, true) && m_context.status.inboxToCheck() > 0;
    if (!m_lastFailure.isEmpty() || leftToCheck)
        m_context.log.logLine(
            (m_unconfirmedSinceRecovery || leftToCheck
                 ? QStringLiteral("接收短信已恢复；此前网关可能已交出而本中心未收到的短信仍须向网关核对(")
                 : QStringLiteral("接收短信已恢复(")) +
            LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
    m_lastFailure.clear();
    m_unconfirmedSinceRecovery = false;
    m_context.status.lastInboundProblem.clear();
}

void InboundCycle::unconfirmed(const QString& why) {
    cycle::ServiceStatus& status = m_context.status;
    ++status.inboundFailures;
    ++status.inboundUnconfirmed;
    status.lastInboundUnconfirmed = m_context.clock.now();
    status.inboundUnconfirmedText = why;
    status.lastInboundProblem = QStringLiteral("网关可能已交出短信，请核对");
    // In the list the operator checks, until acknowledged: a restart does not forget it.
    cycle::NoteToCheck(m_context.toCheck, m_context.log, {{}, {}, m_context.clock.now(), m_context.centre, why});
    status.toCheck = m_context.toCheck.unchecked();
    m_context.log.logProblem(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'),
                             LogSink::Severity::Warning);
    m_lastFailure = why;
    m_unconfirmedSinceRecovery = true;
}

void InboundCycle::failed(const QString& why, const QString& outcome) {
    ++m_context.status.inboundFailures;
    m_context.status.lastInboundProblem = outcome;
    // Once while the reason stays the same: an inbox down for a night is one line, not hundreds.
    if (why != m_lastFailure)
        m_context.log.logProblem(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                                     QLatin1Char(')'),
                                 LogSink::Severity::Error);
    m_lastFailure = why;
}

} // namespace smsc::inbound
