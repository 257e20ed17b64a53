#include "dispatch/SubmissionWindow.h"

#include "dispatch/GatewayPace.h"

#include <QElapsedTimer>
#include <memory>

namespace smsc::dispatch {

SubmissionWindow::SubmissionWindow(gateway::HttpSubmitter& http, GatewayPace& pace)
    : m_http(http), m_pace(pace) {
    m_paceTimer.setSingleShot(true);
    m_paceTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_paceTimer, &QTimer::timeout, &m_context, [this] { fill(); });
}

SubmissionWindow::~SubmissionWindow() {
    for (quint64 id : m_out)
        m_http.Abandon(id);
}

void SubmissionWindow::run(int maxInFlight, Callbacks callbacks) {
    m_callbacks = std::move(callbacks);
    m_max = std::max(1, maxInFlight);
    m_running = true;
    m_taking = true;
    m_drainPosted = false;
    fill();
}

void SubmissionWindow::stopTaking() {
    m_taking = false;
    m_paceTimer.stop();
    finishIfDrained();
}

void SubmissionWindow::poke() {
    if (m_running && m_taking && !m_paceTimer.isActive())
        QMetaObject::invokeMethod(
            &m_context, [this] { fill(); }, Qt::QueuedConnection);
}

void SubmissionWindow::fill() {
    if (!m_running || m_filling)
        return;
    m_filling = true;
    // The requests that may start now.
    QList<Request> starting;
    while (m_taking && inFlight() + int(starting.size()) < m_max) {
        const qint64 wait = m_pace.waitMs();
        if (wait > 0) {
            m_paceTimer.start(int(std::min<qint64>(wait, 3600 * 1000)));
            break;
        }
        std::optional<Request> request = m_callbacks.next();
        if (!request)
            break;
        m_pace.started();
        starting << std::move(*request);
    }
    for (const Request& r : starting) {
        QElapsedTimer took;
        took.start();
        // The submitter's number is known once Start returns, and its done never runs before.
        auto id = std::make_shared<quint64>(0);
        *id = m_http.Start(
            r.text,
            [this, tag = r.tag, took, id](const gateway::HttpExchange& exchange) {
                m_out.erase(*id);
                // Ended before it was announced (its connection failed meanwhile): it never will be.
                std::erase_if(m_gated, [tag](const Gated& g) { return g.tag == tag; });
                m_callbacks.answered(tag, exchange, double(took.nsecsElapsed()) / 1e9);
                // The last one out is settled at once; others answered in this turn join it.
                if (m_out.empty())
                    settleAndFill();
                else if (!std::exchange(m_settlePosted, true))
                    QMetaObject::invokeMethod(
                        &m_context, [this] { settleAndFill(); }, Qt::QueuedConnection);
            },
            gateway::BeforeWrite{
                [this, tag = r.tag](std::function<void(bool)> go) { gate(tag, std::move(go)); },
                // Stopped while its connection was traded for a fresh one: not a request that started.
                [this, tag = r.tag] { return m_taking && m_callbacks.writing(tag); }});
        m_out.insert(*id);
    }
    m_filling = false;
    // Kept connections were ready inside Start: their intents go with one flush now.
    if (!m_gated.empty() && !m_gatesPosted)
        openGates();
    finishIfDrained();
}

void SubmissionWindow::settleAndFill() {
    m_settlePosted = false;
    if (m_callbacks.settle)
        m_callbacks.settle();
    fill();
}

void SubmissionWindow::gate(int tag, std::function<void(bool)> go) {
    m_gated.push_back({tag, std::move(go)});
    // Kept connections are ready at once (inside fill, which opens their gates as it ends), fresh
    // ones as they open: those of one turn share a flush.
    if (!m_filling && !std::exchange(m_gatesPosted, true))
        QMetaObject::invokeMethod(
            &m_context, [this] { openGates(); }, Qt::QueuedConnection);
}

void SubmissionWindow::openGates() {
    m_gatesPosted = false;
    std::vector<Gated> gated = std::exchange(m_gated, {});
    if (gated.empty())
        return;
    // Stopped meanwhile: what is not written yet is not a request that started.
    bool write = m_taking;
    if (write) {
        QList<int> tags;
        for (const Gated& g : gated)
            tags << g.tag;
        write = m_callbacks.beforeWrite(tags);
        if (!write)
            m_taking = false;
    }
    for (Gated& g : gated)
        g.go(write);
}

void SubmissionWindow::finishIfDrained() {
    if (!m_running || !m_out.empty() || m_drainPosted || m_filling || m_settlePosted)
        return;
    // Drained when nothing more may start: stopped, or nothing left that is not waiting for the pace.
    if (m_taking && m_paceTimer.isActive())
        return;
    m_drainPosted = true;
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            m_running = false;
            m_taking = false;
            m_paceTimer.stop();
            if (m_callbacks.drained)
                m_callbacks.drained();
        },
        Qt::QueuedConnection);
}

} // namespace smsc::dispatch
