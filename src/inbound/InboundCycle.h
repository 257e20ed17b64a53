#pragma once

#include "dispatch/CycleContext.h"
#include "store/DataSet.h"

namespace smsc::inbound {

// One run of the inbound cycle after its timer was disarmed: the account, one inbox query, and one
// batch with a row of SMSRecv for each message the gateway handed out.
class InboundCycle {
public:
    explicit InboundCycle(dispatch::CycleContext context) : m_context(std::move(context)) {}

    // Errors of reading the reply (a document that cannot be loaded, a malformed escape, a short
    // record) leave as exceptions, with nothing stored.
    void run();

private:
    dispatch::CycleContext m_context;
    store::DataSet m_ADOCompany; // this cycle's own reading of the account
};

} // namespace smsc::inbound
