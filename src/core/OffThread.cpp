#include "core/OffThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <exception>
#include <memory>

namespace smsc {

void RunOffThread(const std::function<void()>& work) {
    std::exception_ptr raised;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            work();
        } catch (...) {
            raised = std::current_exception();
        }
    }));
    bool done = false;
    QObject guard;
    QObject::connect(thread.get(), &QThread::finished, &guard, [&done] { done = true; });
    thread->start();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    thread->wait();
    if (raised)
        std::rethrow_exception(raised);
}

} // namespace smsc
