// The words for what keeps a request from the gateway at the TLS handshake or at the proxy.
#include "gateway/GatewayFailureTexts.h"

#include <algorithm>

namespace smsc::gateway {

QString TlsFailureText(const QList<QSslError>& errors, const QString& qtReason) {
    const auto has = [&errors](std::initializer_list<QSslError::SslError> kinds) {
        return std::any_of(errors.cbegin(), errors.cend(), [&kinds](const QSslError& e) {
            return std::find(kinds.begin(), kinds.end(), e.error()) != kinds.end();
        });
    };
    QString cause;
    if (has({QSslError::CertificateExpired, QSslError::CertificateNotYetValid}))
        cause = QStringLiteral("网关的证书已过期或尚未生效（请网关更换证书，并检查本机时间）");
    else if (has({QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToGetIssuerCertificate,
                  QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain,
                  QSslError::UnableToVerifyFirstCertificate, QSslError::CertificateUntrusted,
                  QSslError::InvalidCaCertificate, QSslError::CertificateRejected}))
        cause = QStringLiteral(
            "网关的证书不受信任（签发它的CA不在信任列表中：私有CA请在设置GatewayCaFile中指定其证书文件）");
    else if (has({QSslError::HostNameMismatch}))
        cause = QStringLiteral("网关的证书不是为该地址签发的（证书上的名称与短信网关地址的主机名不符）");
    else if (errors.isEmpty())
        cause = QStringLiteral("与网关的TLS握手被拒绝（双方没有共同支持的协议版本或加密方式？）");
    else
        cause = QStringLiteral("网关的证书未通过验证");
    return cause + QStringLiteral("：") + qtReason;
}

QString ProxyRefusalText(const ProxyServer& proxy, int status, const QByteArray& reason) {
    // The proxy's own words, a line of them at most.
    const QString answer =
        QString::number(status) + QLatin1Char(' ') + QString::fromLatin1(reason.left(120)).simplified();
    // 407, or 401 as some proxies (tinyproxy) answer a wrong login.
    if (status == 407 || status == 401)
        return QStringLiteral("代理服务器%1要求登录（%2）：请在GatewayProxy中写明用户名和密码"
                              "（http://用户名:密码@主机:端口），或检查它们")
            .arg(proxy.shown(), answer);
    return QStringLiteral("代理服务器%1没有连到网关，它回答：%2").arg(proxy.shown(), answer);
}

} // namespace smsc::gateway
