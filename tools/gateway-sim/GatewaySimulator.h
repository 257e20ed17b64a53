#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace smsc::sim {

struct SimulatorConfig {
    QString stateFile;
    QString user = QStringLiteral("demo");
    QString password = QStringLiteral("demo123");
    QString enterpriseId = QStringLiteral("10001");
    QString login = QStringLiteral("admin");
    QString enterprisePassword = QStringLiteral("ent123");
    // Gateway requests taken in any second; beyond it the answer is "too fast" (0: no limit).
    int maxPerSecond = 0;
    // How "too fast" is said: "code" (the enterprise dialect's 12; the default dialect has none,
    // so it gets a 429), "429" (HTTP 429 with Retry-After: 1, either dialect).
    QString tooFast = QStringLiteral("code");
    // PEM files of the certificate (with its chain) and its key: HTTPS instead of HTTP.
    QString tlsCert;
    QString tlsKey;
};

// The gateway: checks what it receives, answers with the codes of both dialects, hands out queued
// inbound messages, and lets an admin shape its next replies.
class GatewaySimulator {
public:
    explicit GatewaySimulator(SimulatorConfig config);
    ~GatewaySimulator();

    // Reads the state file when there is one, and writes it back at once, so that a file that
    // cannot be read or written is known before anything is served. Empty, or why not.
    QString loadState();
    // Listen on 127.0.0.1 (never sharing a port with another process); 0 picks a free port.
    // Returns the port, or -1 with the reason in error.
    int bind(int port, QString* error);
    void serve();
    void stop();
    // Why serving ended early: the state file could not be written. Empty otherwise.
    QString failure() const;

private:
    struct Inbound {
        QString from, content, port, id, time;
    };
    struct Forced {
        QString kind;
        int value = 0;
        int ms = 0;
        QByteArray body;
        int after = 0; // gateway requests answered normally before this one applies
        QString retryAfter; // status: the Retry-After header it carries (none when empty)
    };

    void route();
    // True when the request is beyond the rate limit; it is then answered "too fast".
    bool overRate(const httplib::Request& req, httplib::Response& res);
    // Applies latency and a forced reply; true when the forced reply answered the request.
    bool intercept(const httplib::Request& req, httplib::Response& res);
    // forced: the kind of forced reply the request gets, if any.
    void record(const httplib::Request& req, const QString& forced);

    void defaultSend(const httplib::Request& req, httplib::Response& res);
    void defaultInbox(const httplib::Request& req, httplib::Response& res);
    // Answers an inbox request with the replies taken from the queue: after the inbox delay, at
    // the inbox's pace, and listed in m_inboxAnswers once its last byte was written.
    void inboxAnswer(httplib::Response& res, const QByteArray& body, const char* type, int replies);
    void enterpriseSend(const httplib::Request& req, httplib::Response& res);
    void enterpriseInbox(const httplib::Request& req, httplib::Response& res);

    // 0 when the enterprise ID, login name and password digest match, else the refusal code.
    int enterpriseLogin(const httplib::Request& req) const;
    // Record an accepted message; its id.
    QString accept(const QString& dialect, const QStringList& numbers, const QString& content,
                   const QString& extraKey, const QString& extraValue);
    QString nextMessageId();
    // Writes the state file; on failure records it and stops serving. Called with m_mutex held.
    void save();
    QString writeState();

    SimulatorConfig m_config;
    std::unique_ptr<httplib::Server> m_server;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex; // guards everything below
    QString m_failure;
    qint64 m_nextId = 1;
    int m_latencyMs = 0;
    int m_inboxDelayMs = 0;        // before an inbox answer begins
    int m_inboxBytesPerSecond = 0; // how fast its body goes (0: at once)
    // Inbox answers that handed replies out: how many, and when their last byte was written
    // (unset while it is under way or when the client went before it).
    struct InboxAnswer {
        int replies = 0;
        std::optional<std::chrono::steady_clock::time_point> finished;
    };
    std::vector<std::shared_ptr<InboxAnswer>> m_inboxAnswers;
    std::deque<std::chrono::steady_clock::time_point> m_taken; // gateway requests of the last second
    QVector<Forced> m_forced;
    QVector<Inbound> m_defaultInbox;
    QVector<Inbound> m_enterpriseInbox;
    QJsonArray m_requests;
    QJsonArray m_sent;
};

} // namespace smsc::sim
