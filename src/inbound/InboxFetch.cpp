/*
 * Asks the gateway's inbox for its replies and writes the answer to disk while it arrives. Control
 * runs from fetch through the HTTP callbacks to answered, which syncs the file off the program's
 * thread for status 200 or 206, then to read, which hands a whole or cut answer to keepAnswer. One
 * Fetch object, shared by the callbacks, carries the state between these steps. The answer's file
 * has to be begun before the request starts, and it goes only once its content is settled.
 */
#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "gateway/GatewayDialect.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"
#include "inbound/InboxAnswerFile.h"
#include "store/GatewayAccount.h"

namespace smsc::inbound {

// Held by shared_ptr in each callback's capture, so it outlives fetch() and lasts until the last
// callback lets go of it.
struct InboundCycle::Fetch {
    gateway::GatewayDialect dialect;
    QString inbox;      // its address
    QString entryStore; // the store's keys, as the journal's entries carry them
    std::shared_ptr<InboxAnswerFile> answer;
    gateway::HttpExchange exchange;
    // Syncing the answer's file, off the thread.
    bool synced = false;
    // Written by the off-thread work and read only in the callback that follows it, so it has no
    // lock.
    QString syncError;

    bool enterprise() const { return dialect == gateway::GatewayDialect::EnterpriseGateway; }
};

void InboundCycle::fetch(const store::GatewayAccount& account, const QStringList& storeKeys,
                         std::function<void()> then) {
    auto fetch = std::make_shared<Fetch>();
    fetch->dialect = gateway::DialectForSupplier(account.FollowID);
    fetch->inbox = account.CtmrContMan;
    fetch->entryStore = cycle::Journal::EntryStore(storeKeys);
    const QByteArray request =
        fetch->enterprise()
            ? gateway::BuildEnterpriseInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName,
                                                   account.CtryCity)
            : gateway::BuildDefaultInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName);
    // The inbox is not asked for what could not be kept: the journal must take it, and the
    // answer's file is on disk before the request goes out.
    QString why;
    // Failing here still calls then, so the caller's chain goes on without a fetch.
    if (!m_journal.writable(m_context.log, &why)) {
        failed(why + QStringLiteral("，暂不接收短信"), QStringLiteral("接收短信日志不可用"));
        return then();
    }
    fetch->answer = std::make_shared<InboxAnswerFile>(m_journal.path());
    try {
        fetch->answer->begin(fetch->entryStore, fetch->enterprise(),
                             m_context.clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    } catch (const std::exception& e) {
        failed(QString::fromUtf8(e.what()) + QStringLiteral("，暂不接收短信"),
               QStringLiteral("收件箱回复无处保存"));
        return then();
    }
    const std::shared_ptr<InboxAnswerFile>& answer = fetch->answer;
    const gateway::BodySink sink{[answer](qint64 announced) { answer->head(announced); },
                                 [answer](const char* data, qsizetype size) { answer->take(data, size); },
                                 [answer] { answer->end(); }};
    m_request = m_context.http.Start(
        request, kMaxInboxReplyBytes,
        [this, fetch, then = std::move(then)](const gateway::HttpExchange& exchange) {
            // Cleared before the step, so nothing run from there takes this finished request for
            // one under way.
            m_request = 0;
            fetch->exchange = exchange;
            step([&] { answered(fetch, then); });
        },
        // The mark comes right before the first byte: a fetch ended while it connects asked nothing.
        gateway::BeforeWrite{{}, [answer] { return answer->issued(); }},
        sink);
}

void InboundCycle::answered(const std::shared_ptr<Fetch>& fetch, std::function<void()> then) {
    const int status = fetch->exchange.status;
    // Any other status skips the sync and leaves the file as a .part; read() decides what becomes
    // of it.
    if (status != 200 && status != 206)
        return read(fetch, std::move(then));
    // Syncing and reading back tens of megabytes takes a while: off the program's thread.
    m_offThread.run(
        [fetch] {
            fetch->synced = fetch->answer->complete(&fetch->syncError);
            // Read back after complete(), whether that succeeded or not: the body stays readable
            // when the sync or rename failed.
            fetch->exchange.body = fetch->answer->body();
        },
        [this, fetch, then = std::move(then)](std::exception_ptr raised) {
            step([&] {
                if (raised)
                    std::rethrow_exception(raised);
                // Only a warning, since the messages can still reach the journal from the body in
                // memory.
                if (!fetch->synced)
                    m_context.log.logProblem(
                        QStringLiteral("收件箱回复未能写入磁盘上的%1（%2），回复照常保存(%3)")
                            .arg(fetch->answer->path(), fetch->syncError,
                                 LogTimeStamp(m_context.clock.now())),
                        LogSink::Severity::Warning);
                read(fetch, then);
            });
        });
}

void InboundCycle::read(const std::shared_ptr<Fetch>& fetch, std::function<void()> then) {
    const gateway::HttpExchange& exchange = fetch->exchange;
    InboxAnswerFile& answer = *fetch->answer;
    const auto ended = [then](bool) { then(); };
    if (!usable(exchange, fetch->inbox, answer.bodyBytes())) {
        // With 1000 bytes announced and 600 arrived, the cut is {600, 1000}: the whole records are
        // kept and the rest is reported as unconfirmed.
        if (answer.bodyBytes() > 0 && !exchange.tooLarge) // what arrived before the cut holds whole records
            return keepAnswer({fetch->answer, CutAnswer{answer.bodyBytes(), exchange.announcedBytes},
                               answer.body(), fetch->enterprise(), fetch->entryStore},
                              ended);
        // Left behind, the file would look to keepLeftAnswer like a fetch that a crash cut short.
        answer.remove();
        return then();
    }
    // Has to come before the reading: the default reader returns 0 messages for "-1", "-2" and
    // "-3", so a refused account would pass for an empty inbox.
    if (const QString refusal = gateway::InboxAccountRefusal(fetch->dialect, exchange.body);
        !refusal.isEmpty()) {
        answer.remove();
        failed(QStringLiteral("接收短信失败：收件箱拒绝了短信账号：") + refusal,
               QStringLiteral("账号被拒绝"));
        return then();
    }
    noteRecovery();
    // No cut here, so the readers raise on a malformed answer instead of keeping its whole
    // records. Removing the file is left to keepAnswer's later steps.
    keepAnswer({fetch->answer, std::nullopt, exchange.body, fetch->enterprise(), fetch->entryStore}, ended);
}

} // namespace smsc::inbound
