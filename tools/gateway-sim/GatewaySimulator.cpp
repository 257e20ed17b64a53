#include "GatewaySimulator.h"

#include "gateway/FormCodec.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace smsc::sim {

namespace {

constexpr int kMaxRecipients = 200;
// Upper bound for the configurable waits: latency, inbox delay, and the ms of a forced reply. It
// limits how long one request can occupy a worker thread through any one of them.
constexpr int kMaxHangMs = 30000;

// An absent parameter gives a null string, for which isEmpty() holds as it does for an empty one,
// so the handlers treat both alike.
QString Param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? QString::fromStdString(req.get_param_value(name)) : QString();
}

// The value's bytes as they arrived after URL decoding. Param would read them as UTF-8 and lose
// GBK bytes that are not valid UTF-8, so enterpriseLogin compares the enterprise id through this.
QByteArray RawParam(const httplib::Request& req, const char* name) {
    const std::string v = req.has_param(name) ? req.get_param_value(name) : std::string();
    return QByteArray(v.data(), qsizetype(v.size()));
}

void Text(httplib::Response& res, const QByteArray& body, const char* type = "text/plain; charset=utf-8") {
    res.set_content(body.toStdString(), type);
}

// Takes an array or an object; a value of any other type comes out as an empty object, because
// toObject() falls back to that.
void Json(httplib::Response& res, const QJsonValue& value) {
    const QJsonDocument doc =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    Text(res, doc.toJson(QJsonDocument::Indented), "application/json");
}

// Empty parts are skipped before trimming: "a,,b" gives two entries, while "a, ,b" gives three,
// the middle one empty, which ValidNumber then rejects by its length.
QStringList Recipients(const QString& list) {
    QStringList numbers;
    for (const QString& n : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        numbers << n.trimmed();
    return numbers;
}

// Eleven digits; numbers beginning with 1000 stand for unreachable ones, so refusals can be shown.
bool ValidNumber(const QString& n) {
    if (n.size() != 11 || n.startsWith(QLatin1String("1000")))
        return false;
    // Compared against '0' to '9' rather than with QChar::isDigit, which also accepts the digits
    // of other scripts.
    for (QChar c : n)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// A signature is a 【name】 somewhere in the text.
bool Signed(const QString& text) {
    const qsizetype open = text.indexOf(QChar(0x3010));
    // The closing bracket must lie beyond open + 1, so at least one character stands between the
    // two. With 【 at 0, a 】 at 1 is skipped because the search starts there and needs a later
    // position; one at 2 counts.
    return open >= 0 && text.indexOf(QChar(0x3011), open + 1) > open + 1;
}

// For text inside a double-quoted XML attribute. A parser turns a literal line break in an
// attribute into a space, so breaks are written as character references. HTML escaping has to run
// first, or it would turn the & of "&#10;" into "&amp;".
QByteArray XmlEscape(const QString& s) {
    return s.toHtmlEscaped()
        .replace(QLatin1String("\n"), QLatin1String("&#10;"))
        .replace(QLatin1String("\r"), QLatin1String("&#13;"))
        .toUtf8();
}

// The SmsId element is left out when no id is given, which serves both for refusals and for the
// forced "noid" reply.
QByteArray EnterpriseReply(int result, const QString& smsId = QString()) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Result>" +
                     QByteArray::number(result) + "</Result>";
    if (!smsId.isEmpty())
        xml += "<SmsId>" + smsId.toUtf8() + "</SmsId>";
    return xml + "</Response>";
}

// Calls visit with each of this process's open file descriptors above the standard three.
template <typename Visit> void ForEachDescriptor(Visit visit) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return;
    // The entries "." and ".." become 0 under atoi and are skipped with the standard three. The
    // directory stream's own descriptor is visited too; both callers pass over it because the
    // socket calls fail on it.
    while (const dirent* entry = ::readdir(fds))
        if (const int fd = std::atoi(entry->d_name); fd > 2)
            visit(fd);
    ::closedir(fds);
}

// Ends this process's connection from the given loopback port at once (both directions): the
// client sees the connection end, without an answer if none was written yet.
void CloseConnectionFrom(int peerPort) {
    ForEachDescriptor([peerPort](int fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // getpeername fails for files and listening sockets, which leaves connected ones. shutdown
        // is used rather than close because the descriptor still belongs to the library's worker
        // thread: closing it here would free its number for reuse while that thread still holds
        // it.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == peerPort)
            ::shutdown(fd, SHUT_RDWR);
    });
}

// Gives this process's socket listening on the loopback port a production server's backlog. The
// library listens with 5, which drops the connections of a client that opens many at once (they
// then wait a second for their SYN to be sent again); listening again only widens the queue.
void WidenBacklog(int port) {
    ForEachDescriptor([port](int fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int listening = 0;
        socklen_t size = sizeof listening;
        // Accepted connections share the listener's local port, so the port alone does not single
        // it out; SO_ACCEPTCONN is set only on a socket that is listening.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            ::listen(fd, 512);
    });
}

