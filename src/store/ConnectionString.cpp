#include "store/ConnectionString.h"

#include "core/Error.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QVector>
#include <algorithm>
#include <libpq-fe.h>
#include <memory>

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

// An ODBC attribute value, braced (with "}" doubled) when it holds a character that the ODBC rules
// reserve, or blanks that a driver could trim.
QString OdbcValue(const QString& v) {
    static const QString special = QStringLiteral(";{}=[]()?*!@,");
    const bool plain = v == v.trimmed() && std::none_of(v.begin(), v.end(), [](QChar c) {
                           return special.contains(c) || c == QLatin1Char('\t');
                       });
    if (plain)
        return v;
    QString escaped = v;
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

QString UriPart(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

bool IsPostgresUri(const QString& s) {
    return s.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           s.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

// A value that must not be shown: where it stands in the string as written, and what it means.
struct Secret {
    qsizetype start = 0;
    qsizetype length = 0;
    QString value;
};

bool IsSecretKey(const QString& key) {
    return key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0 ||
           key.compare(QLatin1String("sslpassword"), Qt::CaseInsensitive) == 0;
}

// One key = value pair of libpq's keyword form.
struct LibpqPair {
    QString key;
    QString value;
    qsizetype valueStart = 0;
    qsizetype valueLength = 0;
};

// Split libpq's keyword form as libpq does: blanks between pairs, blanks allowed around "=", a
// value either in single quotes or up to the next blank, a backslash escaping the next character.
// Strictly, a key without "=" or an unterminated quote fails. Tolerantly (for masking), such a
// word is skipped, and a quoted value runs on to the next blank, so nothing of it is left over.
bool SplitLibpqPairs(const QString& s, bool strict, QVector<LibpqPair>* out) {
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (true) {
        while (i < n && s[i].isSpace())
            ++i;
        if (i >= n)
            return true;
        LibpqPair pair;
        const qsizetype keyStart = i;
        while (i < n && s[i] != QLatin1Char('=') && !s[i].isSpace())
            ++i;
        pair.key = s.mid(keyStart, i - keyStart);
        while (i < n && s[i].isSpace())
            ++i;
        if (i >= n || s[i] != QLatin1Char('=')) {
            if (strict)
                return false;
            continue;
        }
        ++i;
        while (i < n && s[i].isSpace())
            ++i;
        pair.valueStart = i;
        if (i < n && s[i] == QLatin1Char('\'')) {
            ++i;
            bool closed = false;
            while (i < n) {
                if (s[i] == QLatin1Char('\\') && i + 1 < n) {
                    pair.value += s[i + 1];
                    i += 2;
                } else if (s[i] == QLatin1Char('\'')) {
                    ++i;
                    closed = true;
                    break;
                } else {
                    pair.value += s[i++];
                }
            }
            if (strict && !closed)
                return false;
            if (!strict)
                while (i < n && !s[i].isSpace())
                    ++i;
        } else {
            while (i < n && !s[i].isSpace()) {
                if (s[i] == QLatin1Char('\\') && i + 1 < n)
                    ++i;
                pair.value += s[i++];
            }
        }
        pair.valueLength = i - pair.valueStart;
        out->push_back(pair);
    }
}

// libpq keyword form: "host=… dbname=…", naming where the server or the database is, and no key of
// the ODBC or ADO forms. A value may hold ";" ("password='a;b'").
bool IsLibpqKeywords(const QString& s) {
    QVector<LibpqPair> pairs;
    if (!SplitLibpqPairs(s, true, &pairs))
        return false;
    static const QRegularExpression word(QStringLiteral("^\\w+$"));
    bool namesTarget = false;
    for (const LibpqPair& pair : pairs) {
        if (!word.match(pair.key).hasMatch())
            return false;
        for (const char* key : {"driver", "dsn", "provider", "uid", "pwd"})
            if (pair.key.compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
                return false;
        for (const char* key : {"host", "hostaddr", "dbname", "service"})
            namesTarget = namesTarget || pair.key.compare(QLatin1String(key), Qt::CaseInsensitive) == 0;
    }
    return namesTarget;
}

QString PercentDecoded(const QString& text) {
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

// postgresql://user:password@host/db?password=…&sslpassword=…: the password of the user
// information (which ends at the last "@" of the authority, so a raw "@" in the password stays in
// it) and the password parameters.
QVector<Secret> UriSecrets(const QString& s) {
    QVector<Secret> out;
    const qsizetype authority = s.indexOf(QLatin1String("//")) + 2;
    qsizetype authorityEnd = s.size();
    for (QChar end : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = s.indexOf(end, authority);
        if (at >= 0)
            authorityEnd = std::min(authorityEnd, at);
    }
    const qsizetype at = s.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (at >= authority) {
        const qsizetype colon = s.indexOf(QLatin1Char(':'), authority);
        if (colon >= 0 && colon < at)
            out.push_back({colon + 1, at - colon - 1, PercentDecoded(s.mid(colon + 1, at - colon - 1))});
    }
    const qsizetype query = s.indexOf(QLatin1Char('?'), authorityEnd);
    if (query < 0)
        return out;
    qsizetype queryEnd = s.indexOf(QLatin1Char('#'), query);
    if (queryEnd < 0)
        queryEnd = s.size();
    for (qsizetype p = query + 1; p < queryEnd;) {
        qsizetype next = s.indexOf(QLatin1Char('&'), p);
        if (next < 0 || next > queryEnd)
            next = queryEnd;
        const qsizetype eq = s.indexOf(QLatin1Char('='), p);
        if (eq >= 0 && eq < next && IsSecretKey(PercentDecoded(s.mid(p, eq - p))))
            out.push_back({eq + 1, next - eq - 1, PercentDecoded(s.mid(eq + 1, next - eq - 1))});
        p = next + 1;
    }
    return out;
}

// The secrets of a string, in the order they stand. A string that is not plainly one form is read
// as each form would read it, so that no reading leaves a password in the clear.
QVector<Secret> SecretsOf(const QString& s) {
    if (IsPostgresUri(s.trimmed()))
        return UriSecrets(s);
    QVector<Secret> out;
    QVector<LibpqPair> pairs;
    SplitLibpqPairs(s, false, &pairs);
    for (const LibpqPair& pair : pairs)
        if (IsSecretKey(pair.key))
            out.push_back({pair.valueStart, pair.valueLength, pair.value});
    for (const Attribute& a : SplitAttributes(s)) {
        if (a.valueStart >= 0 && (a.key.compare(QLatin1String("PWD"), Qt::CaseInsensitive) == 0 ||
                                  a.key.compare(QLatin1String("Password"), Qt::CaseInsensitive) == 0))
            out.push_back({a.valueStart, a.valueLength, a.value});
    }
    std::sort(out.begin(), out.end(), [](const Secret& a, const Secret& b) { return a.start < b.start; });
    return out;
}

// FreeTDS without a protocol version probes for one, and while it probes a server that accepts
// and never answers holds the caller for minutes, past any login time-out. A DSN-less FreeTDS
// string without TDS_Version gets the one the ADO mapping uses; a DSN or a freetds.conf server
// section keeps what its configuration says.
QString WithProtocolVersion(const QString& s, const QVector<Attribute>& attrs) {
    const QString driver = ValueOf(attrs, "Driver");
    const bool freeTds = driver.contains(QLatin1String("freetds"), Qt::CaseInsensitive) ||
                         driver.contains(QLatin1String("tdsodbc"), Qt::CaseInsensitive);
    if (!freeTds || HasKey(attrs, "TDS_Version") || HasKey(attrs, "DSN") || HasKey(attrs, "Servername"))
        return s;
    return s + (s.endsWith(QLatin1Char(';')) ? QString() : QStringLiteral(";")) +
           QStringLiteral("TDS_Version=7.4");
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
        return {Backend::Odbc, WithProtocolVersion(s, attrs)};
    throw Error(
        QStringLiteral("Unrecognised database connection string: expected ODBC (Driver=…;Server=… or DSN=…), "
                       "ADO (Provider=…;Data Source=…), PostgreSQL (postgresql://… or host=… dbname=…) or "
                       "SQLite (sqlite:PATH)"));
}

namespace {

QString MaskOnce(const QString& connectionString) {
    QString s = connectionString;
    // Overlapping readings are masked as one stretch.
    QVector<Secret> stretches;
    for (const Secret& secret : SecretsOf(s)) {
        if (!stretches.isEmpty() && secret.start < stretches.last().start + stretches.last().length) {
            Secret& last = stretches.last();
            last.length = std::max(last.start + last.length, secret.start + secret.length) - last.start;
        } else {
            stretches.push_back(secret);
        }
    }
    // Replace from the back so earlier positions stay valid.
    for (auto it = stretches.crbegin(); it != stretches.crend(); ++it)
        s.replace(it->start, it->length, kMask);
    return s;
}

} // namespace

QString MaskConnectionString(const QString& connectionString) {
    // In a string that mixes the forms, a masked stretch can change how the rest reads (a quote
    // in it no longer opens a value, say): masking goes on until nothing more is found, for at most
    // as many passes as the string is long.
    QString s = MaskOnce(connectionString);
    for (qsizetype pass = 0; pass <= connectionString.size(); ++pass) {
        const QString again = MaskOnce(s);
        if (again == s)
            break;
        s = again;
    }
    return s;
}

QString MaskSecretsIn(const QString& text, const QString& connectionString) {
    QString out = text;
    for (const Secret& secret : SecretsOf(connectionString)) {
        for (const QString& form : {connectionString.mid(secret.start, secret.length), secret.value})
            if (!form.trimmed().isEmpty())
                out.replace(form, kMask);
    }
    return out;
}

} // namespace smsc::store

namespace smsc::store {

QString MissingStoreFile(const QString& connectionString) {
    ConnectionSpec spec;
    try {
        spec = ParseConnectionString(connectionString);
    } catch (const std::exception&) {
        return {};
    }
    if (spec.backend != Backend::Sqlite || QFileInfo(spec.target).isFile())
        return {};
    return QStringLiteral("SQLite数据库文件%1不存在或无法访问").arg(spec.target);
}

QString StoreIdentity(const QString& connectionString) {
    const ConnectionSpec spec = ParseConnectionString(connectionString);
    switch (spec.backend) {
    case Backend::Sqlite: {
        const QFileInfo file(spec.target);
        const QString real = file.canonicalFilePath();
        return QStringLiteral("sqlite:") + (real.isEmpty() ? file.absoluteFilePath() : real);
    }
    case Backend::Postgres: {
        // libpq reads both of its forms; what it leaves out is what it would use by default.
        QString host, port, dbname, user, options;
        std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> parsed(
            PQconninfoParse(spec.target.toUtf8().constData(), nullptr), PQconninfoFree);
        for (PQconninfoOption* o = parsed.get(); o && o->keyword; ++o) {
            const QByteArray key(o->keyword);
            const QString value = QString::fromUtf8(o->val ? o->val : "");
            if (key == "host" || (key == "hostaddr" && host.isEmpty()))
                host = value;
            else if (key == "port")
                port = value;
            else if (key == "dbname")
                dbname = value;
            else if (key == "user")
                user = value;
            else if (key == "options")
                options = value; // a search_path there chooses the tables
        }
        return QStringLiteral("postgresql:%1:%2/%3 %4")
            .arg(host.isEmpty() ? QStringLiteral("localhost") : host.toLower(),
                 port.isEmpty() ? QStringLiteral("5432") : port, dbname.isEmpty() ? user : dbname, options);
    }
    case Backend::Odbc: {
        const auto attrs = SplitAttributes(spec.target);
        QStringList parts;
        for (const char* key : {"DSN", "Server", "Address", "Port", "Database"})
            parts << ValueOf(attrs, key).trimmed().toLower();
        return QStringLiteral("odbc:") + parts.join(QLatin1Char('|'));
    }
    }
    return {};
}

ConnectionFields FieldsOf(const QString& connectionString) {
    const ConnectionSpec spec = ParseConnectionString(connectionString);
    ConnectionFields f;
    f.backend = spec.backend;
    switch (spec.backend) {
    case Backend::Sqlite:
        f.server = spec.target;
        break;
    case Backend::Postgres: {
        std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> parsed(
            PQconninfoParse(spec.target.toUtf8().constData(), nullptr), PQconninfoFree);
        for (PQconninfoOption* o = parsed.get(); o && o->keyword; ++o) {
            const QByteArray key(o->keyword);
            const QString value = QString::fromUtf8(o->val ? o->val : "");
            if (key == "host" || (key == "hostaddr" && f.server.isEmpty()))
                f.server = value;
            else if (key == "port")
                f.port = value.toInt();
            else if (key == "dbname")
                f.database = value;
            else if (key == "user")
                f.user = value;
            else if (key == "password")
                f.password = value;
        }
        break;
    }
    case Backend::Odbc: {
        const auto attrs = SplitAttributes(spec.target);
        f.server = ValueOf(attrs, "Server");
        if (f.server.isEmpty())
            f.server = ValueOf(attrs, "Address");
        f.port = ValueOf(attrs, "Port").toInt();
        f.database = ValueOf(attrs, "Database");
        f.user = ValueOf(attrs, "UID");
        f.password = ValueOf(attrs, "PWD");
        break;
    }
    }
    return f;
}

QString OdbcConnectionString(const QString& server, int port, const QString& database, const QString& user,
                             const QString& password) {
    QString s = QStringLiteral("Driver=FreeTDS;Server=") + OdbcValue(server) + QStringLiteral(";Port=") +
                QString::number(port);
    if (!database.isEmpty())
        s += QStringLiteral(";Database=") + OdbcValue(database);
    s += QStringLiteral(";UID=") + OdbcValue(user) + QStringLiteral(";PWD=") + OdbcValue(password) +
         QLatin1Char(';');
    return s;
}

QString PostgresConnectionString(const QString& host, int port, const QString& database, const QString& user,
                                 const QString& password) {
    QString s = QStringLiteral("postgresql://") + UriPart(user);
    if (!password.isEmpty())
        s += QLatin1Char(':') + UriPart(password);
    s += QLatin1Char('@') + UriPart(host) + QLatin1Char(':') + QString::number(port);
    if (!database.isEmpty())
        s += QLatin1Char('/') + UriPart(database);
    return s;
}

} // namespace smsc::store
