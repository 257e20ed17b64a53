#pragma once

#include "service/SmsService.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace smsc::test {

// Runs the program's events until no cycle of the service is under way, at most limitMs.
inline bool WaitForCycles(service::SmsService& service, int limitMs = 120000) {
    QTimer limit; // wakes the wait when nothing else happens
    limit.setSingleShot(true);
    limit.start(limitMs);
    while (service.cycleBusy() && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return !service.cycleBusy();
}

// Runs the program's events for ms milliseconds.
inline void RunEventsFor(int ms) {
    QTimer end;
    end.setSingleShot(true);
    end.setTimerType(Qt::PreciseTimer);
    end.start(ms);
    while (end.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// A tick of the dispatch timer, and the cycle it starts followed to its end.
inline void RunDispatch(service::SmsService& service) {
    service.SendTimerTimer();
    WaitForCycles(service);
}

// A tick of the inbound timer, and the cycle it starts followed to its end (not the dispatch
// cycle it may have put off until then).
inline bool RunInbound(service::SmsService& service, int limitMs = 120000) {
    service.Timer1Timer();
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(limitMs);
    while (service.inboundBusy() && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return !service.inboundBusy();
}

} // namespace smsc::test
