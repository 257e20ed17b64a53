#pragma once

#include <QObject>

#include <exception>
#include <functional>
#include <thread>

namespace smsc {

// Long work of a cycle (syncing, reading and keeping a large answer) on a thread of its own, so
// that it never stands the window still: run() returns at once and the work's end is said on the
// program's thread, from its event loop, as a gateway's answer is. The work must not touch what
// the events may touch meanwhile (the window, the log, the status).
class OffThread {
public:
    // What the work raised, or null.
    using Then = std::function<void(std::exception_ptr raised)>;

    OffThread() = default;
    // Waits for work under way; its then is not called.
    ~OffThread();
    OffThread(const OffThread&) = delete;
    OffThread& operator=(const OffThread&) = delete;

    // One piece of work at a time: then runs before the next may start.
    void run(std::function<void()> work, Then then);
    bool busy() const { return m_worker.joinable(); }

private:
    QObject m_here; // the program's thread: where then is called
    std::thread m_worker;
};

} // namespace smsc
