#include "store/PostgresConnection.h"

#include "core/Error.h"
#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/SqlDialect.h"

#include <QSysInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

namespace smsc::store {

namespace {

// Type OIDs of pg_type that read as numbers.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701;

QString Trimmed(const char* text) {
    return QString::fromUtf8(text).trimmed();
}

QVariant Value(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column))
        return {};
    const char* text = PQgetvalue(result, row, column);
    switch (PQftype(result, column)) {
    case kInt2:
    case kInt4:
    case kInt8:
        return QVariant(QByteArray(text).toLongLong());
    case kFloat4:
    case kFloat8:
        return QVariant(QByteArray(text).toDouble());
    case kBool:
        return QVariant(text[0] == 't');
    default:
        return QVariant(QString::fromUtf8(text, PQgetlength(result, row, column)));
    }
}

} // namespace

PostgresConnection::~PostgresConnection() {
    close();
}

void PostgresConnection::OnNotice(void* self, const PGresult* result) {
    auto* connection = static_cast<PostgresConnection*>(self);
    std::lock_guard lock(connection->m_mutex);
    connection->m_messages << Trimmed(PQresultErrorMessage(result));
}

pg_conn* PostgresConnection::handle() const {
    std::lock_guard lock(m_mutex);
    if (!m_conn)
        throw Error(QStringLiteral("PostgreSQL connection is not open"));
    return m_conn;
}

