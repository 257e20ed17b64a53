#pragma once

#include <QElapsedTimer>
#include <deque>

namespace smsc::dispatch {

// When the next request to the gateway may start: the least time between two starts (the pause),
// the most starts in any second (held evenly), and the back-off the gateway asked for by saying
// "too fast". Kept for the life of the centre, so the next cycle goes on at the same pace.
class GatewayPace {
public:
    // The longest back-off, and the first.
    static constexpr int kMaxBackoffMs = 60000;
    static constexpr int kFirstBackoffMs = 1000;

    GatewayPace() { m_clock.start(); }

    // pauseMs: least milliseconds between two starts; perSecond: 0 for no cap.
    void configure(int pauseMs, int perSecond);
    // Milliseconds until a request may start; 0: now.
    qint64 waitMs() const;
    // A request started now.
    void started();

    // The gateway said "too fast" (retryAfterSeconds: what it asked for, -1 when nothing). True
    // when this began a new back-off, which is said once; false while one is under way.
    bool tooFast(int retryAfterSeconds);
    // An answer that accepted: after a back-off's length of them the back-off halves, to none.
    void accepted();
    // The back-off in force now (0: none) and the one the next "too fast" starts from.
    qint64 backoffLeftMs() const;
    int backoffMs() const { return m_backoffMs; }

    // Requests started in the last minute, a second.
    double perSecondLastMinute();
    int limitPerSecond() const { return m_perSecond; }

private:
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }

    QElapsedTimer m_clock;
    int m_pauseMs = 0;
    int m_perSecond = 0;
    qint64 m_lastStartNs = -1;   // -1: none yet
    qint64 m_nextByRateNs = 0;   // the earliest start the rate cap allows
    qint64 m_backoffUntilNs = 0; // no start before this
    int m_backoffMs = 0;         // the last back-off's length, 0 when none is remembered
    std::deque<qint64> m_starts; // start times of the last minute
};

} // namespace smsc::dispatch
