#include "core/OffThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <exception>
#include <thread>

namespace smsc {

void RunOffThread(const std::function<void()>& work) {
    std::exception_ptr raised;
    std::atomic<bool> done{false};
    QObject wake; // lives on this thread: a call queued to it ends a round of the loop below
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            raised = std::current_exception();
        }
        done.store(true);
        QMetaObject::invokeMethod(&wake, [] {}, Qt::QueuedConnection);
    });
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join(); // what the work wrote is this thread's to read from here on
    if (raised)
        std::rethrow_exception(raised);
}

} // namespace smsc
