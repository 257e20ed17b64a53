#pragma once

#include "service/SmsService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace smsc::test {

// Runs the program's events until no cycle of the service is under way, at most limitMs.
inline bool WaitForCycles(service::SmsService& service, int limitMs = 120000) {
    QElapsedTimer waited;
    waited.start();
    QTimer tick; // wakes the wait even when nothing else happens
    tick.start(10);
    while (service.cycleBusy() && waited.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return !service.cycleBusy();
}

// Runs the program's events for ms milliseconds.
inline void RunEventsFor(int ms) {
    QElapsedTimer waited;
    waited.start();
    QTimer tick;
    tick.start(10);
    while (waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// A tick of the dispatch timer, and the cycle it starts followed to its end.
inline void RunDispatch(service::SmsService& service) {
    service.SendTimerTimer();
    WaitForCycles(service);
}

} // namespace smsc::test
