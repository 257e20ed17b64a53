#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTcpServer>
#include <QThread>
#include <memory>
#include <vector>

namespace smsc::test {

// A small HTTP proxy on 127.0.0.1, served by the test's own event loop: CONNECT tunnels, and
// requests in absolute form passed on in origin form over a connection of their own to the
// address they name. It writes down what it was asked, and can want a login or refuse.
class TestProxy : public QObject {
public:
    TestProxy();
    ~TestProxy() override;
    quint16 port() const { return m_server.serverPort(); }
    QString url() const;

    // Every request's line as it came ("CONNECT 127.0.0.1:8443", "POST http://…/sms/send"), and the
    // Proxy-Authorization each carried ("" when none).
    QStringList asked;
    QList<QByteArray> logins;
    // Wants this Proxy-Authorization value ("Basic …"), answering 407 otherwise; empty: none.
    QByteArray wantedLogin;
    // Answers every request with this status instead of passing it on (0: passes them on).
    int refuseWith = 0;
    // Passes each request on and, once the gateway's answer begins, drops it and answers this
    // status instead, as a front whose own time-out ran out (0: passes the answers back).
    int answerAfterPassing = 0;

private:
    struct Client;
    void take();
    void read(Client& client);
    void drop(Client& client);

    QTcpServer m_server;
    std::vector<std::unique_ptr<Client>> m_clients;
};

// A TestProxy on a thread of its own, for a test that waits without running its event loop (a
// centre in a process of its own, killed and started again).
class TestProxyThread {
public:
    TestProxyThread();
    ~TestProxyThread();
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // The requests it was asked so far.
    qsizetype askedCount();

private:
    QThread m_thread;
    QObject* m_there = nullptr; // lives on m_thread
    std::unique_ptr<TestProxy> m_proxy;
    quint16 m_port = 0;
};

} // namespace smsc::test
