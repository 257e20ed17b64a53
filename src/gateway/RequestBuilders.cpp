/*
 * Turns message fields and account data into complete request texts for two gateway dialects, and
 * formats what the log shows of them. The send builders sign the text first and encode it
 * afterwards, so the signature travels form-encoded with the message. For the enterprise dialect
 * the ID pair is split and the password digested on the way. Nothing is sent from here: the
 * functions return their result, and the one side effect is the submission line that a default
 * send request writes when given a log.
 */
#include "gateway/RequestBuilders.h"

#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "gateway/FormCodec.h"

#include <QUrl>

namespace smsc::gateway {

namespace {

// The bracket counts wherever it stands, not just at the end: "见【通知】" passes both dialects
// unsigned. An empty text becomes the signature alone.
QString Sign(const QString& text, const QString& signature, QChar bracket) {
    return text.contains(bracket) ? text : text + signature;
}

} // namespace

// The code page matters for a password beyond ASCII, since its UTF-8 bytes would give another
// digest.
QByteArray PasswordDigest(const QString& password) {
    return Md5HexDigest(ToGbk(password)).toLower().toLatin1();
}

QString SignDefault(const QString& text, const QString& signature) {
    return Sign(text, signature, QChar(0x3011)); // 】
}

QString SignEnterprise(const QString& text, const QString& signature) {
    return Sign(text, signature, QChar(0x3010)); // 【
}

IdAndPort SplitIdAndPort(const QString& pair) {
    // Later semicolons stay in the sub-port: "100;7;8" gives "100" and "7;8". Without a semicolon
    // the whole text is the ID and the sub-port is empty.
    const qsizetype semicolon = pair.indexOf(QLatin1Char(';'));
    if (semicolon < 0)
        return {pair, QString()};
    return {pair.left(semicolon), pair.mid(semicolon + 1)};
}

QByteArray BuildDefaultSendRequest(const QString& url, const QString& userName, const QString& password,
                                   const QString& productId, const QString& mobile, const QString& content,
                                   const QString& signature, LogSink* log, const QDateTime& now) {
    const QString signedText = SignDefault(content, signature);
    QByteArray request = url.toUtf8();
    request += "?username=" + userName.toUtf8();
    request += "&password=" + password.toUtf8();
    request += "&mobile=" + mobile.toUtf8();
    request += "&content=" + FormUrlEncode(signedText.toUtf8());
    request += "&dstime=";
    request += "&productid=" + productId.toUtf8();
    request += "&xh=";
    // The line gets the unsigned content because DefaultSubmissionLine signs it itself. It is
    // written before the request is returned, so it records what is to be submitted, not an
    // answer.
    if (log)
        log->logShownAs(DefaultSubmissionLine(mobile, content, signature, now),
                        DefaultSubmissionLine(mobile, content, signature, now, true));
    return request;
}

QString DefaultSubmissionLine(const QString& mobile, const QString& content, const QString& signature,
                              const QDateTime& now, bool masked) {
    const QString text = SignDefault(content, signature);
    return (masked ? MaskedNumbers(mobile) : mobile) + QLatin1Char('(') + LogTimeStamp(now) +
           QStringLiteral(")提交内容：") + (masked ? MaskedText(text) : text);
}

QByteArray BuildEnterpriseSendRequest(const QString& url, const QString& loginName, const QString& password,
                                      const QString& idAndPort, const QString& mobiles,
                                      const QString& content, const QString& signature) {
    const QString signedText = SignEnterprise(content, signature);
    const IdAndPort ids = SplitIdAndPort(idAndPort);
    QByteArray request = url.toUtf8();
    request += "?enterpriseID=" + ToGbk(ids.enterpriseId);
    request += "&loginName=" + loginName.toUtf8();
    request += "&password=" + PasswordDigest(password);
    request += "&mobiles=" + mobiles.toUtf8();
    request += "&subPort=" + ids.subPort.toUtf8();
    request += "&content=" + FormUrlEncode(signedText.toUtf8());
    return request;
}

QByteArray BuildDefaultInboxRequest(const QString& url, const QString& userName, const QString& password) {
    return url.toUtf8() + "?username=" + userName.toUtf8() + "&password=" + password.toUtf8();
}

QByteArray BuildEnterpriseInboxRequest(const QString& url, const QString& loginName, const QString& password,
                                       const QString& idAndPort) {
    // The sub-port is dropped: the inbox request names the enterprise ID alone.
    const IdAndPort ids = SplitIdAndPort(idAndPort);
    return url.toUtf8() + "?enterpriseID=" + ToGbk(ids.enterpriseId) + "&loginName=" + loginName.toUtf8() +
           "&password=" + PasswordDigest(password);
}

QString AddressForLog(const QString& address) {
    QString text = address.trimmed();
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    return QUrl(text, QUrl::TolerantMode)
        .toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace smsc::gateway
