#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <vector>

namespace smsc::test {

class TestStore;

// sms-gateway-sim started on a free loopback port for the length of a test.
class SimProcess {
public:
    explicit SimProcess(const QStringList& extraArgs = {});
    ~SimProcess();

    int port() const { return m_port; }

    // Killed at once (SIGKILL), as a crash would end it; what it recorded is gone with it.
    void kill();
    // Started again on the same port.
    void restart();
    QString url(const char* path) const;
    // Started with --tls-cert: it answers HTTPS.
    bool tls() const;

    // Admin calls; each raises when the simulator does not answer 200.
    void post(const char* path, const QByteArray& form);
    QJsonArray requests();
    QJsonArray sent();
    // The inbox answers that handed replies out: replies, and finishedMsAgo once written whole.
    QJsonArray inboxAnswers();
    void force(const QByteArray& form) { post("/admin/force", form); }

private:
    QByteArray get(const char* path);
    void start(const QStringList& args);

    QProcess m_process;
    QStringList m_extraArgs;
    int m_port = 0;
};

// The account of the simulator's default dialect (its send and inbox addresses, demo/demo123) as
// the store's one row of cCtrSplr.
void AddSimAccount(TestStore& store, const class SimProcess& sim);

// A loopback port with nothing listening on it.
int ClosedPort();

// A loopback socket that takes connections (the kernel completes them) and never answers.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    int port() const { return m_port; }

    // Killed at once (SIGKILL), as a crash would end it; what it recorded is gone with it.
    void kill();
    // Started again on the same port.
    void restart();

private:
    int m_fd = -1;
    int m_port = 0;
};

// A loopback port whose listener never accepts and whose accept queue is full: a connection to it
// stays in its handshake (the kernel drops the SYN) until the client gives up.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_fillers; // this side's connections that fill the queue
};

} // namespace smsc::test
