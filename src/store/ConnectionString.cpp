#include "store/ConnectionString.h"

#include "core/Error.h"

#include <QRegularExpression>
#include <QVector>

namespace smsc::store {

namespace {

const QString kMask = QStringLiteral("******");

// One key=value attribute of a semicolon-separated string, with where its value stands.
struct Attribute {
    QString key;               // trimmed, as written
    QString value;             // unquoted
    qsizetype valueStart = -1; // -1: a key without "=" and value
    qsizetype valueLength = 0;
};

// Split "k=v;k2={v;2};k3="v;3"" into attributes. Values may be enclosed in {} (ODBC, "}}" for a
// literal brace) or in double or single quotes (ADO, the quote doubled inside).
QVector<Attribute> SplitAttributes(const QString& s) {
    QVector<Attribute> out;
    qsizetype i = 0;
    const qsizetype n = s.size();
    while (i < n) {
        const qsizetype keyStart = i;
        while (i < n && s[i] != QLatin1Char('=') && s[i] != QLatin1Char(';'))
            ++i;
        Attribute a;
        a.key = s.mid(keyStart, i - keyStart).trimmed();
        if (i < n && s[i] == QLatin1Char('=')) {
            ++i;
            while (i < n && s[i] == QLatin1Char(' '))
                ++i;
            a.valueStart = i;
            const QChar open = i < n ? s[i] : QChar();
            const QChar close = open == QLatin1Char('{')    ? QLatin1Char('}')
                                : open == QLatin1Char('"')  ? QLatin1Char('"')
                                : open == QLatin1Char('\'') ? QLatin1Char('\'')
                                                            : QChar();
            if (!close.isNull()) {
                ++i;
                while (i < n) {
                    if (s[i] == close) {
                        if (i + 1 < n && s[i + 1] == close) {
                            a.value += close;
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    a.value += s[i++];
                }
                while (i < n && s[i] != QLatin1Char(';'))
                    ++i;
                a.valueLength = i - a.valueStart;
            } else {
                while (i < n && s[i] != QLatin1Char(';'))
                    ++i;
                a.valueLength = i - a.valueStart;
                a.value = s.mid(a.valueStart, a.valueLength).trimmed();
            }
        }
        if (i < n && s[i] == QLatin1Char(';'))
            ++i;
        if (!a.key.isEmpty())
            out.push_back(a);
    }
    return out;
}

bool HasKey(const QVector<Attribute>& attrs, const char* key) {
    for (const auto& a : attrs)
        if (a.key.compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString ValueOf(const QVector<Attribute>& attrs, const char* key) {
    for (const auto& a : attrs)
        if (a.key.compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
            return a.value;
    return {};
}

// An ODBC attribute value, braced when it holds characters that would end or confuse it.
QString OdbcValue(const QString& v) {
    if (v.contains(QLatin1Char(';')) || v.contains(QLatin1Char('{')) || v.contains(QLatin1Char('}')) ||
        v != v.trimmed()) {
        QString escaped = v;
        escaped.replace(QLatin1String("}"), QLatin1String("}}"));
        return QLatin1Char('{') + escaped + QLatin1Char('}');
    }
    return v;
}

bool IsPostgresUri(const QString& s) {
    return s.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           s.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

// libpq keyword form: "host=… dbname=…", pairs separated by blanks, no semicolons, naming where
// the server or the database is.
bool IsLibpqKeywords(const QString& s) {
    static const QRegularExpression startsWithPair(QStringLiteral("^\\s*\\w+\\s*="));
    static const QRegularExpression namesTarget(QStringLiteral("(^|\\s)(host|hostaddr|dbname|service)\\s*="),
                                                QRegularExpression::CaseInsensitiveOption);
    return !s.contains(QLatin1Char(';')) && startsWithPair.match(s).hasMatch() &&
           namesTarget.match(s).hasMatch();
}

} // namespace

QString AdoToOdbc(const QString& adoString) {
    const auto attrs = SplitAttributes(adoString);
    const QString integrated = ValueOf(attrs, "Integrated Security");
    if (!integrated.isEmpty() && integrated.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0 &&
        integrated.compare(QLatin1String("no"), Qt::CaseInsensitive) != 0) {
        throw Error(
            QStringLiteral("Integrated Security (Windows authentication) is not available on this system; "
                           "give a SQL Server login with User ID and Password instead"));
    }
    QString source = ValueOf(attrs, "Data Source");
    if (source.isEmpty())
        source = ValueOf(attrs, "Server");
    if (source.isEmpty())
        throw Error(QStringLiteral("The connection string names no server (Data Source)"));
    source.remove(QRegularExpression(QStringLiteral("^tcp:"), QRegularExpression::CaseInsensitiveOption));

    QString host = source;
    QString port;
    const qsizetype comma = source.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        host = source.left(comma).trimmed();
        port = source.mid(comma + 1).trimmed();
    }
    if (host == QLatin1String(".") || host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0)
        host = QStringLiteral("127.0.0.1");
    // A named instance is found by FreeTDS itself; a bare host uses the default port.
    if (port.isEmpty() && !host.contains(QLatin1Char('\\')))
        port = QStringLiteral("1433");

    QStringList parts;
    parts << QStringLiteral("Driver=FreeTDS") << QStringLiteral("Server=") + OdbcValue(host);
    if (!port.isEmpty())
        parts << QStringLiteral("Port=") + OdbcValue(port);
    const QString database = ValueOf(attrs, "Initial Catalog");
    if (!database.isEmpty())
        parts << QStringLiteral("Database=") + OdbcValue(database);
    if (HasKey(attrs, "User ID"))
        parts << QStringLiteral("UID=") + OdbcValue(ValueOf(attrs, "User ID"));
    if (HasKey(attrs, "Password"))
        parts << QStringLiteral("PWD=") + OdbcValue(ValueOf(attrs, "Password"));
    parts << QStringLiteral("TDS_Version=7.4") << QStringLiteral("ClientCharset=UTF-8");
    return parts.join(QLatin1Char(';'));
}

ConnectionSpec ParseConnectionString(const QString& connectionString) {
    const QString s = connectionString.trimmed();
    if (s.startsWith(QLatin1String("sqlite:"), Qt::CaseInsensitive)) {
        QString path = s.mid(7);
        if (path.startsWith(QLatin1String("//")))
            path = path.mid(2); // sqlite:///abs/path
        if (path.isEmpty())
            throw Error(QStringLiteral("The SQLite connection string names no file (sqlite:PATH)"));
        return {Backend::Sqlite, path};
    }
    if (!s.contains(QLatin1Char('=')) && (s.endsWith(QLatin1String(".db"), Qt::CaseInsensitive) ||
                                          s.endsWith(QLatin1String(".sqlite"), Qt::CaseInsensitive)))
        return {Backend::Sqlite, s};
    if (IsPostgresUri(s) || IsLibpqKeywords(s))
        return {Backend::Postgres, s};

    const auto attrs = SplitAttributes(s);
    if (HasKey(attrs, "Provider"))
        return {Backend::Odbc, AdoToOdbc(s)};
    if (HasKey(attrs, "Driver") || HasKey(attrs, "DSN"))
        return {Backend::Odbc, s};
    throw Error(
        QStringLiteral("Unrecognised database connection string: expected ODBC (Driver=…;Server=… or DSN=…), "
                       "ADO (Provider=…;Data Source=…), PostgreSQL (postgresql://… or host=… dbname=…) or "
                       "SQLite (sqlite:PATH)"));
}

QString MaskConnectionString(const QString& connectionString) {
    QString s = connectionString;
    const QString trimmed = s.trimmed();
    if (IsPostgresUri(trimmed)) {
        static const QRegularExpression userinfo(
            QStringLiteral("^(\\s*postgres(?:ql)?://[^:@/?#]*:)([^@/?#]*)(@)"),
            QRegularExpression::CaseInsensitiveOption);
        s.replace(userinfo, QStringLiteral("\\1") + kMask + QStringLiteral("\\3"));
        static const QRegularExpression param(QStringLiteral("([?&]password=)[^&#]*"),
                                              QRegularExpression::CaseInsensitiveOption);
        s.replace(param, QStringLiteral("\\1") + kMask);
        return s;
    }
    if (!s.contains(QLatin1Char(';'))) {
        static const QRegularExpression kw(
            QStringLiteral("(^|\\s)(password\\s*=\\s*)('(?:[^'\\\\]|\\\\.)*'\\S*|\\S*)"),
            QRegularExpression::CaseInsensitiveOption);
        if (kw.match(s).hasMatch()) {
            s.replace(kw, QStringLiteral("\\1\\2") + kMask);
            return s;
        }
    }
    const auto attrs = SplitAttributes(s);
    // Replace from the back so earlier positions stay valid.
    for (auto it = attrs.crbegin(); it != attrs.crend(); ++it) {
        if (it->valueStart >= 0 && (it->key.compare(QLatin1String("PWD"), Qt::CaseInsensitive) == 0 ||
                                    it->key.compare(QLatin1String("Password"), Qt::CaseInsensitive) == 0))
            s.replace(it->valueStart, it->valueLength, kMask);
    }
    return s;
}

} // namespace smsc::store
