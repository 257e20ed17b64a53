/*
 * Reads proxy settings, from one configured value or from environment variables, and decides for a
 * gateway URL whether its requests go through a proxy. Both factories parse each value with
 * ParseProxy and keep one proxy for http and one for https; forUrl then picks by the URL's scheme.
 * Loopback hosts and the no_proxy list count only for a choice read from the environment. A value
 * that cannot be used leaves no proxy and a message in problem, which is not written to otherwise.
 */
#include "gateway/GatewayProxy.h"

#include <QHostAddress>
#include <QUrl>

namespace smsc::gateway {

namespace {

constexpr quint16 kDefaultProxyPort = 1080;

// The proxy a value names, or why it names none, said without its login. The login is what comes
// before the last "@" after the scheme, as curl reads it: a password written without %-encoding
// ("ops:2024/Xq9@proxy:3128", "ops:a?b@proxy") is a password all the same, never a host, a path or
// a query that a message would show.
std::optional<ProxyServer> ParseProxy(const QString& value, QString* problem) {
    QString text = value.trimmed();
    // Without a scheme, "proxy:3128" would be read by QUrl as a scheme "proxy", so http is put in
    // front.
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
    const QString scheme = text.left(schemeEnd);
    QString rest = text.mid(schemeEnd + 3);
    QString user;
    QString password;
    if (const qsizetype at = rest.lastIndexOf(QLatin1Char('@')); at >= 0) {
        const QString login = rest.left(at);
        rest = rest.mid(at + 1);
        // The first colon splits the login, so a password may hold more of them: "ops:a:b" is user
        // "ops", password "a:b". The split comes before the %-decoding, which lets a user name
        // carry a colon as %3A. Without a colon left(-1) gives the whole login as the user.
        const qsizetype colon = login.indexOf(QLatin1Char(':'));
        user = QUrl::fromPercentEncoding(login.left(colon).toUtf8());
        password = colon < 0 ? QString() : QUrl::fromPercentEncoding(login.mid(colon + 1).toUtf8());
    }
    // Parsed only after the login is cut off, so its characters can neither make the URL invalid
    // nor shift where the host begins.
    const QUrl url(scheme + QLatin1String("://") + rest, QUrl::StrictMode);
    // What cannot be read is said without what follows the scheme.
    const QString shown = url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty()
                              ? url.toString()
                              : scheme + QStringLiteral("://…");
    QString why;
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        why = QStringLiteral("不是代理服务器的地址（应为http://主机:端口）");
    else if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
        why = QStringLiteral("只支持HTTP代理（http://主机:端口），不支持%1").arg(url.scheme());
    else if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        why = QStringLiteral("代理服务器的地址不带路径（应为http://主机:端口）");
    if (!why.isEmpty()) {
        *problem = shown + QStringLiteral("：") + why;
        return std::nullopt;
    }
    ProxyServer proxy;
    proxy.host = url.host();
    proxy.port = quint16(url.port(kDefaultProxyPort));
    // A login with an empty user name sends no authorization, even if a password was given.
    if (!user.isEmpty())
        proxy.authorization = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
    return proxy;
}

bool IsLoopback(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// no_proxy's entry: "*" for every host, a name for itself and the names under it (a leading dot
// or "*." changes nothing), an address, or a network ("10.0.0.0/8"); a port after it is ignored.
bool GoesDirect(const QString& host, const QString& entry) {
    QString e = entry.trimmed().toLower();
    if (e == QLatin1String("*"))
        return true;
    // Only the star goes here; the dot it leaves is removed by the next test, so "*.example.com"
    // ends as "example.com".
    if (e.startsWith(QLatin1String("*.")))
        e.remove(0, 1);
    if (e.startsWith(QLatin1Char('.')))
        e.remove(0, 1);
    if (e.startsWith(QLatin1Char('['))) { // [v6] or [v6]:port
        // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 are
        // taken: "::1".
        e = e.mid(1, e.indexOf(QLatin1Char(']')) - 1);
    } else if (e.count(QLatin1Char(':')) == 1) {
        // Exactly one colon means name:port or IPv4:port; an IPv6 address without brackets has
        // more and must stay whole.
        e = e.left(e.indexOf(QLatin1Char(':')));
    }
    if (e.isEmpty())
        return false;
    const QHostAddress address(host);
    if (e.contains(QLatin1Char('/'))) {
        const auto network = QHostAddress::parseSubnet(e);
        return !address.isNull() && network.second >= 0 && address.isInSubnet(network);
    }
    const QString h = host.toLower();
    // Addresses are compared as values, not as text, so different spellings of one IPv6 address
    // match, and the suffix rule for names below does not apply to them.
    if (!address.isNull())
        return address.isEqual(QHostAddress(e));
    // The added dot keeps the match on a label boundary: "example.com" covers "sms.example.com"
    // but not "myexample.com".
    return h == e || h.endsWith(QLatin1Char('.') + e);
}

} // namespace

QString ProxyServer::shown() const {
    // An IPv6 host is bracketed so that its colons stay apart from the port's: "[::1]:3128".
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
           QLatin1Char(':') + QString::number(port);
}

ProxyChoice ProxyChoice::fromSetting(const QString& value, QString* problem) {
    ProxyChoice choice;
    if (value.trimmed().isEmpty())
        return choice;
    QString why;
    choice.m_http = ParseProxy(value, &why);
    // One setting serves both schemes; m_fromEnvironment stays false, which makes forUrl return it
    // without looking at loopback or no_proxy.
    choice.m_https = choice.m_http;
    if (!why.isEmpty())
        *problem = QStringLiteral("GatewayProxy设置的代理服务器%1，不经代理连接短信网关").arg(why);
    return choice;
}

ProxyChoice ProxyChoice::fromEnvironment(const QProcessEnvironment& environment, QString* problem) {
    ProxyChoice choice;
    choice.m_fromEnvironment = true;
    QStringList problems;
    // The first variable that is not blank decides, even when its value cannot be used: the names
    // after it are then not tried, and the reason is added to problems.
    const auto read = [&](std::initializer_list<const char*> names) -> std::optional<ProxyServer> {
        for (const char* name : names) {
            const QString value = environment.value(QLatin1String(name)).trimmed();
            if (value.isEmpty())
                continue;
            QString why;
            std::optional<ProxyServer> proxy = ParseProxy(value, &why);
            if (!why.isEmpty())
                problems << QStringLiteral("环境变量%1的代理服务器%2").arg(QLatin1String(name), why);
            return proxy;
        }
        return std::nullopt;
    };
    choice.m_https = read({"https_proxy", "HTTPS_PROXY"});
    choice.m_http = read({"http_proxy"});
    QString direct = environment.value(QStringLiteral("no_proxy"));
    if (direct.trimmed().isEmpty())
        direct = environment.value(QStringLiteral("NO_PROXY"));
    for (const QString& entry : direct.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!entry.trimmed().isEmpty())
            choice.m_direct << entry.trimmed();
    if (!problems.isEmpty())
        *problem = problems.join(QStringLiteral("；")) + QStringLiteral("，不经它连接短信网关");
    return choice;
}

std::optional<ProxyServer> ProxyChoice::forUrl(const QUrl& gateway) const {
    const bool secure = gateway.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const std::optional<ProxyServer>& proxy = secure ? m_https : m_http;
    // Besides the case of no proxy, this is where a configured proxy leaves: it applies to local
    // gateways too.
    if (!proxy || !m_fromEnvironment)
        return proxy;
    const QString host = gateway.host();
    if (IsLoopback(host))
        return std::nullopt;
    for (const QString& entry : m_direct)
        if (GoesDirect(host, entry))
            return std::nullopt;
    return proxy;
}

QString ProxyChoice::said() const {
    return !m_fromEnvironment && m_http
               ? QStringLiteral("经HTTP代理服务器%1连接短信网关（GatewayProxy）").arg(m_http->shown())
               : QString();
}

QString ProxyChoice::saidFor(const QUrl& gateway) const {
    if (!m_fromEnvironment)
        return {}; // said at the start
    const bool secure = gateway.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const std::optional<ProxyServer>& proxy = secure ? m_https : m_http;
    if (!proxy)
        return {};
    const QString variable = secure ? QStringLiteral("https_proxy") : QStringLiteral("http_proxy");
    // A proxy is set for this scheme at this point, so an empty forUrl can only mean a loopback
    // host or a no_proxy match, which is what the last message says.
    if (forUrl(gateway))
        return QStringLiteral("经HTTP代理服务器%1连接短信网关（环境变量%2）").arg(proxy->shown(), variable);
    return QStringLiteral("短信网关%1不经代理服务器连接：它是本机地址或在no_proxy中（环境变量%2的代理服务器%3不用于它）")
        .arg(gateway.host(), variable, proxy->shown());
}

} // namespace smsc::gateway
