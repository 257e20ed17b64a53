#include "dispatch/SubmissionWindow.h"

#include "dispatch/GatewayPace.h"

#include <QElapsedTimer>
#include <memory>

namespace smsc::dispatch {

SubmissionWindow::SubmissionWindow(gateway::HttpSubmitter& http, GatewayPace& pace) : m_http(http), m_pace(pace) {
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
        QMetaObject::invokeMethod(&m_context, [this] { fill(); }, Qt::QueuedConnection);
}

void SubmissionWindow::fill() {
    if (!m_running || m_filling)
        return;
    m_filling = true;
    // The requests that may start now; their intents go to disk together, before any is written.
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
    if (!starting.isEmpty()) {
        QList<int> tags;
        for (const Request& r : starting)
            tags << r.tag;
        if (!m_callbacks.beforeWrite(tags)) {
            m_taking = false;
            starting.clear();
        }
    }
    for (const Request& r : starting) {
        QElapsedTimer took;
        took.start();
        // The submitter's number is known once Start returns, and its done never runs before.
        auto id = std::make_shared<quint64>(0);
        *id = m_http.Start(r.text, [this, tag = r.tag, took, id](const gateway::HttpExchange& exchange) {
            m_out.erase(*id);
            m_callbacks.answered(tag, exchange, double(took.nsecsElapsed()) / 1e9);
            fill();
        });
        m_out.insert(*id);
    }
    m_filling = false;
    finishIfDrained();
}

void SubmissionWindow::finishIfDrained() {
    if (!m_running || !m_out.empty() || m_drainPosted || m_filling)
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