// What the handler of a request leaves to do with its connection once it has run.
thread_local QString t_afterwards;
// Has two meanings, by t_afterwards: a wait in milliseconds for "idleclose", and the HTTP status
// to answer with for "front". Both variables are per thread because intercept sets them and the
// wrapper in route reads them on the same worker thread, within one request.
thread_local int t_afterwardsMs = 0;

// Requests begun per client port: an idle close ends a connection only if no request came on it
// after the answer, as a server's idle time-out does. Shared with the threads that close. And the
// client ports whose last request was answered: the kept-alive connections now idle.
struct RequestsByPort {
    std::mutex mutex;
    std::map<int, quint64> begun;
    std::set<int> idle;
};
// Held by shared_ptr so that a detached closing thread, which keeps its own copy, can still use
// the mutex and the map after this global has been destroyed at exit.
const std::shared_ptr<RequestsByPort> g_requestsByPort = std::make_shared<RequestsByPort>();

} // namespace

// An empty certificate path selects plain HTTP. The server is built from m_config, not from the
// moved-from parameter, so m_config has to be declared before m_server in the class: members are
// initialised in declaration order.
GatewaySimulator::GatewaySimulator(SimulatorConfig config)
    : m_config(std::move(config)),
      m_server(m_config.tlsCert.isEmpty()
                   ? std::make_unique<httplib::Server>()
                   : std::make_unique<httplib::SSLServer>(m_config.tlsCert.toLocal8Bit().constData(),
                                                          m_config.tlsKey.toLocal8Bit().constData())) {
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second simulator
    // on a port in use shares it and takes half of the requests.
    m_server->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A kept-alive connection serves many requests, as a production gateway's does (the
    // library's default closes it after 5).
    m_server->set_keep_alive_max_count(1000);
    // As production web servers do on kept-alive connections: without it, an answer's head and
    // body wait between them for the client's delayed acknowledgement.
    m_server->set_tcp_nodelay(true);
    // A kept-alive connection holds its thread for as long as it stays open: enough threads for
    // a client with 64 requests in flight, and the admin requests beside them.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(96); };
    route();
}

GatewaySimulator::~GatewaySimulator() = default;

// Returns the port in use, or -1 with the reason in *error, which is left untouched on success.
// Port 0 lets the system choose, and the return value is then the only way the caller learns the
// port. It has to succeed before serve is called.
int GatewaySimulator::bind(int port, QString* error) {
    // An HTTPS server that could not load its certificate or key is not valid. Asking first gives
    // this cause its own message instead of a misleading socket error.
    if (!m_server->is_valid()) {
        *error = QStringLiteral("the certificate or its key cannot be read: %1, %2")
                     .arg(m_config.tlsCert, m_config.tlsKey);
        return -1;
    }
    const int bound = port == 0 ? m_server->bind_to_any_port("127.0.0.1")
                                : (m_server->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound > 0) {
        // The library already listens by the end of its bind call, so the listening socket exists
        // here, before serve starts to accept.
        WidenBacklog(bound);
        return bound;
    }
    // The library keeps the reason to itself: the same bind once more tells it.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The same option as on the server's socket, so that the probe fails only where the server's
    // own bind would: without it, connections lingering on the port could give a different reason.
    int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    const int why = errno;
    ::close(probe);
    *error = QString::fromLocal8Bit(std::strerror(rc == 0 ? EADDRNOTAVAIL : why));
    return -1;
}

// The message of the first failed state write, or empty. It takes m_mutex, so it must not be
// called from code that already holds it.
QString GatewaySimulator::failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

// Blocks the calling thread until the server is stopped.
void GatewaySimulator::serve() {
    m_server->listen_after_bind();
}

void GatewaySimulator::stop() {
    // Set before the server is stopped: handlers waiting in a forced "hang", an inbox delay or a
    // paced answer poll this flag and end their wait early.
    m_stopping = true;
    m_server->stop();
}

// The counter is padded to ten digits and does not start again with a new day: day part 300102 and
// counter 42 give 3001020000000042. loadState restores the counter, so ids go on rising over a
// restart.
QString GatewaySimulator::nextMessageId() {
    // Digits, as real gateways give them: the day, then a running number.
    return QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd")) +
           QStringLiteral("%1").arg(m_nextId++, 10, 10, QLatin1Char('0'));
}

