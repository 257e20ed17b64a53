/*
 * Runs the simulator as a child process and gives tests loopback ports that refuse, stay silent or
 * stall. start() launches the program and reads the port from its output; url(), the admin calls
 * and AddSimAccount() build on that port. The admin calls use HTTP or HTTPS according to the
 * arguments the simulator was started with. ClosedPort(), SilentServer and FullListener share one
 * helper that binds a port, and differ in whether and how they listen on it.
 */
#include "support/SimProcess.h"

#include "store/SqlText.h"
#include "support/TestStore.h"

#include <QJsonDocument>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace smsc::test {

SimProcess::SimProcess(const QStringList& extraArgs) : m_extraArgs(extraArgs) {
    start(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + extraArgs);
}

void SimProcess::kill() {
    m_process.kill();
    m_process.waitForFinished(3000);
}

void SimProcess::restart() {
    kill();
    // The port learnt at the first start takes the place of 0, so addresses handed out earlier,
    // such as those AddSimAccount() stored, still lead to the simulator.
    start(QStringList{QStringLiteral("--port"), QString::number(m_port)} + m_extraArgs);
}

void SimProcess::start(const QStringList& args) {
    m_process.setProgram(QStringLiteral(SMSC_SIM_PATH));
    m_process.setArguments(args);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        throw std::runtime_error("sms-gateway-sim did not start");
    QByteArray line;
    // Waits about 5 seconds at most (50 turns of 100 ms). The output can come in pieces, so bytes
    // are gathered until a line end shows.
    for (int i = 0; i < 50 && !line.contains('\n'); ++i) {
        m_process.waitForReadyRead(100);
        line += m_process.readAllStandardOutput();
    }
    const qsizetype colon = line.lastIndexOf(':');
    m_port = colon < 0 ? 0 : line.mid(colon + 1).trimmed().toInt();
    if (m_port <= 0)
        throw std::runtime_error("sms-gateway-sim printed no port: " + line.toStdString());
}

SimProcess::~SimProcess() {
    m_process.terminate();
    // The simulator has 3 seconds to end by itself before it is killed.
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QString SimProcess::url(const char* path) const {
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(tls() ? QLatin1String("https") : QLatin1String("http"))
        .arg(m_port)
        .arg(QLatin1String(path));
}

bool SimProcess::tls() const {
    return m_extraArgs.contains(QStringLiteral("--tls-cert"));
}

// The test's own calls to the simulator: over TLS without checking its certificate, which is what
// the centre's side is tested for.
namespace {
httplib::Client AdminClient(bool tls, int port) {
    httplib::Client client((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port));
    client.enable_server_certificate_verification(false);
    client.set_read_timeout(5, 0);
    return client;
}
} // namespace

void SimProcess::post(const char* path, const QByteArray& form) {
    httplib::Client client = AdminClient(tls(), m_port);
    auto res = client.Post(path, form.toStdString(), "application/x-www-form-urlencoded");
    if (!res)
        throw std::runtime_error("no answer from the simulator");
    if (res->status != 200)
        throw std::runtime_error("simulator: " + res->body);
}

QByteArray SimProcess::get(const char* path) {
    httplib::Client client = AdminClient(tls(), m_port);
    auto res = client.Get(path);
    // No answer and a status other than 200 both give empty bytes, which requests(),
    // inboxAnswers() and sent() parse to an empty array.
    if (!res || res->status != 200)
        return {};
    return QByteArray::fromStdString(res->body);
}

QJsonArray SimProcess::requests() {
    return QJsonDocument::fromJson(get("/admin/requests")).array();
}

QJsonArray SimProcess::inboxAnswers() {
    return QJsonDocument::fromJson(get("/admin/inbox-answers")).array();
}

QJsonArray SimProcess::sent() {
    return QJsonDocument::fromJson(get("/admin/sent")).array();
}

namespace {

int BoundLoopbackSocket(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, and getsockname below tells which. The caller owns
    // the returned descriptor.
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

// The socket was bound, which finds a free number, but never listened, so a connection to it is
// refused.
int ClosedPort() {
    int port = 0;
    ::close(BoundLoopbackSocket(&port));
    return port;
}

SilentServer::SilentServer() {
    m_fd = BoundLoopbackSocket(&m_port);
    ::listen(m_fd, 16);
}

SilentServer::~SilentServer() {
    ::close(m_fd);
}

FullListener::FullListener() {
    m_fd = BoundLoopbackSocket(&m_port);
    ::listen(m_fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(quint16(m_port));
    // A backlog of 0 queues one connection; the second waits in its handshake, as every one after.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, or the second connect would hold the constructor in a handshake that does
        // not finish. The pause after the loop gives the kernel time to settle both attempts
        // before a test connects.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        m_fillers.push_back(fd);
    }
    ::usleep(50 * 1000);
}

FullListener::~FullListener() {
    for (int fd : m_fillers)
        ::close(fd);
    ::close(m_fd);
}

// The addresses go in as quoted SQL literals and carry the port of this moment.
void AddSimAccount(TestStore& store, const SimProcess& sim) {
    store.exec(
        {QStringLiteral("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                        "CtryCity, userCode) VALUES (120, %1, %2, 'demo', 'demo123', '', '1', '【V】')")
             .arg(store::SqlLiteral(sim.url("/sms/send")), store::SqlLiteral(sim.url("/sms/inbox")))});
}

} // namespace smsc::test
