#pragma once

#include <QDateTime>
#include <chrono>
#include <mutex>

namespace smsc {

// Every reading of the time of day goes through a Clock so tests can stand at any moment.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // Milliseconds on a clock that only goes forward, for measuring how long something lasted;
    // cheaper than the time of day, which consults the time zone on every reading.
    virtual qint64 monotonicMs() const = 0;
};

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 monotonicMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static const SystemClock& instance() {
        static const SystemClock clock;
        return clock;
    }
};

// A clock that stands still until moved; safe to read from several threads.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start) : m_now(std::move(start)) {}
    QDateTime now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    qint64 monotonicMs() const override {
        std::lock_guard lock(m_mutex);
        return m_now.toMSecsSinceEpoch();
    }
    void set(QDateTime t) {
        std::lock_guard lock(m_mutex);
        m_now = std::move(t);
    }
    void advanceMs(qint64 ms) {
        std::lock_guard lock(m_mutex);
        m_now = m_now.addMSecs(ms);
    }

private:
    mutable std::mutex m_mutex;
    QDateTime m_now;
};

} // namespace smsc
