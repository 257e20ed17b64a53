#pragma once

#include "cycle/CycleContext.h"

namespace smsc::inbound {

// One run of the inbound cycle after its timer was disarmed: the account, one inbox query, and one
// batch with a row of SMSRecv for each message the gateway handed out.
class InboundCycle {
public:
    explicit InboundCycle(cycle::CycleContext context) : m_context(std::move(context)) {}

    // Errors of reading the reply (a document that cannot be loaded, a malformed escape, a short
    // record) leave as exceptions, with nothing stored.
    void run();

private:
    cycle::CycleContext m_context;
};

} // namespace smsc::inbound