// Appends one entry to the log that /admin/requests returns. It takes m_mutex itself, so callers
// must have released it. The entry is built before locking to keep the lock short.
void GatewaySimulator::record(const httplib::Request& req, const QString& forced) {
    QJsonObject entry;
    entry[QStringLiteral("time")] = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    entry[QStringLiteral("method")] = QString::fromStdString(req.method);
    entry[QStringLiteral("path")] = QString::fromStdString(req.path);
    entry[QStringLiteral("contentType")] = QString::fromStdString(req.get_header_value("Content-Type"));
    entry[QStringLiteral("accept")] = QString::fromStdString(req.get_header_value("Accept"));
    const QByteArray body(req.body.data(), qsizetype(req.body.size()));
    entry[QStringLiteral("body")] = QString::fromLatin1(body); // byte for byte, one character a byte
    // For a form post the library puts the body's fields into params as well, so this holds them
    // together with those of the URL.
    entry[QStringLiteral("query")] = QString::fromStdString(httplib::detail::params_to_query_str(req.params));
    if (!forced.isEmpty())
        entry[QStringLiteral("forced")] = forced;
    // The client's end of the connection: requests on one connection share it.
    entry[QStringLiteral("peer")] = req.remote_port;
    std::lock_guard lock(m_mutex);
    m_requests.append(entry);
}

// Returns true if the request was refused and res already holds the answer. The limit is a sliding
// window: m_taken keeps the times of the requests admitted within the last second. With a limit of
// 2 and requests at 0.0, 0.4, 0.9 and 1.0 s, the third is refused and the fourth admitted, as the
// first has just left the window. A limit of 0 turns this off.
bool GatewaySimulator::overRate(const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard lock(m_mutex);
        if (m_config.maxPerSecond <= 0)
            return false;
        const auto now = std::chrono::steady_clock::now();
        while (!m_taken.empty() && now - m_taken.front() >= std::chrono::seconds(1))
            m_taken.pop_front();
        // Only admitted requests enter the window, so a client that keeps trying while refused
        // does not prolong its own wait.
        if (int(m_taken.size()) < m_config.maxPerSecond) {
            m_taken.push_back(now);
            return false;
        }
    }
    // Called after the block above has released m_mutex, because record locks it again.
    record(req, QStringLiteral("toofast"));
    const bool enterprise = req.path.rfind("/ent/", 0) == 0;
    // Result code 12 exists only in the enterprise dialect; the other one is refused with 429
    // whatever tooFast says.
    if (enterprise && m_config.tooFast == QLatin1String("code")) {
        Text(res, EnterpriseReply(12));
    } else {
        res.status = 429;
        res.set_header("Retry-After", "1");
        Text(res, "too many requests");
    }
    return true;
}

