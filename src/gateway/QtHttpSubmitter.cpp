/*
 * Turns request text into Transfers, owns them by id until they end or are abandoned, and decides
 * when finished ones may be deleted. Start stores a Transfer whose completion callback moves it to
 * m_spent before the caller's done runs. m_completing counts the callbacks on the stack, so that
 * transfers and sockets are kept while their own handlers may still be running.
 */
#include "gateway/QtHttpSubmitter.h"

#include "gateway/HttpTransfer.h"

#include <QFile>
#include <QSslConfiguration>
#include <QTcpSocket>

namespace smsc::gateway {

QtHttpSubmitter::QtHttpSubmitter() : QtHttpSubmitter(Timeouts{}) {}
QtHttpSubmitter::QtHttpSubmitter(Timeouts timeouts)
    : m_timeouts(timeouts), m_kept([this](std::unique_ptr<QTcpSocket> socket) { dispose(std::move(socket)); }) {}
QtHttpSubmitter::~QtHttpSubmitter() {
    // With the depth at 0, a socket handed to dispose from here on dies at once instead of joining
    // m_doomed.
    m_completing = 0;
    m_transfers.clear();
    m_spent.clear();
    m_doomed.clear();
}

QString QtHttpSubmitter::setCaFile(const QString& path) {
    // Cleared first, so each failure below leaves the list empty (Qt's default CAs) rather than
    // holding the previous file's certificates.
    m_trusted.clear();
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取GatewayCaFile设置的CA证书文件%1：%2，只信任系统的CA")
            .arg(path, file.errorString());
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        return QStringLiteral("GatewayCaFile设置的文件%1中没有PEM格式的证书，只信任系统的CA").arg(path);
    m_trusted = QSslConfiguration::systemCaCertificates() + certificates;
    return {};
}

void QtHttpSubmitter::dispose(std::unique_ptr<QTcpSocket> socket) {
    if (m_completing > 0)
        m_doomed.push_back(std::move(socket));
}

int QtHttpSubmitter::idleCloseMs(const QString& origin) const {
    return m_kept.idleCloseMs(origin);
}

std::unique_ptr<QtHttpSubmitter::Transfer> QtHttpSubmitter::makeTransfer(const QByteArray& request,
                                                                         qint64 maxReplyBytes,
                                                                         ExchangeDone done, BodySink sink,
                                                                         BeforeWrite beforeWrite) {
    // Only the first '?' splits: "host/send?a=1?b" gives the address "host/send" and the form
    // "a=1?b". A "://" inside the form does not count as a scheme below.
    const qsizetype question = request.indexOf('?');
    QByteArray address = question < 0 ? request : request.left(question);
    QByteArray form = question < 0 ? QByteArray() : request.mid(question + 1);
    if (!address.contains("://"))
        address.prepend("http://");
    QUrl url(QString::fromUtf8(address), QUrl::TolerantMode);
    auto transfer = std::make_unique<Transfer>(*this, url, std::move(form), maxReplyBytes, std::move(done),
                                               std::move(sink), std::move(beforeWrite));
    // Start stores the transfer only after this returns, so neither path may call done from here:
    // the callback would not find its id.
    if (!IsHttpAddress(url))
        transfer->fail(QStringLiteral("not an http or https address"));
    else
        transfer->begin();
    return transfer;
}

quint64 QtHttpSubmitter::Start(const QByteArray& request, qint64 maxReplyBytes, ExchangeDone done,
                               BeforeWrite beforeWrite, BodySink sink) {
    const quint64 id = ++m_lastId;
    m_transfers[id] = makeTransfer(
        request, maxReplyBytes,
        [this, id, done = std::move(done)](const HttpExchange& e) {
            // Moved, not deleted, since this callback is called by the transfer itself. It leaves
            // the map before done runs, so Abandon of this id from within done erases nothing.
            auto it = m_transfers.find(id);
            if (it != m_transfers.end()) {
                if (m_completing == 0) { // their handlers all returned long ago
                    m_spent.clear();
                    m_doomed.clear();
                }
                m_spent.push_back(std::move(it->second));
                m_transfers.erase(it);
            }
            // If another transfer completes while done runs, it finds a depth of 1 and skips the
            // clearing above.
            struct Completing {
                int& depth;
                explicit Completing(int& d) : depth(++d) {}
                ~Completing() { --depth; }
            } completing(m_completing);
            if (done)
                done(e);
        },
        std::move(sink), std::move(beforeWrite));
    return id;
}

void QtHttpSubmitter::Abandon(quint64 id) {
    // Gone at once, with its socket and whatever it had queued for itself: never from inside one of
    // its own handlers, so nothing of it runs again, not even after this submitter is gone.
    m_transfers.erase(id);
}

void QtHttpSubmitter::setWaitMs(int ms) {
    // Transfer::left reads this value live, so a change also affects submissions under way.
    m_timeouts.waitMs = std::max(1, ms);
    m_timeouts.receiveMs = m_timeouts.waitMs; // a slow gateway may stay silent for the whole wait
}

void QtHttpSubmitter::dropIdle(int idleMs) {
    m_kept.drop(idleMs);
}

} // namespace smsc::gateway
