#pragma once

#include "cycle/CycleContext.h"
#include "cycle/Journal.h"

#include <QString>

namespace smsc::gateway {
struct HttpExchange;
}

namespace smsc::inbound {

// One run of the inbound cycle after its timer was disarmed: the account, one inbox query, and a
// row of SMSRecv for each message the gateway handed out.
//
// The gateway hands a message out once, so what was fetched is written to the inbound journal
// before it is stored and dropped from it once stored. A part the store refuses waits there, and
// is stored at the start of a later cycle, before the inbox is asked again; a message the store
// already holds (by number, gateway id and time) is not stored twice.
class InboundCycle {
public:
    InboundCycle(cycle::CycleContext context, cycle::Journal& journal)
        : m_context(std::move(context)), m_journal(journal) {}

    // The longest inbox answer taken: every message users sent back since the last fetch, which
    // the gateway hands out once. Read as it arrives, so memory follows what actually came.
    static constexpr qint64 kMaxInboxReplyBytes = 64 * 1024 * 1024;
    // Messages stored per transaction.
    static constexpr int kInboxPartSize = 1000;

    // Errors of reading the reply (a document that cannot be loaded, a malformed escape, a short
    // record) leave as exceptions, with nothing stored.
    void run();

private:
    // Stores the messages fetched earlier and kept in the journal; false when the store refused.
    bool storeWaiting(const QStringList& storeKeys);
    // Says once per store in use how many kept messages belong to other stores.
    void reportForeign(const QStringList& storeKeys);
    // The messages of a journal entry the store does not hold yet. Raises when it cannot be asked.
    QList<cycle::ReceivedMessage> notYetStored(const QList<cycle::ReceivedMessage>& messages);
    // One transaction; the store's reason when it refused.
    QString store(const QList<cycle::ReceivedMessage>& messages);
    // The messages of this store waiting in the journal, for the summary and the metrics.
    void countWaiting(const QStringList& storeKeys);
    // The store refused messages: said like failed(), with what waits in the journal.
    void refused(const QString& why);
    // False, said in the log and counted, when the inbox gave nothing that can be read.
    bool usable(const gateway::HttpExchange& exchange, const QString& inbox);
    // The inbox answered with something readable: a failure said before is over.
    void noteRecovery();
    // A fetch that stored nothing: logged once while the reason stays the same, counted, and shown
    // in the status summary.
    void failed(const QString& why, const QString& outcome);

    cycle::CycleContext m_context;
    cycle::Journal& m_journal;
    QString m_lastFailure;
    QString m_reportedForeign; // the store whose count of other stores' messages was last said
};

} // namespace smsc::inbound