// The first step of each gateway handler. True means that res is final and the handler must
// return; false means that it should serve the request as usual. A rate refusal comes first, so a
// refused request uses up neither a forced reply nor a step of its "after" count.
bool GatewaySimulator::intercept(const httplib::Request& req, httplib::Response& res) {
    if (overRate(req, res))
        return true;
    int latency = 0;
    Forced forced;
    bool haveForced = false;
    {
        std::lock_guard lock(m_mutex);
        latency = m_latencyMs;
        // Only the head of the queue counts down. With after=2, two requests are served normally
        // and the third takes the forced reply; entries behind it start counting once it is gone.
        if (!m_forced.isEmpty() && m_forced.first().after > 0) {
            --m_forced.first().after;
        } else if (!m_forced.isEmpty()) {
            forced = m_forced.takeFirst();
            haveForced = true;
        }
    }
    // forced.kind is still empty when nothing was taken from the queue, and record then leaves the
    // "forced" field out. Recording before the sleep makes the request visible in the log while
    // its answer is still held back.
    record(req, forced.kind);
    if (latency > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    if (!haveForced)
        return false;

    // The path prefix tells the dialect: rfind with position 0 looks for a match only at the
    // start.
    const bool enterprise = req.path.rfind("/ent/", 0) == 0;
    if (forced.kind == QLatin1String("code")) {
        // Value 3 gives "3," and an id in the plain dialect, or Result 3 and an SmsId in the
        // enterprise one. The id is freshly drawn, but no message is added to the sent list.
        Text(res, enterprise ? EnterpriseReply(forced.value, nextMessageId())
                             : QByteArray::number(forced.value) + "," + nextMessageId().toUtf8());
    } else if (forced.kind == QLatin1String("noid")) {
        // Success in either dialect, 0 in the enterprise one and 1 in the other, but without the
        // id a client would need to refer to the message later.
        Text(res, enterprise ? EnterpriseReply(0) : QByteArray("1"));
    } else if (forced.kind == QLatin1String("status")) {
        // Held back this long first: answers that come in another order than their requests.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(forced.ms, 0, kMaxHangMs)));
        res.status = forced.value > 0 ? forced.value : 500;
        if (!forced.retryAfter.isEmpty())
            res.set_header("Retry-After", forced.retryAfter.toStdString());
        Text(res, "simulated failure");
    } else if (forced.kind == QLatin1String("short")) {
        // Announce 64 bytes, send 10, then drop the connection.
        res.set_content_provider(64, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0)
                sink.write("1,12345678", 10);
            return false;
        });
    } else if (forced.kind == QLatin1String("hang")) {
        // No ms, or one of 0 or less, means the full kMaxHangMs. The wait is cut into 20 ms sleeps
        // so that stop does not have to sit it out.
        const int ms = std::min(forced.ms > 0 ? forced.ms : kMaxHangMs, kMaxHangMs);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Text(res, "too late");
    } else if (forced.kind == QLatin1String("garbage")) {
        Text(res, enterprise ? QByteArray("<Response><Result>0</Result><SmsId>1</Sms")
                             : QByteArray("#$%&garbage"));
    } else if (forced.kind == QLatin1String("redirect")) {
        // Back to the same path, which answers normally once this forced reply is used up.
        res.status = forced.value > 0 ? forced.value : 307;
        res.set_header("Location", req.path);
    } else if (forced.kind == QLatin1String("large")) {
        // "1," and value bytes in all, streamed: an accepting reply with an enormous id.
        const size_t total = size_t(std::max(forced.value, 2));
        res.set_content_provider(total, "text/plain",
                                 [total](size_t offset, size_t, httplib::DataSink& sink) {
                                     static const std::string chunk(64 * 1024, '7');
                                     if (offset == 0)
                                         return sink.write("1,", 2);
                                     return sink.write(chunk.data(), std::min(chunk.size(), total - offset));
                                 });
    } else if (forced.kind == QLatin1String("stream")) {
        // The same without a length: chunked, as an endless answer would come.
        const size_t total = size_t(std::max(forced.value, 2));
        // The running total lives in shared memory because the lambda outlives this handler, and
        // because its captured copies are const.
        auto sent = std::make_shared<size_t>(0);
        res.set_chunked_content_provider("text/plain", [total, sent](size_t, httplib::DataSink& sink) {
            static const std::string chunk(64 * 1024, '7');
            if (*sent == 0) {
                *sent = 2;
                return sink.write("1,", 2);
            }
            // A chunked body has no announced length, so the provider itself must call done() for
            // the library to write the closing chunk.
            if (*sent >= total) {
                sink.done();
                return true;
            }
            const size_t n = std::min(chunk.size(), total - *sent);
            *sent += n;
            return sink.write(chunk.data(), n);
        });
    } else if (forced.kind == QLatin1String("front")) {
        // Served as usual (a message accepted); a front (nginx, a proxy) then answers in its place.
        t_afterwards = forced.kind;
        t_afterwardsMs = forced.value > 0 ? forced.value : 504;
        // Returning false lets the handler go through all its checks and record the message; the
        // wrapper in route replaces the answer afterwards.
        return false;
    } else if (forced.kind == QLatin1String("drop") || forced.kind == QLatin1String("idleclose")) {
        // Served as usual; the connection is ended afterwards (see route).
        t_afterwards = forced.kind;
        t_afterwardsMs = std::clamp(forced.ms, 0, kMaxHangMs);
        return false;
    } else if (forced.kind == QLatin1String("body")) {
        // Built with an explicit size, so a body containing zero bytes goes out whole.
        res.set_content(std::string(forced.body.constData(), size_t(forced.body.size())), "text/plain");
    } else {
        return false;
    }
    return true;
}

// Returns the gateway's result code: 0 if the login holds, 2 for a wrong enterprise id or login
// name, 1 for a wrong password. The id is compared as GBK bytes.
int GatewaySimulator::enterpriseLogin(const httplib::Request& req) const {
    if (RawParam(req, "enterpriseID") != gateway::ToGbk(m_config.enterpriseId) ||
        Param(req, "loginName") != m_config.login)
        return 2;
    // The client must send the MD5 of the GBK password as lower-case hex; the comparison respects
    // case, so an upper-case digest is refused with 1.
    const QString digest = gateway::Md5HexDigest(gateway::ToGbk(m_config.enterprisePassword)).toLower();
    return Param(req, "password") == digest ? 0 : 1;
}

// Draws the id, appends the message and writes the state under one lock, so the sent list stays in
// id order and the write is attempted before the client gets its id. The extra pair holds the
// field that differs by dialect: productid or subPort. The numbers are stored as sent, including
// any that ValidNumber rejects.
QString GatewaySimulator::accept(const QString& dialect, const QStringList& numbers, const QString& content,
                                 const QString& extraKey, const QString& extraValue) {
    std::lock_guard lock(m_mutex);
    const QString id = nextMessageId();
    m_sent.append(QJsonObject{{QStringLiteral("dialect"), dialect},
                              {QStringLiteral("id"), id},
                              {QStringLiteral("mobiles"), QJsonArray::fromStringList(numbers)},
                              {QStringLiteral("content"), content},
                              {extraKey, extraValue}});
    save();
    return id;
}

