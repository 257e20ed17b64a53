#pragma once

#include "gateway/HttpSubmitter.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace smsc::dispatch {

class GatewayPace;

// Requests in flight side by side, up to a number, started at the pace the gateway allows. Driven
// by completions on the event loop: nothing here waits. Each request is announced once its
// connection is ready and before its first byte is written (its intent goes to disk: a request
// still connecting is not one that may have been sent), and reported as it is answered.
class SubmissionWindow {
public:
    struct Request {
        int tag = 0; // the caller's name for it
        QByteArray text;
    };
    struct Callbacks {
        // The next request, or none while the caller has nothing more to send now.
        std::function<std::optional<Request>()> next;
        // Called with the requests whose connections are ready, before any of them is written (those
        // that became ready in one turn of the event loop together); false: none of them is written
        // (each is answered as withheld) and the window takes no more.
        std::function<bool(const QList<int>& tags)> beforeWrite;
        // The request goes now: called with each of them just before its first byte, on the
        // connection it is written to (one traded for a fresh one meanwhile is ready by then);
        // false: it does not (it is answered as withheld).
        std::function<bool(int tag)> writing;
        // A request ended, with what came back and how long it took.
        std::function<void(int tag, const gateway::HttpExchange& exchange, double seconds)> answered;
        // The requests answered together (in one turn of the event loop) have all been reported:
        // what they brought is to be booked now, before more requests start.
        std::function<void()> settle;
        // Nothing is in flight and nothing more is to start. Called once, from the event loop.
        std::function<void()> drained;
    };

    SubmissionWindow(gateway::HttpSubmitter& http, GatewayPace& pace);
    ~SubmissionWindow();
    SubmissionWindow(const SubmissionWindow&) = delete;
    SubmissionWindow& operator=(const SubmissionWindow&) = delete;

    // Starts taking requests; at most maxInFlight are out at once.
    void run(int maxInFlight, Callbacks callbacks);
    // No new request starts; those in flight are answered (or time out) and reported.
    void stopTaking();
    // Asks for more at once (a request was handed back to be sent again).
    void poke();
    int inFlight() const { return int(m_out.size()); }
    bool running() const { return m_running; }

private:
    void fill();
    void finishIfDrained();
    // The answers reported so far are settled, then the window fills again.
    void settleAndFill();
    // A request's connection is ready: its write waits for the announcement of this turn's ones.
    void gate(int tag, std::function<void(bool)> go);
    void openGates();

    gateway::HttpSubmitter& m_http;
    GatewayPace& m_pace;
    Callbacks m_callbacks;
    int m_max = 1;
    bool m_running = false;
    bool m_taking = false;
    bool m_filling = false;
    bool m_drainPosted = false;
    std::set<quint64> m_out; // the submitter's numbers of the requests in flight
    struct Gated {
        int tag;
        std::function<void(bool)> go;
    };
    std::vector<Gated> m_gated; // ready to be written, to be announced together
    bool m_gatesPosted = false;
    bool m_settlePosted = false;
    QTimer m_paceTimer;
    QObject m_context; // what queued calls and completions are bound to: gone with the window
};

} // namespace smsc::dispatch
