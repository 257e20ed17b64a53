#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "gateway/GatewayDialect.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/RequestBuilders.h"
#include "inbound/InboxReplyReaders.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/GatewayAccount.h"
#include "store/SqlDialect.h"

namespace smsc::inbound {

void InboundCycle::run() {
    const store::SqlDialect& sql = m_context.db.dialect();
    try {
        m_context.db.OpenDataSet(m_context.ADOCompany, sql.inboundAccountQuery());
    } catch (const std::exception&) {
        return;
    }
    if (!m_context.ADOCompany.isOpen()) {
        m_context.log.logLine(QStringLiteral("数据库未打开(") + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
        return;
    }
    if (m_context.ADOCompany.isEmpty())
        return;
    const store::GatewayAccount account = store::GatewayAccount::fromDataSet(m_context.ADOCompany);
    if (account.CtmrContMan.isEmpty() || account.LoginCode.isEmpty() || account.LoginName.isEmpty())
        return;

    const gateway::GatewayDialect dialect = gateway::DialectForSupplier(account.FollowID);
    const bool enterprise = dialect == gateway::GatewayDialect::EnterpriseGateway;
    const QByteArray request =
        enterprise
            ? gateway::BuildEnterpriseInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName,
                                                   account.CtryCity)
            : gateway::BuildDefaultInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName);
    const gateway::HttpExchange exchange = m_context.http.Exchange(request, kMaxInboxReplyBytes);
    if (!usable(exchange, account.CtmrContMan))
        return;

    // Stored a part at a time, each part one transaction: the memory a large answer takes stays
    // with the answer, and what was stored stays stored should a later part fail.
    quint64 stored = 0;
    QString error;
    const InboxPart save = [&](store::SqlBatch&& part) {
        try {
            m_context.db.ExecuteSql(part, error, true);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            if (error.isEmpty())
                error = QStringLiteral("unknown error");
        }
        if (!error.isEmpty())
            return false;
        stored += quint64(part.statements.size());
        m_context.status.received += quint64(part.statements.size());
        return true;
    };
    if (enterprise)
        ReadEnterpriseInbox(exchange.body, sql, kInboxPartSize, save);
    else
        ReadDefaultInbox(exchange.body, sql, m_context.log, kInboxPartSize, save);
    if (error.isEmpty())
        return;
    ++m_context.status.databaseErrors;
    failed(QStringLiteral("接收短信保存失败(已保存%1条，之后的未能保存)：%2")
               .arg(stored)
               .arg(error.simplified()),
           QStringLiteral("保存失败"));
}

bool InboundCycle::usable(const gateway::HttpExchange& exchange, const QString& inbox) {
    if (exchange.tooLarge) {
        const QString size = exchange.announcedBytes > 0
                                 ? QStringLiteral("%1字节").arg(exchange.announcedBytes)
                                 : QStringLiteral("超过%1字节").arg(kMaxInboxReplyBytes);
        failed(
            QStringLiteral("接收短信回复过大(%1)，未能保存，上限为%2字节").arg(size).arg(kMaxInboxReplyBytes),
            QStringLiteral("回复过大，未能保存"));
        return false;
    }
    if (!exchange.answered || exchange.body.isEmpty()) {
        failed(QStringLiteral("接收短信失败：收件箱%1没有可用的回复(%2)")
                   .arg(gateway::AddressForLog(inbox),
                        exchange.error.isEmpty() ? QStringLiteral("空回复") : exchange.error),
               QStringLiteral("收件箱无法连接"));
        return false;
    }
    if (!m_lastFailure.isEmpty())
        m_context.log.logLine(QStringLiteral("接收短信已恢复(") + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
    m_lastFailure.clear();
    m_context.status.lastInboundProblem.clear();
    return true;
}

void InboundCycle::failed(const QString& why, const QString& outcome) {
    ++m_context.status.inboundFailures;
    m_context.status.lastInboundProblem = outcome;
    // Once while the reason stays the same: an inbox down for a night is one line, not hundreds.
    if (why != m_lastFailure)
        m_context.log.logLine(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
    m_lastFailure = why;
}

} // namespace smsc::inbound
