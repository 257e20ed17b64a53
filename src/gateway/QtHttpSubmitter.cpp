#include "gateway/QtHttpSubmitter.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace smsc::gateway {

namespace {

// The body of a finished reply when it is usable: status 200 or 206 and every byte announced.
QByteArray UsableBody(QNetworkReply& reply) {
    if (reply.error() != QNetworkReply::NoError)
        return {};
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 && status != 206)
        return {};
    QByteArray body = reply.readAll();
    const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
    // A compressed body is announced in its compressed length; Qt checks that one itself.
    if (announced.isValid() && !reply.hasRawHeader("Content-Encoding") &&
        body.size() != announced.toLongLong())
        return {};
    return body;
}

// One hop of a submission: its exchange, and where a redirection points (invalid: none).
struct Hop {
    HttpExchange exchange;
    QUrl redirectTo;
    int status = 0;
};

Hop Transfer(const QUrl& url, const QByteArray& form, const QtHttpSubmitter::Timeouts& timeouts, int waitMs) {
    Hop hop;
    HttpExchange& result = hop.exchange;
    QNetworkAccessManager client;
    QNetworkRequest httpRequest(url);
    httpRequest.setRawHeader("Accept", "text/html, */*");
    // Redirections are followed by Exchange, one finished hop after the other: Qt's own following
    // has been seen to send a redirected POST twice.
    httpRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    httpRequest.setTransferTimeout(timeouts.receiveMs);

    QNetworkReply* reply = nullptr;
    if (form.isEmpty()) {
        reply = client.get(httpRequest);
    } else {
        httpRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = client.post(httpRequest, form);
    }

    QEventLoop wait;
    QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    QTimer waitLimit;
    waitLimit.setSingleShot(true);
    QObject::connect(&waitLimit, &QTimer::timeout, &wait, &QEventLoop::quit);
    bool sent = false;
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [&sent] { sent = true; });
    // The client thread stops reading off the network once this much waits unread, so an
    // endless answer never gets further than this into memory before it is cut off below.
    reply->setReadBufferSize(QtHttpSubmitter::kMaxReplyBytes + 1);
    bool tooLong = false;
    const auto cutOffBeyond = [&tooLong, reply](qint64 bytes) {
        if (bytes > QtHttpSubmitter::kMaxReplyBytes) {
            tooLong = true;
            reply->abort();
        }
    };
    // An answer's status line arrived: the gateway is there, whatever the answer turns out to be.
    // An announced length past the limit ends it before its body is read.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&result, reply, cutOffBeyond] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            result.answered = true;
        cutOffBeyond(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    // Progress is reported a few times a second only; what waits unread is seen at every arrival.
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [cutOffBeyond, reply] { cutOffBeyond(reply->bytesAvailable()); });
    QTimer connectLimit;
    connectLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, reply, [&sent, reply] {
        if (!sent)
            reply->abort(); // no connection, or the request could not be sent in time
    });

    if (!reply->isFinished()) {
        waitLimit.start(std::max(waitMs, 0));
        connectLimit.start(timeouts.connectMs);
        wait.exec();
    }
    if (reply->isFinished() && !tooLong) {
        hop.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
        if (reply->error() == QNetworkReply::NoError && hop.status >= 300 && hop.status < 400 &&
            target.isValid())
            hop.redirectTo = url.resolved(target.toUrl());
        else
            result.body = UsableBody(*reply);
    } else {
        reply->abort(); // abandoned: nothing of it reaches any submission
    }
    delete reply;
    return hop;
}

} // namespace

HttpExchange QtHttpSubmitter::Exchange(const QByteArray& request) {
    HttpExchange result;
    try {
        const qsizetype question = request.indexOf('?');
        QByteArray address = question < 0 ? request : request.left(question);
        QByteArray form = question < 0 ? QByteArray() : request.mid(question + 1);
        if (!address.contains("://"))
            address.prepend("http://");
        QUrl url(QString::fromUtf8(address), QUrl::TolerantMode);
        if (!url.isValid())
            return result;

        QElapsedTimer started;
        started.start();
        for (int hops = 0;; ++hops) {
            Hop hop = Transfer(url, form, m_timeouts, m_timeouts.waitMs - int(started.elapsed()));
            result.answered = result.answered || hop.exchange.answered;
            if (!hop.redirectTo.isValid()) {
                result.body = hop.exchange.body;
                return result;
            }
            // Never from a secure address to a plain one, and not for ever.
            const bool lessSafe =
                url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                hop.redirectTo.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
            if (lessSafe || hops >= kMaxRedirects || started.elapsed() >= m_timeouts.waitMs)
                return result;
            // As browsers do: 303, and 301 or 302 after a POST, go on as a GET; 307 and 308 keep the
            // method and the form.
            if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && !form.isEmpty()))
                form.clear();
            url = hop.redirectTo;
        }
    } catch (...) {
        result.body.clear();
    }
    return result;
}

} // namespace smsc::gateway
