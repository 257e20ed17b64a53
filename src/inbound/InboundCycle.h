#pragma once

#include "cycle/CycleContext.h"

#include <QString>

namespace smsc::gateway {
struct HttpExchange;
}

namespace smsc::inbound {

// One run of the inbound cycle after its timer was disarmed: the account, one inbox query, and one
// batch with a row of SMSRecv for each message the gateway handed out.
class InboundCycle {
public:
    explicit InboundCycle(cycle::CycleContext context) : m_context(std::move(context)) {}

    // The longest inbox answer taken: every message users sent back since the last fetch, which
    // the gateway hands out once. Read as it arrives, so memory follows what actually came.
    static constexpr qint64 kMaxInboxReplyBytes = 64 * 1024 * 1024;
    // Messages stored per transaction.
    static constexpr int kInboxPartSize = 1000;

    // Errors of reading the reply (a document that cannot be loaded, a malformed escape, a short
    // record) leave as exceptions, with nothing stored.
    void run();

private:
    // False, said in the log and counted, when the inbox gave nothing that can be read.
    bool usable(const gateway::HttpExchange& exchange, const QString& inbox);
    // A fetch that stored nothing: logged once while the reason stays the same, counted, and shown
    // in the status summary.
    void failed(const QString& why, const QString& outcome);

    cycle::CycleContext m_context;
    QString m_lastFailure;
};

} // namespace smsc::inbound
