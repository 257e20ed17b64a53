#include "dispatch/GatewayPace.h"

#include <algorithm>

namespace smsc::dispatch {

namespace {
constexpr qint64 kMsNs = 1000000;
constexpr qint64 kMinuteNs = 60 * 1000 * kMsNs;
} // namespace

void GatewayPace::configure(int pauseMs, int perSecond) {
    m_pauseMs = std::max(0, pauseMs);
    m_perSecond = std::max(0, perSecond);
}

qint64 GatewayPace::waitMs() const {
    const qint64 now = nowNs();
    qint64 at = std::max(m_backoffUntilNs, m_perSecond > 0 ? m_nextByRateNs : 0);
    if (m_lastStartNs >= 0)
        at = std::max(at, m_lastStartNs + m_pauseMs * kMsNs);
    // Rounded up: a timer that fires a little early finds the start allowed.
    return at <= now ? 0 : (at - now + kMsNs - 1) / kMsNs;
}

void GatewayPace::started() {
    const qint64 now = nowNs();
    m_lastStartNs = now;
    if (m_perSecond > 0) {
        // Evenly: one start every 1/perSecond of a second. A start that came late does not let
        // the next ones catch up, so no second ever holds more than the cap.
        m_nextByRateNs = now + 1000 * kMsNs / m_perSecond;
    }
    m_starts.push_back(now);
    while (!m_starts.empty() && m_starts.front() < now - kMinuteNs)
        m_starts.pop_front();
}

bool GatewayPace::tooFast(int retryAfterSeconds) {
    const qint64 now = nowNs();
    if (now < m_backoffUntilNs)
        return false; // answers to requests sent before the back-off began
    m_backoffMs = m_backoffMs <= 0 ? kFirstBackoffMs : std::min(2 * m_backoffMs, kMaxBackoffMs);
    qint64 ms = m_backoffMs;
    if (retryAfterSeconds >= 0)
        ms = std::max<qint64>(ms, std::min<qint64>(qint64(retryAfterSeconds) * 1000, 3600 * 1000));
    m_backoffUntilNs = now + ms * kMsNs;
    return true;
}

void GatewayPace::accepted() {
    // Halved once for every back-off's length of accepting answers since the last "too fast" (or
    // the last halving): a gateway at its limit keeps the centre at a back-off that holds.
    const qint64 now = nowNs();
    if (m_backoffMs > 0 && now >= m_backoffUntilNs + qint64(m_backoffMs) * kMsNs) {
        m_backoffMs = m_backoffMs / 2 < kFirstBackoffMs ? 0 : m_backoffMs / 2;
        m_backoffUntilNs = now;
    }
}

qint64 GatewayPace::backoffLeftMs() const {
    const qint64 left = m_backoffUntilNs - nowNs();
    return left <= 0 ? 0 : (left + kMsNs - 1) / kMsNs;
}

double GatewayPace::perSecondLastMinute() {
    const qint64 now = nowNs();
    while (!m_starts.empty() && m_starts.front() < now - kMinuteNs)
        m_starts.pop_front();
    return double(m_starts.size()) / 60.0;
}

} // namespace smsc::dispatch
