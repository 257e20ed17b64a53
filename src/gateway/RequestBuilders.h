#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace smsc {
class LogSink;
} // namespace smsc

namespace smsc::gateway {

// The message text with the signature appended unless the text already carries the dialect's
// bracket: "】" for the default gateway, "【" for the enterprise gateway.
QString SignDefault(const QString& text, const QString& signature);
QString SignEnterprise(const QString& text, const QString& signature);

// Enterprise ID and sub-port: the identifier pair split at its first ";".
struct IdAndPort {
    QString enterpriseId;
    QString subPort;
};
IdAndPort SplitIdAndPort(const QString& pair);

// The request texts: endpoint, "?", parameters. Values are written as UTF-8 without escaping,
// the message text form-encoded, the enterprise ID in code page 936 and the enterprise password
// as its lower-case MD5 digest.
//
// With a log, the default send request also writes its submission line there (the single-message
// form); without one it writes nothing (the packed form).
// The enterprise gateway's password: MD5 of its code page 936 bytes, lower-case.
QByteArray PasswordDigest(const QString& password);

QByteArray BuildDefaultSendRequest(const QString& url, const QString& userName, const QString& password,
                                   const QString& productId, const QString& mobile, const QString& content,
                                   const QString& signature, LogSink* log, const QDateTime& now);
QByteArray BuildEnterpriseSendRequest(const QString& url, const QString& loginName, const QString& password,
                                      const QString& idAndPort, const QString& mobiles,
                                      const QString& content, const QString& signature);
// The submission line the single-message form of the default send request writes; masked: with
// the number and the text masked (MaskedNumbers, MaskedText), as a page may show it.
QString DefaultSubmissionLine(const QString& mobile, const QString& content, const QString& signature,
                              const QDateTime& now, bool masked = false);
// A gateway address as the log may show it: no user information, no query, no fragment.
QString AddressForLog(const QString& address);

QByteArray BuildDefaultInboxRequest(const QString& url, const QString& userName, const QString& password);
QByteArray BuildEnterpriseInboxRequest(const QString& url, const QString& loginName, const QString& password,
                                       const QString& idAndPort);

} // namespace smsc::gateway