// The first check that fails decides the code, so the order is part of the behaviour: 201 invalid
// numbers give 10 here, but 7 in enterpriseSend, which checks validity before the count.
void GatewaySimulator::defaultSend(const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res))
        return;
    if (Param(req, "username") != m_config.user || Param(req, "password") != m_config.password)
        return Text(res, "-1");
    const QStringList numbers = Recipients(Param(req, "mobile"));
    if (numbers.size() > kMaxRecipients)
        return Text(res, "10");
    // Refused only if no number is valid: one good number carries the whole list. An empty list is
    // refused here as well, since none_of is true for it.
    if (std::none_of(numbers.begin(), numbers.end(), ValidNumber))
        return Text(res, "6");
    const QString content = Param(req, "content");
    if (content.isEmpty())
        return Text(res, "7");
    if (!Signed(content))
        return Text(res, "8");
    // size() counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two.
    if (content.size() > 500)
        return Text(res, "19");
    if (Param(req, "productid").isEmpty())
        return Text(res, "11");
    const QString id = accept(QStringLiteral("default"), numbers, content, QStringLiteral("productid"),
                              Param(req, "productid"));
    Text(res, "1," + id.toUtf8());
}

void GatewaySimulator::enterpriseSend(const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res))
        return;
    const char* xmlType = "text/xml; charset=utf-8";
    // 0 means a valid login and reads as false, so any other result goes straight back as the
    // reply's code.
    if (const int refused = enterpriseLogin(req))
        return Text(res, EnterpriseReply(refused), xmlType);
    const QStringList numbers = Recipients(Param(req, "mobiles"));
    if (std::none_of(numbers.begin(), numbers.end(), ValidNumber))
        return Text(res, EnterpriseReply(7), xmlType);
    if (numbers.size() > kMaxRecipients)
        return Text(res, EnterpriseReply(8), xmlType);
    const QString content = Param(req, "content");
    if (content.isEmpty())
        return Text(res, EnterpriseReply(6), xmlType);
    if (!Signed(content))
        return Text(res, EnterpriseReply(15), xmlType);
    const QString id = accept(QStringLiteral("enterprise"), numbers, content, QStringLiteral("subPort"),
                              Param(req, "subPort"));
    Text(res, EnterpriseReply(0, id), xmlType);
}

void GatewaySimulator::defaultInbox(const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res))
        return;
    if (Param(req, "username") != m_config.user || Param(req, "password") != m_config.password)
        return Text(res, "-1");
    QVector<Inbound> taken;
    {
        std::lock_guard lock(m_mutex);
        // The swap empties the inbox in one step under the lock, so two polls at once cannot both
        // get a message. The emptied state is saved before the answer is sent: messages are handed
        // out once, even if the client then loses the answer.
        taken.swap(m_defaultInbox);
        save();
    }
    // Answered directly, so the inbox delay and pace do not apply to an empty inbox in this
    // dialect.
    if (taken.isEmpty())
        return Text(res, "-2");
    QStringList records;
    // Fields are joined by [r] and messages by [p], and the whole is then URL-encoded, separators
    // included. A client has to decode first and split afterwards.
    for (const Inbound& m : taken)
        records << QStringList{m.from, m.content, m.port, m.id, m.time}.join(QStringLiteral("[r]"));
    inboxAnswer(res, gateway::FormUrlEncode(records.join(QStringLiteral("[p]")).toUtf8()),
                "text/plain; charset=utf-8", int(taken.size()));
}

