#pragma once

#include <QElapsedTimer>
#include <deque>

namespace smsc::dispatch {

// When the next request to the gateway may start: the least time between two starts (the pause),
// the most starts a second, held evenly, and the pause a gateway asks for with Retry-After. The
// rate is found, not guessed: unknown until the gateway first says "too fast". Then what the
// gateway accepted over the last second is the rate it allows (the ceiling), and the pace drops
// to a tenth below it; it climbs again by a twentieth (at least one) a second of accepting answers
// to just below the ceiling and stays there, and only after a while there probes above it, slowly,
// in case the gateway allows more now: each "too fast" (and the Retry-After it brings) is rare
// once the ceiling is known. MaxPerSecond, when set, caps it. Kept for the life of the centre, so
// the next cycle goes on at the same pace.
class GatewayPace {
public:
    static constexpr double kMinPerSecond = 1;
    static constexpr double kDecrease = 0.8; // of the pace in use, when the gateway said nothing it took
    static constexpr double kBelowCeiling = 0.9;  // where a "too fast" puts the pace
    static constexpr double kPlateau = 0.97;      // where the climb stops
    static constexpr int kProbeAfterSeconds = 30; // at the plateau this long, then above it
    // The longest Retry-After taken as it is.
    static constexpr int kMaxRetryAfterMs = 3600 * 1000;

    GatewayPace() { m_clock.start(); }

    // pauseMs: least milliseconds between two starts; perSecond: the ceiling, 0 for none.
    void configure(int pauseMs, int perSecond);
    // Milliseconds until a request may start; 0: now.
    qint64 waitMs() const;
    // A request started now.
    void started();

    // The gateway said "too fast" to a request started at startedNs (nowNs's clock), asking for
    // retryAfterSeconds (-1: nothing). True when this lowered the pace; answers to requests that
    // started before the last lowering change nothing, as they were sent at the pace it replaced.
    bool tooFast(qint64 startedNs, int retryAfterSeconds);
    // An answer that accepted.
    void accepted();

    // The most starts a second in use (0: none: no cap, and no "too fast" heard).
    double perSecond() const;
    // The pause a Retry-After asked for that is left (0: none).
    qint64 backoffLeftMs() const;

    // Requests started in the last minute, a second; in the first minute (of the pace, made anew
    // at every start of the service), over the time it has run.
    double perSecondLastMinute();
    int limitPerSecond() const { return m_perSecond; }
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }

private:
    // Drops what is older than a second from the answers that accepted.
    void forgetOldAcceptances(qint64 now);

    QElapsedTimer m_clock;
    int m_pauseMs = 0;
    int m_perSecond = 0;           // the ceiling
    double m_found = 0;            // the rate the gateway's answers allow; 0 until one said "too fast"
    double m_ceiling = 0;          // what the gateway accepted in the second before the last "too fast"
    qint64 m_lastStartNs = -1;     // -1: none yet
    qint64 m_nextByRateNs = 0;     // the earliest start the rate allows
    qint64 m_backoffUntilNs = 0;   // no start before this (Retry-After)
    qint64 m_loweredNs = -1;       // when the rate was last lowered
    qint64 m_raisedNs = -1;        // when it was last raised
    std::deque<qint64> m_starts;   // start times of the last minute
    std::deque<qint64> m_accepted; // acceptances of the last second
};

} // namespace smsc::dispatch