void PostgresConnection::open(const QString& conninfo, int loginTimeoutSeconds) {
    close();
    const QByteArray info = conninfo.toUtf8();
    const QByteArray timeout = QByteArray::number(loginTimeoutSeconds);
    // The connection string first (expanded as a URI or keywords), then what we insist on.
    // The session names this centre (its host and process), so that a centre waiting for the
    // sender lock can say who holds it, not which server process serves the holder.
    static const QByteArray name =
        QStringLiteral("smscenter %1 pid %2").arg(QSysInfo::machineHostName()).arg(::getpid()).toUtf8().left(63);
    const char* keys[] = {"dbname", "connect_timeout", "client_encoding", "application_name", nullptr};
    const char* values[] = {info.constData(), timeout.constData(), "UTF8", name.constData(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        const QString text = conn ? Trimmed(PQerrorMessage(conn)) : QStringLiteral("out of memory");
        PQfinish(conn);
        throw Error(QStringLiteral("Cannot connect to PostgreSQL: %1").arg(text));
    }
    PQsetNoticeReceiver(conn, &PostgresConnection::OnNotice, this);
    {
        std::lock_guard lock(m_mutex);
        m_conn = conn;
    }
    // The command time-out: no statement runs, or waits for a lock, longer than this.
    run(QStringLiteral("SET statement_timeout = %1").arg(m_commandTimeoutSeconds * 1000), nullptr);
    // Literals are written by doubling their quotes, which is all a literal needs only while
    // backslashes are ordinary characters: a server or database still set the old way would let a
    // text holding \' end its literal early. So the session says so itself, and must agree.
    run(QStringLiteral("SET standard_conforming_strings = on"), nullptr);
    const char* conforming = PQparameterStatus(conn, "standard_conforming_strings");
    if (!conforming || qstrcmp(conforming, "on") != 0) {
        close();
        throw Error(
            QStringLiteral("Cannot connect to PostgreSQL: the session keeps standard_conforming_strings "
                           "off, and texts could not be written safely"));
    }
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

void PostgresConnection::awaitAnswer(pg_conn* conn) {
    // The server ends a statement at the command time-out itself; a server that has stopped
    // answering altogether is given up a little later, and the connection with it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(m_commandTimeoutSeconds) + kAnswerGrace;
    while (PQisBusy(conn)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            const QString text =
                QStringLiteral("no answer from the PostgreSQL server within %1 s")
                    .arg((std::chrono::seconds(m_commandTimeoutSeconds) + kAnswerGrace).count());
            close();
            std::lock_guard lock(m_mutex);
            m_messages << text;
            throw Error(text);
        }
        pollfd ready{PQsocket(conn), POLLIN, 0};
        if (::poll(&ready, 1, int(std::min<qint64>(left.count(), 1000))) < 0 && errno != EINTR)
            return; // PQgetResult reports it
        if (!PQconsumeInput(conn))
            return;
    }
}

QStringList PostgresConnection::waitForNotifications(int timeoutMs) {
    pg_conn* conn = handle();
    const auto take = [conn] {
        QStringList payloads;
        while (PGnotify* n = PQnotifies(conn)) {
            payloads << QString::fromUtf8(n->extra);
            PQfreemem(n);
        }
        return payloads;
    };
    if (QStringList already = take(); !already.isEmpty())
        return already; // delivered with the answer to a statement
    pollfd ready{PQsocket(conn), POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeoutMs);
    if (polled < 0 && errno != EINTR)
        throw Error(QStringLiteral("PostgreSQL connection lost: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    if (polled > 0 && (!PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK))
        throw Error(QStringLiteral("PostgreSQL connection lost: %1").arg(Trimmed(PQerrorMessage(conn))));
    return take();
}

bool PostgresConnection::isOpen() const {
    std::lock_guard lock(m_mutex);
    return m_conn && PQstatus(m_conn) == CONNECTION_OK;
}

void PostgresConnection::close() {
    PGconn* conn = nullptr;
    {
        std::lock_guard lock(m_mutex);
        std::swap(conn, m_conn);
    }
    if (conn)
        PQfinish(conn);
}

void PostgresConnection::run(const QString& sql, DataSet* into) {
    {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }
    PGconn* conn = handle();
    if (!PQsendQuery(conn, sql.toUtf8().constData())) {
        const QString text = Trimmed(PQerrorMessage(conn));
        {
            std::lock_guard lock(m_mutex);
            m_messages << text;
        }
        throw Error(text);
    }
    // Drain every result, so that an error in a later statement of the text is never missed.
    QString error;
    while (true) {
        awaitAnswer(conn);
        PGresult* result = PQgetResult(conn);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (error.isEmpty())
                error = Trimmed(PQresultErrorMessage(result));
        } else if (status == PGRES_TUPLES_OK && into && error.isEmpty()) {
            QStringList columns;
            const int count = PQnfields(result);
            for (int c = 0; c < count; ++c)
                columns << QString::fromUtf8(PQfname(result, c));
            QVector<QVector<QVariant>> rows;
            const int rowCount = PQntuples(result);
            rows.reserve(rowCount);
            for (int r = 0; r < rowCount; ++r) {
                QVector<QVariant> row(count);
                for (int c = 0; c < count; ++c)
                    row[c] = Value(result, r, c);
                rows.push_back(std::move(row));
            }
            into->open(std::move(columns), std::move(rows));
        }
        PQclear(result);
    }
    if (error.isEmpty() && PQstatus(conn) != CONNECTION_OK)
        error = Trimmed(PQerrorMessage(conn));
    if (!error.isEmpty()) {
        if (into)
            into->close();
        {
            std::lock_guard lock(m_mutex);
            m_messages << error;
        }
        throw Error(error);
    }
}

void PostgresConnection::execute(const QString& commandText) {
    run(commandText, nullptr);
}

void PostgresConnection::select(const QString& selectText, DataSet& into) {
    into.close();
    run(selectText, &into);
    if (!into.isOpen())
        throw Error(QStringLiteral("The statement returned no rows set"));
}

void PostgresConnection::beginTransaction() {
    run(QStringLiteral("BEGIN"), nullptr);
}

bool PostgresConnection::beginTransactionWith(const QStringList& commands) {
    // One simple query: the server runs its statements in order and skips the rest after an error,
    // which leaves the transaction aborted until the caller rolls it back.
    run(QStringLiteral("BEGIN;\n") + commands.join(QStringLiteral(";\n")), nullptr);
    return true;
}

void PostgresConnection::commit() {
    run(QStringLiteral("COMMIT"), nullptr);
}

void PostgresConnection::rollback() {
    if (inTransaction())
        run(QStringLiteral("ROLLBACK"), nullptr);
}

bool PostgresConnection::inTransaction() const {
    std::lock_guard lock(m_mutex);
    if (!m_conn)
        return false;
    const PGTransactionStatusType status = PQtransactionStatus(m_conn);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

QStringList PostgresConnection::providerMessages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

const SqlDialect& PostgresConnection::dialect() const {
    return SqlDialect::forBackend(Backend::Postgres);
}

} // namespace smsc::store