// Sends an inbox body after the configured delay and at the configured pace, and notes when its
// last piece was written. Answers that carry replies are listed in m_inboxAnswers as soon as they
// begin; empty ones are sent the same way but not listed.
void GatewaySimulator::inboxAnswer(httplib::Response& res, const QByteArray& body, const char* type,
                                   int replies) {
    // Shared between the list and the provider below, so /admin/reset can clear the list while an
    // answer is still being sent.
    auto answer = std::make_shared<InboxAnswer>();
    answer->replies = replies;
    int delayMs = 0;
    int pace = 0;
    {
        std::lock_guard lock(m_mutex);
        if (replies > 0)
            m_inboxAnswers.push_back(answer);
        delayMs = m_inboxDelayMs;
        pace = m_inboxBytesPerSecond;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    while (!m_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Pieces of at most 8 KiB, each when the pace allows it; the answer is done with its last.
    auto bytes = std::make_shared<std::string>(body.toStdString());
    const auto began = std::chrono::steady_clock::now();
    res.set_content_provider(
        bytes->size(), type,
        [this, bytes, answer, pace, began](size_t offset, size_t, httplib::DataSink& sink) {
            if (pace > 0) {
                // Each piece is due when the bytes before it should have been sent: at 4096 bytes
                // per second, offset 8192 is due after 2 s, and the first piece at once. Reckoning
                // from the start rather than from the last piece keeps small delays from adding
                // up. The product is taken in 64 bits.
                const auto due = began + std::chrono::microseconds(qint64(offset) * 1000000 / pace);
                while (!m_stopping && std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // A body of 20000 bytes goes out as 8192, 8192 and 3616.
            const size_t n = std::min<size_t>(8192, bytes->size() - offset);
            // A failed write ends the answer with finished unset, so /admin/inbox-answers goes on
            // listing it without a finish time.
            if (!sink.write(bytes->data() + offset, n))
                return false;
            if (offset + n == bytes->size()) {
                std::lock_guard lock(m_mutex);
                answer->finished = std::chrono::steady_clock::now();
            }
            return true;
        });
}

void GatewaySimulator::enterpriseInbox(const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res))
        return;
    const char* xmlType = "text/xml; charset=utf-8";
    if (const int refused = enterpriseLogin(req))
        return Text(res, EnterpriseReply(refused), xmlType);
    QVector<Inbound> taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_enterpriseInbox);
        save();
    }
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Result>0</Result><Mo num=\"" +
                     QByteArray::number(taken.size()) + "\">";
    for (const Inbound& m : taken)
        xml += "<Item id=\"" + XmlEscape(m.id) + "\" content=\"" + XmlEscape(m.content) +
               "\" from_mobile=\"" + XmlEscape(m.from) + "\" to_port=\"" + XmlEscape(m.port) +
               "\" rec_time=\"" + XmlEscape(m.time) + "\"/>";
    // Unlike defaultInbox, an empty inbox is a normal answer here, with Result 0 and num="0", and
    // it passes through the same delay and pace.
    inboxAnswer(res, xml + "</Mo></Response>", xmlType, int(taken.size()));
}

