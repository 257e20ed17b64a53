#include "core/OffThread.h"

#include <QMetaObject>
#include <stdexcept>

namespace smsc {

OffThread::~OffThread() {
    if (m_worker.joinable())
        m_worker.join(); // its call to then, queued or not yet, goes with m_here
}

void OffThread::run(std::function<void()> work, Then then) {
    if (m_worker.joinable())
        throw std::logic_error("OffThread: work is already under way");
    m_worker = std::thread([this, work = std::move(work), then = std::move(then)]() mutable {
        std::exception_ptr raised;
        try {
            work();
        } catch (...) {
            raised = std::current_exception();
        }
        QMetaObject::invokeMethod(
            &m_here,
            [this, then = std::move(then), raised] {
                m_worker.join(); // what the work wrote is this thread's to read from here on
                then(raised);
            },
            Qt::QueuedConnection);
    });
}

} // namespace smsc
