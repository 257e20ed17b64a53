#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

class QUrl;

namespace smsc::gateway {

// An HTTP proxy the gateway's requests go through: CONNECT for an https:// gateway, a request in
// absolute form ("POST http://gw/path HTTP/1.1") for a plain one.
struct ProxyServer {
    QString host;
    quint16 port = 0;
    QByteArray authorization; // the Proxy-Authorization value ("Basic …"), empty without a login
    // What messages name: host and port, never the login.
    QString shown() const;
};

// Which proxy a gateway address goes through: GatewayProxy's for every address when it is set;
// otherwise the usual variables, as curl reads them: https_proxy (or HTTPS_PROXY) for https://,
// http_proxy for http:// (not HTTP_PROXY, which a CGI request can set), and no_proxy (or NO_PROXY)
// for the hosts that go direct. A loopback address never goes through a proxy of the variables.
class ProxyChoice {
public:
    ProxyChoice() = default; // no proxy
    // value: "http://[user[:password]@]host[:port]" (the port 1080 when none, as curl's); a login's
    // characters may be %-encoded. Empty: no proxy. problem: why a value cannot be used (no proxy then).
    static ProxyChoice fromSetting(const QString& value, QString* problem);
    static ProxyChoice fromEnvironment(const QProcessEnvironment& environment, QString* problem);

    std::optional<ProxyServer> forUrl(const QUrl& gateway) const;
    // One line for the log at the start: GatewayProxy's, which every address goes through; empty
    // for the variables' (which depend on the gateway's address) and when no proxy is set.
    QString said() const;
    // One line for the log once the gateway's address is known, for the variables' proxy: the
    // proxy its requests go through, or that they go direct although a variable names one; empty
    // when none is set for it (and for GatewayProxy's, said at the start).
    QString saidFor(const QUrl& gateway) const;

private:
    std::optional<ProxyServer> m_http, m_https;
    QStringList m_direct; // no_proxy's entries
    bool m_fromEnvironment = false;
};

} // namespace smsc::gateway
