#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace smsc::store {

// A counting semaphore whose count never rises above its maximum: a release that would pass it
// has no effect (std::counting_semaphore makes that undefined).
class CountingSemaphore {
public:
    explicit CountingSemaphore(int maximum) : m_count(maximum), m_maximum(maximum) {}

    // True when a slot was taken, false when the wait timed out.
    bool tryAcquireFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        if (!m_available.wait_for(lock, timeout, [this] { return m_count > 0; }))
            return false;
        --m_count;
        return true;
    }

    void release() {
        std::lock_guard lock(m_mutex);
        if (m_count >= m_maximum)
            return;
        ++m_count;
        m_available.notify_one();
    }

    int available() const {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_available;
    int m_count;
    const int m_maximum;
};

} // namespace smsc::store
