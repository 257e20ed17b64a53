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
    QByteArray reply;
    try {
        reply = m_context.http.HttpSubmit(request);
    } catch (const std::exception&) {
        return;
    }

    const store::SqlBatch batch =
        enterprise ? ReadEnterpriseInbox(reply, sql) : ReadDefaultInbox(reply, sql, m_context.log);
    if (batch.isEmpty())
        return;
    QString error;
    try {
        m_context.db.ExecuteSql(batch, error, true);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        if (error.isEmpty())
            error = QStringLiteral("unknown error");
    }
    if (error.isEmpty())
        m_context.status.received += quint64(batch.statements.size());
    else
        ++m_context.status.databaseErrors;
}

} // namespace smsc::inbound
