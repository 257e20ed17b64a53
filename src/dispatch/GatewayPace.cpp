#include "dispatch/GatewayPace.h"

#include <algorithm>

namespace smsc::dispatch {

namespace {
constexpr qint64 kMsNs = 1000000;
constexpr qint64 kSecondNs = 1000 * kMsNs;
constexpr qint64 kMinuteNs = 60 * kSecondNs;
} // namespace

void GatewayPace::configure(int pauseMs, int perSecond) {
    m_pauseMs = std::max(0, pauseMs);
    m_perSecond = std::max(0, perSecond);
    if (m_perSecond > 0 && m_found > m_perSecond)
        m_found = m_perSecond;
}

double GatewayPace::perSecond() const {
    if (m_found > 0)
        return m_perSecond > 0 ? std::min<double>(m_found, m_perSecond) : m_found;
    return m_perSecond;
}

qint64 GatewayPace::waitMs() const {
    const qint64 now = nowNs();
    qint64 at = std::max(m_backoffUntilNs, perSecond() > 0 ? m_nextByRateNs : 0);
    if (m_lastStartNs >= 0)
        at = std::max(at, m_lastStartNs + m_pauseMs * kMsNs);
    // Rounded up: a timer that fires a little early finds the start allowed.
    return at <= now ? 0 : (at - now + kMsNs - 1) / kMsNs;
}

void GatewayPace::started() {
    const qint64 now = nowNs();
    m_lastStartNs = now;
    if (const double rate = perSecond(); rate > 0) {
        // Evenly: one start every 1/rate of a second. Held at the cap, a start that came late
        // does not let the next ones catch up, so no second ever holds more than MaxPerSecond.
        // Below the ceiling the gateway showed, a start a timer let come late (timers round to
        // the millisecond) does not lower the pace: the next is due an interval after this one
        // was, never sooner than half an interval from now.
        const qint64 interval = qint64(double(kSecondNs) / rate);
        const bool capped = m_perSecond > 0 && rate >= m_perSecond;
        m_nextByRateNs = (capped ? now : std::max(m_nextByRateNs, now - interval / 2)) + interval;
    }
    m_starts.push_back(now);
    while (!m_starts.empty() && m_starts.front() < now - kMinuteNs)
        m_starts.pop_front();
}

void GatewayPace::forgetOldAcceptances(qint64 now) {
    while (!m_accepted.empty() && m_accepted.front() < now - kSecondNs)
        m_accepted.pop_front();
}

bool GatewayPace::tooFast(qint64 startedNs, int retryAfterSeconds) {
    const qint64 now = nowNs();
    if (m_loweredNs >= 0 && startedNs < m_loweredNs)
        return false;
    forgetOldAcceptances(now);
    // What the gateway took over the last second is what it allows; when it took nothing (a
    // pause before), less than the pace that was too fast.
    double rate = perSecond();
    if (rate <= 0) {
        rate = 0;
        for (auto it = m_starts.rbegin(); it != m_starts.rend() && *it >= now - kSecondNs; ++it)
            ++rate;
    }
    m_ceiling = m_accepted.empty() ? rate * kDecrease : double(m_accepted.size());
    m_found = std::max(kMinPerSecond, m_accepted.empty() ? m_ceiling : m_ceiling * kBelowCeiling);
    if (m_perSecond > 0)
        m_found = std::min<double>(m_found, m_perSecond);
    m_loweredNs = now;
    m_nextByRateNs = std::max(m_nextByRateNs, now + qint64(double(kSecondNs) / m_found));
    // The gateway's own word on when to come back.
    if (retryAfterSeconds >= 0)
        m_backoffUntilNs =
            std::max(m_backoffUntilNs,
                     now + std::min<qint64>(qint64(retryAfterSeconds) * 1000, kMaxRetryAfterMs) * kMsNs);
    return true;
}

void GatewayPace::accepted() {
    const qint64 now = nowNs();
    m_accepted.push_back(now);
    forgetOldAcceptances(now);
    // Up again, a second at a time, while the gateway takes what it is sent: to just below the
    // ceiling, and past it only after a while there.
    if (m_found <= 0 || now - std::max(m_loweredNs, m_raisedNs) < kSecondNs)
        return;
    const double plateau = m_ceiling * kPlateau;
    if (m_found < plateau)
        m_found = std::min(plateau, m_found + std::max(1.0, m_found / 20));
    else if (now - m_loweredNs >= kProbeAfterSeconds * kSecondNs)
        m_found += std::max(0.5, m_ceiling / 50);
    else
        return;
    if (m_perSecond > 0)
        m_found = std::min<double>(m_found, m_perSecond);
    m_raisedNs = now;
}

qint64 GatewayPace::backoffLeftMs() const {
    const qint64 left = m_backoffUntilNs - nowNs();
    return left <= 0 ? 0 : (left + kMsNs - 1) / kMsNs;
}

double GatewayPace::perSecondLastMinute() {
    const qint64 now = nowNs();
    while (!m_starts.empty() && m_starts.front() < now - kMinuteNs)
        m_starts.pop_front();
    // Over the time the minute covers: in the first minute of the centre's run, its time so far.
    const double covered = double(std::clamp(now, kSecondNs, kMinuteNs)) / double(kSecondNs);
    return double(m_starts.size()) / covered;
}

} // namespace smsc::dispatch