// Registers the handlers, once, from the constructor. Gateway paths go through the wrapper built
// by "both", which tracks connections and carries out what intercept left in t_afterwards. Admin
// paths are registered directly, so they are neither logged, rate-limited nor delayed.
void GatewaySimulator::route() {
    auto both = [this](const char* path,
                       void (GatewaySimulator::*handler)(const httplib::Request&, httplib::Response&)) {
        auto call = [this, handler](const httplib::Request& req, httplib::Response& res) {
            // Worker threads serve many requests, so what an earlier one left here must be cleared
            // before the handler runs.
            t_afterwards.clear();
            quint64 begun = 0;
            {
                std::lock_guard lock(g_requestsByPort->mutex);
                // The new count identifies this request on its port. If it is 3 and still 3 when
                // an idle close wakes up, nothing came after it; a 4 means that the connection was
                // used again and stays open. Counts are not reset, so a later connection on the
                // same port also changes them with its first request.
                begun = ++g_requestsByPort->begun[req.remote_port];
                g_requestsByPort->idle.erase(req.remote_port);
            }
            (this->*handler)(req, res);
            if (t_afterwards != QLatin1String("drop")) {
                std::lock_guard lock(g_requestsByPort->mutex);
                g_requestsByPort->idle.insert(req.remote_port);
            }
            if (t_afterwards == QLatin1String("front")) {
                // What the gateway answered is lost behind its front, which says only its status.
                res = httplib::Response();
                res.status = t_afterwardsMs;
                res.set_content(t_afterwardsMs == 504 ? "<html><body>504 Gateway Time-out</body></html>"
                                                      : "<html><body>502 Bad Gateway</body></html>",
                                "text/html");
            } else if (t_afterwards == QLatin1String("drop")) {
                // Taken (an accepted message stays accepted) but never answered.
                CloseConnectionFrom(req.remote_port);
            } else if (t_afterwards == QLatin1String("idleclose")) {
                // Answered; the connection, kept alive, is closed once it has waited ms for the next
                // request. One that arrives as it closes may be taken and never answered.
                const int port = req.remote_port;
                const int ms = t_afterwardsMs;
                // Waits on a thread of its own, since this one must return for the answer to be
                // written. It captures no pointer to the simulator. The lock is held over both the
                // check and the close, so no request can be counted between them.
                std::thread([port, ms, begun, requests = g_requestsByPort] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    std::lock_guard lock(requests->mutex);
                    if (requests->begun[port] == begun)
                        CloseConnectionFrom(port);
                }).detach();
            }
        };
        m_server->Post(path, call);
        m_server->Get(path, call);
    };
    both("/sms/send", &GatewaySimulator::defaultSend);
    both("/sms/inbox", &GatewaySimulator::defaultInbox);
    both("/ent/send", &GatewaySimulator::enterpriseSend);
    both("/ent/inbox", &GatewaySimulator::enterpriseInbox);

    m_server->Post("/admin/inbox", [this](const httplib::Request& req, httplib::Response& res) {
        // The id stays empty here and is filled in for each queued copy below.
        Inbound m{Param(req, "from"), Param(req, "content"), Param(req, "port"), QString(),
                  Param(req, "time")};
        if (m.time.isEmpty())
            m.time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const bool enterprise = Param(req, "dialect") == QLatin1String("enterprise");
        // count=N queues N such messages at once, the N-th with " #N" after its content.
        const int count = std::clamp(req.has_param("count") ? Param(req, "count").toInt() : 1, 1, 1000000);
        // Held for the whole batch, so a poll sees either none or all of it, and the state is
        // written once instead of once per message.
        std::lock_guard lock(m_mutex);
        QVector<Inbound>& inbox = enterprise ? m_enterpriseInbox : m_defaultInbox;
        const QString content = m.content;
        for (int i = 1; i <= count; ++i) {
            m.id = nextMessageId();
            if (count > 1)
                m.content = content + QStringLiteral(" #%1").arg(i);
            inbox.append(m);
        }
        save();
        // The id of the last message queued.
        Json(res, QJsonObject{{QStringLiteral("id"), m.id}});
    });
    // Queues forced replies for intercept. Missing or unreadable numbers become 0, which intercept
    // takes as the default of the kind: 500 for status, 307 for redirect, 504 for front, the
    // longest wait for hang.
    m_server->Post("/admin/force", [this](const httplib::Request& req, httplib::Response& res) {
        Forced f;
        f.kind = Param(req, "kind");
        f.value = Param(req, "value").toInt();
        f.ms = Param(req, "ms").toInt();
        f.body = QByteArray::fromBase64(Param(req, "base64").toLatin1());
        f.after = std::max(0, Param(req, "after").toInt());
        f.retryAfter = Param(req, "retry");
        static const QStringList kinds{
            QStringLiteral("code"),   QStringLiteral("noid"),     QStringLiteral("status"),
            QStringLiteral("short"),  QStringLiteral("hang"),     QStringLiteral("garbage"),
            QStringLiteral("body"),   QStringLiteral("redirect"), QStringLiteral("large"),
            QStringLiteral("stream"), QStringLiteral("drop"),     QStringLiteral("idleclose"),
            QStringLiteral("front")};
        // Checked before anything is queued, so an unknown kind leaves the queue as it was. A new
        // kind needs an entry here and a branch in intercept.
        if (!kinds.contains(f.kind)) {
            res.status = 400;
            return Text(res, "kind must be one of code, noid, status, short, hang, garbage, body, redirect, "
                             "large, stream, drop, idleclose, front");
        }
        const int count = std::max(1, req.has_param("count") ? Param(req, "count").toInt() : 1);
        std::lock_guard lock(m_mutex);
        // Each copy keeps its own "after": count=3 with after=2 forces the 3rd, 6th and 9th
        // request from now.
        for (int i = 0; i < count; ++i)
            m_forced.append(f);
        Text(res, "ok");
    });
    // What a gateway's idle time-out does, on command: every kept-alive connection whose last request
    // was answered is closed now.
    m_server->Post("/admin/close-idle", [](const httplib::Request&, httplib::Response& res) {
        std::set<int> idle;
        {
            std::lock_guard lock(g_requestsByPort->mutex);
            // The set is taken and emptied under the lock, while the slower walk over the
            // descriptors happens outside it, so new requests are not held up.
            idle = std::exchange(g_requestsByPort->idle, {});
        }
        for (int port : idle)
            CloseConnectionFrom(port);
        Text(res, QByteArray::number(qsizetype(idle.size())));
    });
    m_server->Post("/admin/latency", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        // intercept copies the latency as a request begins, so a change does not affect requests
        // already waiting.
        m_latencyMs = std::clamp(Param(req, "ms").toInt(), 0, kMaxHangMs);
        Text(res, "ok");
    });
    // 0 turns off either setting, and a parameter left out counts as 0, so each call sets both. An
    // answer already begun keeps the values it started with.
    m_server->Post("/admin/inbox-pace", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        m_inboxDelayMs = std::clamp(Param(req, "delay_ms").toInt(), 0, kMaxHangMs);
        m_inboxBytesPerSecond = std::max(0, Param(req, "bytes_per_second").toInt());
        Text(res, "ok");
    });
    m_server->Get("/admin/inbox-answers", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        QJsonArray answers;
        for (const auto& a : m_inboxAnswers) {
            QJsonObject o{{QStringLiteral("replies"), a->replies}};
            // finished is empty until the last piece has been written, so a missing finishedMsAgo
            // marks an answer still under way or broken off.
            if (a->finished)
                o.insert(
                    QStringLiteral("finishedMsAgo"),
                    double(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - *a->finished).count()));
            answers.append(o);
        }
        Json(res, answers);
    });
    m_server->Get("/admin/requests", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        Json(res, m_requests);
    });
    m_server->Get("/admin/sent", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        Json(res, m_sent);
    });
    m_server->Post("/admin/rate", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        m_config.maxPerSecond = std::max(0, Param(req, "per_second").toInt());
        // Without "answer" the kind of refusal stays as it was, whereas the limit is set each
        // time, to 0 (off) if per_second is missing.
        if (req.has_param("answer"))
            m_config.tooFast = Param(req, "answer");
        // Requests admitted under the old limit do not count against the new one.
        m_taken.clear();
        Text(res, "ok");
    });
    // Clears the log, the forced replies, the timings and both inboxes. The sent list, the id
    // counter and the rate limit stay, so ids given out after a reset do not repeat earlier ones.
    m_server->Post("/admin/reset", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m_mutex);
        m_requests = QJsonArray();
        m_forced.clear();
        m_latencyMs = 0;
        m_inboxDelayMs = 0;
        m_inboxBytesPerSecond = 0;
        m_inboxAnswers.clear();
        m_defaultInbox.clear();
        m_enterpriseInbox.clear();
        save();
        Text(res, "ok");
    });
}

