#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "core/OffThread.h"
#include "cycle/ServiceStatus.h"
#include "gateway/GatewayDialect.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"
#include "inbound/InboxAnswerFile.h"
#include "store/GatewayAccount.h"

namespace smsc::inbound {

void InboundCycle::fetch(const store::GatewayAccount& account, const QStringList& storeKeys) {
    const gateway::GatewayDialect dialect = gateway::DialectForSupplier(account.FollowID);
    const bool enterprise = dialect == gateway::GatewayDialect::EnterpriseGateway;
    const QByteArray request =
        enterprise
            ? gateway::BuildEnterpriseInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName,
                                                   account.CtryCity)
            : gateway::BuildDefaultInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName);
    // The inbox is not asked for what could not be kept: the journal must take it, and the
    // answer's file is on disk before the request goes out.
    QString why;
    if (!m_journal.writable(m_context.log, &why)) {
        failed(why + QStringLiteral("，暂不接收短信"), QStringLiteral("接收短信日志不可用"));
        return;
    }
    InboxAnswerFile answer(m_journal.path());
    try {
        answer.begin(cycle::Journal::EntryStore(storeKeys), enterprise,
                     m_context.clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    } catch (const std::exception& e) {
        failed(QString::fromUtf8(e.what()) + QStringLiteral("，暂不接收短信"),
               QStringLiteral("收件箱回复无处保存"));
        return;
    }
    const gateway::BodySink sink{[&answer](qint64 announced) { answer.head(announced); },
                                 [&answer](const char* data, qsizetype size) { answer.take(data, size); },
                                 [&answer] { answer.end(); }};
    gateway::HttpExchange exchange = m_context.http.Exchange(request, kMaxInboxReplyBytes, sink);
    const bool whole = exchange.status == 200 || exchange.status == 206;
    if (whole) {
        // Syncing and reading back tens of megabytes takes a while: off the program's thread.
        QString syncError;
        bool synced = false;
        RunOffThread([&] {
            synced = answer.complete(&syncError);
            exchange.body = answer.body();
        });
        if (!synced)
            m_context.log.logProblem(QStringLiteral("收件箱回复未能写入磁盘上的%1（%2），回复照常保存(%3)")
                                         .arg(answer.path(), syncError, LogTimeStamp(m_context.clock.now())),
                                     LogSink::Severity::Warning);
    }
    if (!usable(exchange, account.CtmrContMan, answer.bodyBytes())) {
        if (answer.bodyBytes() > 0 && !exchange.tooLarge) // what arrived before the cut holds whole records
            keepAnswer(answer, CutAnswer{answer.bodyBytes(), exchange.announcedBytes}, answer.body(),
                       enterprise, cycle::Journal::EntryStore(storeKeys));
        else
            answer.remove();
        return;
    }
    if (const QString refusal = gateway::InboxAccountRefusal(dialect, exchange.body); !refusal.isEmpty()) {
        answer.remove();
        failed(QStringLiteral("接收短信失败：收件箱拒绝了短信账号：") + refusal,
               QStringLiteral("账号被拒绝"));
        return;
    }
    noteRecovery();
    keepAnswer(answer, std::nullopt, exchange.body, enterprise, cycle::Journal::EntryStore(storeKeys));
}

} // namespace smsc::inbound