// Returns an empty string on success, otherwise the reason. A state file that does not exist yet
// means a fresh start. Inbox messages are appended to what is already there, so it is meant to run
// once, before requests are served.
QString GatewaySimulator::loadState() {
    if (m_config.stateFile.isEmpty())
        return {};
    QFile file(m_config.stateFile);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read state file %1: %2")
                .arg(m_config.stateFile, file.errorString());
        QJsonParseError parsed{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
        if (parsed.error != QJsonParseError::NoError || !document.isObject())
            return QStringLiteral("cannot read state file %1: not a state file of this simulator (%2)")
                .arg(m_config.stateFile, parsed.error != QJsonParseError::NoError
                                             ? parsed.errorString()
                                             : QStringLiteral("no JSON object"));
        const QJsonObject state = document.object();
        std::lock_guard lock(m_mutex);
        // A missing counter, or one below 1, starts at 1.
        m_nextId = std::max<qint64>(1, state.value(QStringLiteral("nextId")).toInteger(1));
        m_sent = state.value(QStringLiteral("sent")).toArray();
        auto readInbox = [&](const char* key, QVector<Inbound>& into) {
            for (const QJsonValue& v : state.value(QLatin1String(key)).toArray()) {
                const QJsonObject o = v.toObject();
                into.append({o.value(QStringLiteral("from")).toString(),
                             o.value(QStringLiteral("content")).toString(),
                             o.value(QStringLiteral("port")).toString(),
                             o.value(QStringLiteral("id")).toString(),
                             o.value(QStringLiteral("time")).toString()});
            }
        };
        readInbox("defaultInbox", m_defaultInbox);
        readInbox("enterpriseInbox", m_enterpriseInbox);
    }
    std::lock_guard lock(m_mutex);
    // Writing back at once shows a path that cannot be written at start-up, before any message has
    // been accepted.
    return writeState();
}

// Must be called with m_mutex held, as it reads the saved members and sets m_failure. The first
// failure is final: it is kept for failure(), later calls do nothing, and the server shuts down
// rather than go on with state it cannot keep.
void GatewaySimulator::save() {
    if (m_config.stateFile.isEmpty() || !m_failure.isEmpty())
        return;
    m_failure = writeState();
    if (!m_failure.isEmpty()) {
        std::fprintf(stderr, "sms-gateway-sim: %s\n", m_failure.toLocal8Bit().constData());
        m_stopping = true;
        // Not from this handler's own thread: stop() waits for the handlers to finish.
        std::thread([this] { m_server->stop(); }).detach();
    }
}

QString GatewaySimulator::writeState() {
    // Called with m_mutex held.
    if (m_config.stateFile.isEmpty())
        return {};
    auto inbox = [](const QVector<Inbound>& messages) {
        QJsonArray out;
        for (const Inbound& m : messages)
            out.append(QJsonObject{{QStringLiteral("from"), m.from},
                                   {QStringLiteral("content"), m.content},
                                   {QStringLiteral("port"), m.port},
                                   {QStringLiteral("id"), m.id},
                                   {QStringLiteral("time"), m.time}});
        return out;
    };
    // The keys here and in the inbox objects must match those read in loadState, which takes a
    // missing key as an empty value without reporting it.
    const QJsonObject state{{QStringLiteral("nextId"), m_nextId},
                            {QStringLiteral("sent"), m_sent},
                            {QStringLiteral("defaultInbox"), inbox(m_defaultInbox)},
                            {QStringLiteral("enterpriseInbox"), inbox(m_enterpriseInbox)}};
    QSaveFile file(m_config.stateFile);
    // QSaveFile writes to a temporary file and puts it in place of the old one only on commit, so
    // a failure at any of these three steps leaves the previous state file whole.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(state).toJson()) < 0 || !file.commit())
        return QStringLiteral("cannot write state file %1: %2").arg(m_config.stateFile, file.errorString());
    return {};
}

} // namespace smsc::sim
