/*
 * Drives one ODBC connection behind a mutex, turning driver return codes into collected
 * diagnostics and thrown errors. open() connects on a detached thread and takes over the handles
 * if they arrive in time. execute() and select() both start through newStatement(), then drain or
 * fetch the results and free the statement. Transactions are switched by the autocommit attribute,
 * and close() rolls back one that is still open. The messages belong to the latest command or
 * transaction step, so they must be read before the next one.
 */
#include "store/OdbcConnection.h"

#include "core/Error.h"
#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/SqlDialect.h"

#include <QTime>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <thread>

namespace smsc::store {

// Wide() and FromWide() cast between the two types without converting, so a build with 32-bit
// SQLWCHAR would misread all text.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC must use 16-bit wide characters");

namespace {

// The pointer borrows the string's own buffer, so the text must outlive the call that uses it.
// utf16() ends with a zero, which is what lets callers pass SQL_NTS as the length.
const SQLWCHAR* Wide(const QString& text) {
    return reinterpret_cast<const SQLWCHAR*>(text.utf16());
}

// Wide text as its UTF-16 code units are, one QChar each: QString::fromUtf16 would take a leading
// U+FEFF or U+FFFE for a byte-order mark, dropping it or swapping every byte that follows.
QString FromWide(const void* text, qsizetype length) {
    return QString(reinterpret_cast<const QChar*>(text), length);
}

// SQL_SUCCESS_WITH_INFO is a success with diagnostics attached, such as a server message or a cut
// value.
bool Ok(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Every diagnostic record of a handle, in the driver's order.
QStringList Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    QStringList out;
    if (!handle)
        return out;
    // Records are numbered from 1, and the first call that gives none ends the list.
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR text[1024];
        SQLSMALLINT length = 0;
        const SQLRETURN rc =
            SQLGetDiagRecW(type, handle, i, state, &native, text, SQLSMALLINT(std::size(text)), &length);
        if (!Ok(rc))
            break;
        // The length reported is that of the full message, even when it was cut to fit, so it is
        // capped at 1023 units, the buffer less its terminator.
        out << FromWide(text, std::min<qsizetype>(length, qsizetype(std::size(text)) - 1));
    }
    return out;
}

// Columns of these types become 64-bit integers in select(); others, decimals and dates included,
// stay text.
bool IsIntegerType(SQLSMALLINT type) {
    return type == SQL_INTEGER || type == SQL_SMALLINT || type == SQL_TINYINT || type == SQL_BIGINT ||
           type == SQL_BIT;
}

} // namespace

OdbcConnection::~OdbcConnection() {
    close();
}

// Callers set m_firstError beforehand; it is the first failure, which later ones often only follow
// from. Their lock is released as the exception unwinds.
void OdbcConnection::raise() {
    throw Error(m_firstError.isEmpty() ? QStringLiteral("ODBC call failed") : m_firstError);
}

namespace {

// One connection attempt, made on a thread of its own so that the caller can stop waiting for a
// driver that does not keep its login time-out. Shared by the caller and that thread.
struct ConnectAttempt {
    // Guards the fields that both threads touch, above all done and abandoned, which settle who
    // owns the handles.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false; // the caller gave up: the thread cleans up after itself
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    QString error; // empty when connected
    // The key under which the thread removes its own entry from g_stuck.
    QString connectionString;
    QTime started;
};

// Attempts given up on whose thread is still inside the driver, by connection string. While one
// waits there, a new attempt at the same server would only add a thread stuck the same way.
std::mutex g_stuckMutex;
// open() adds an entry when it gives up, and Connect() erases it once the driver returns, after
// which the same string may be tried again.
std::map<QString, QTime> g_stuck;

// ODBC requires this order: disconnect, free the connection, then free the environment it was
// allocated from.
void FreeHandles(SQLHENV env, SQLHDBC dbc, bool connected) {
    if (dbc) {
        if (connected)
            SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env)
        SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// Works only on the shared attempt and its own copies of the arguments, never on the
// OdbcConnection, which may be gone by the time a slow driver returns.
void Connect(const std::shared_ptr<ConnectAttempt>& attempt, const QString& connectionString,
             int loginTimeoutSeconds) {
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    QString error;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        error = QStringLiteral("Cannot allocate an ODBC environment");
    } else {
        // The version must be declared before a connection handle can be allocated from the
        // environment.
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
            error = QStringLiteral("Cannot allocate an ODBC connection");
        } else {
            // Without a login time-out some drivers wait for minutes on a host that never answers.
            const auto timeout = reinterpret_cast<SQLPOINTER>(SQLULEN(loginTimeoutSeconds));
            // The login time-out takes effect only if set before connecting.
            SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, timeout, 0);
            SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, timeout, 0);
            const SQLRETURN rc =
                SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(Wide(connectionString)), SQL_NTS,
                                  nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
            if (!Ok(rc)) {
                error = QStringLiteral("Cannot connect: %1")
                            .arg(Diagnostics(SQL_HANDLE_DBC, dbc).join(QStringLiteral("; ")));
            }
        }
    }
    // The hand-over happens under the attempt's mutex, so the caller either sees done or has
    // already set abandoned. Exactly one side therefore ends up responsible for the handles.
    std::lock_guard lock(attempt->mutex);
    // A failed attempt frees its handles here as well, so the caller receives either a connected
    // pair or two nulls with an error.
    if (attempt->abandoned || !error.isEmpty()) {
        FreeHandles(env, dbc, error.isEmpty());
        env = nullptr;
        dbc = nullptr;
    }
    if (attempt->abandoned) {
        // Taken while attempt->mutex is held, the same order as in open(); reversing it in one
        // place could deadlock the two threads.
        std::lock_guard stuck(g_stuckMutex);
        g_stuck.erase(attempt->connectionString);
    }
    attempt->env = env;
    attempt->dbc = dbc;
    attempt->error = error;
    attempt->done = true;
    attempt->finished.notify_all();
}

} // namespace

void OdbcConnection::open(const QString& connectionString, int loginTimeoutSeconds) {
    // close() takes m_mutex itself and the mutex is not recursive, so this call must come before
    // the lock.
    close();
    // Held during the whole wait, so isOpen() or close() from another thread blocks until the
    // attempt ends or is given up.
    std::lock_guard lock(m_mutex);
    m_messages.clear();
    m_firstError.clear();
    {
        std::lock_guard stuck(g_stuckMutex);
        const auto waiting = g_stuck.find(connectionString);
        if (waiting != g_stuck.end())
            throw Error(QStringLiteral("Cannot connect: the attempt started at %1 is still connecting "
                                       "(the driver has not returned)")
                            .arg(waiting->second.toString(QStringLiteral("HH:mm:ss"))));
    }
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->connectionString = connectionString;
    attempt->started = QTime::currentTime();
    // Detached because a thread stuck in the driver could not be joined without waiting for it;
    // the shared pointer keeps the attempt alive for whichever side finishes last.
    std::thread(Connect, attempt, connectionString, loginTimeoutSeconds).detach();
    std::unique_lock wait(attempt->mutex);
    const auto done = [&attempt] { return attempt->done; };
    // Zero or less waits without limit. Otherwise the grace is added: a time-out of 15 s gives up
    // after 17 s. The predicate covers both an early finish and a spurious wake-up.
    if (loginTimeoutSeconds <= 0) {
        attempt->finished.wait(wait, done);
    } else if (!attempt->finished.wait_for(wait, std::chrono::seconds(loginTimeoutSeconds) + kLoginGrace,
                                           done)) {
        // Left to the driver: when it returns at last, its thread frees what it made.
        attempt->abandoned = true;
        {
            std::lock_guard stuck(g_stuckMutex);
            g_stuck.emplace(connectionString, attempt->started);
        }
        throw Error(QStringLiteral("Cannot connect: no answer within the login time-out of %1 s")
                        .arg(loginTimeoutSeconds));
    }
    if (!attempt->error.isEmpty())
        throw Error(attempt->error);
    // From here this object owns the handles, and close() frees them.
    m_env = attempt->env;
    m_dbc = attempt->dbc;
    m_connected = true;
    m_inTransaction = false;
}

bool OdbcConnection::isOpen() const {
    std::lock_guard lock(m_mutex);
    if (!m_connected)
        return false;
    // A driver that does not support this attribute leaves the connection counted as open; only a
    // definite "dead" answer says otherwise.
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (Ok(SQLGetConnectAttr(m_dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
        return false;
    return true;
}

// May be called repeatedly, since the handles are nulled afterwards; open() and the destructor
// rely on that.
void OdbcConnection::close() {
    std::lock_guard lock(m_mutex);
    if (m_dbc) {
        if (m_connected) {
            // SQLDisconnect refuses while a transaction is open, so the work is rolled back first.
            if (m_inTransaction)
                SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
            SQLDisconnect(m_dbc);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    }
    if (m_env)
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    m_dbc = nullptr;
    m_env = nullptr;
    m_connected = false;
    m_inTransaction = false;
}

// A statement handle with the command text executed; its diagnostics are collected.
void* OdbcConnection::newStatement(const QString& text, bool* failed) {
    // The caller must hold m_mutex and must free the returned handle, even when *failed is set.
    // When this method throws, there is no statement to free.
    m_messages.clear();
    m_firstError.clear();
    if (!m_connected)
        throw Error(QStringLiteral("ODBC connection is not open"));
    SQLHSTMT stmt = nullptr;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &stmt))) {
        m_messages = Diagnostics(SQL_HANDLE_DBC, m_dbc);
        m_firstError = m_messages.value(0, QStringLiteral("Cannot allocate an ODBC statement"));
        raise();
    }
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(SQLULEN(m_commandTimeoutSeconds)), 0);
    // SQL_NO_DATA, which an UPDATE or DELETE touching no rows may return, is not a failure, so the
    // test below names the error codes instead of using Ok().
    const SQLRETURN rc = SQLExecDirectW(stmt, const_cast<SQLWCHAR*>(Wide(text)), SQL_NTS);
    m_messages << Diagnostics(SQL_HANDLE_STMT, stmt);
    *failed = rc == SQL_ERROR || rc == SQL_INVALID_HANDLE;
    if (*failed)
        m_firstError = m_messages.value(0, QStringLiteral("ODBC execution failed"));
    return stmt;
}

void OdbcConnection::execute(const QString& commandText) {
    std::lock_guard lock(m_mutex);
    bool failed = false;
    SQLHSTMT stmt = newStatement(commandText, &failed);
    // Drain every result of the text, collecting each one's diagnostics, so that an error in a
    // later statement is never missed. Bounded, should a driver never say it is done.
    for (int results = 0; results < 100000; ++results) {
        const SQLRETURN rc = SQLMoreResults(stmt);
        if (rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE)
            break;
        const QStringList more = Diagnostics(SQL_HANDLE_STMT, stmt);
        m_messages << more;
        if (rc == SQL_ERROR) {
            // Only the first error is kept for the exception; the later ones are still found in
            // m_messages.
            if (!failed)
                m_firstError = more.value(0, QStringLiteral("ODBC execution failed"));
            failed = true;
            if (more.isEmpty())
                break; // nothing more to learn, and the driver may not move on
        }
    }
    // Freed before raise(), which does not return.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (failed)
        raise();
}

void OdbcConnection::select(const QString& selectText, DataSet& into) {
    std::lock_guard lock(m_mutex);
    // Closed before anything can fail, and reopened only after the last row is read, so a failed
    // SELECT never leaves partial rows behind.
    into.close();
    bool failed = false;
    SQLHSTMT stmt = newStatement(selectText, &failed);
    // Does not return: it frees the statement and throws. An error already recorded by
    // newStatement() keeps its place as the first.
    auto fail = [&](const QStringList& why) {
        m_messages << why;
        if (m_firstError.isEmpty())
            m_firstError = why.value(0, QStringLiteral("ODBC fetch failed"));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        raise();
    };
    if (failed)
        fail({});

    SQLSMALLINT count = 0;
    // The count stays 0 for a statement without a result set, such as an UPDATE.
    SQLNumResultCols(stmt, &count);
    if (count <= 0)
        fail({QStringLiteral("The statement returned no rows set")});
    QStringList columns;
    QVector<SQLSMALLINT> types;
    for (SQLSMALLINT c = 1; c <= count; ++c) {
        SQLWCHAR name[256];
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeColW(stmt, c, name, SQLSMALLINT(std::size(name)), &nameLength, &type, &size, &digits,
                        &nullable);
        columns << FromWide(name, std::min<qsizetype>(nameLength, qsizetype(std::size(name)) - 1));
        types << type;
    }

    QVector<QVector<QVariant>> rows;
    for (;;) {
        const SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA)
            break;
        if (!Ok(rc))
            fail(Diagnostics(SQL_HANDLE_STMT, stmt));
        // Starts with invalid variants, so a NULL column needs no assignment and stays distinct
        // from empty text.
        QVector<QVariant> row(count);
        for (SQLSMALLINT c = 1; c <= count; ++c) {
            // Read the value as wide text, in pieces when it is long.
            QString value;
            bool isNull = false;
            for (;;) {
                char16_t buffer[2048];
                SQLLEN indicator = 0;
                const SQLRETURN got = SQLGetData(stmt, c, SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
                // Reached when the previous piece came with a warning but was in fact the last.
                if (got == SQL_NO_DATA)
                    break;
                if (!Ok(got))
                    fail(Diagnostics(SQL_HANDLE_STMT, stmt));
                if (indicator == SQL_NULL_DATA) {
                    isNull = true;
                    break;
                }
                const qsizetype capacity = qsizetype(std::size(buffer)) - 1;
                // The indicator gives the bytes still left before this call, or SQL_NO_TOTAL when
                // the driver cannot tell. A value of 5000 units reports 10000, 5906 and 1812
                // bytes, and is read as 2047, 2047 and 906 units.
                const qsizetype length = (indicator == SQL_NO_TOTAL || indicator / 2 > capacity)
                                             ? capacity
                                             : qsizetype(indicator / 2);
                value += FromWide(buffer, length);
                // A cut piece returns SQL_SUCCESS_WITH_INFO, so plain success marks the end of the
                // value.
                if (got == SQL_SUCCESS)
                    break;
            }
            if (isNull)
                continue;
            row[c - 1] = IsIntegerType(types[c - 1]) ? QVariant(value.toLongLong()) : QVariant(value);
        }
        rows.push_back(std::move(row));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    into.open(std::move(columns), std::move(rows));
}

void OdbcConnection::beginTransaction() {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
    if (!m_connected)
        throw Error(QStringLiteral("ODBC connection is not open"));
    // ODBC has no begin call: with autocommit off, the next statement opens the transaction.
    if (!Ok(SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                              0))) {
        m_messages = Diagnostics(SQL_HANDLE_DBC, m_dbc);
        m_firstError = m_messages.value(0, QStringLiteral("Cannot begin a transaction"));
        raise();
    }
    m_inTransaction = true;
}

void OdbcConnection::endTransaction(bool commit) {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
    // Without an open transaction both commit and roll-back do nothing and raise nothing.
    if (!m_connected || !m_inTransaction)
        return;
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
    // Read before autocommit is switched back on, because the next call on the same handle
    // discards its diagnostics.
    const QStringList why = Ok(rc) ? QStringList() : Diagnostics(SQL_HANDLE_DBC, m_dbc);
    m_inTransaction = false;
    SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (!Ok(rc)) {
        m_messages = why;
        m_firstError =
            why.value(0, commit ? QStringLiteral("Commit failed") : QStringLiteral("Rollback failed"));
        raise();
    }
}

void OdbcConnection::commit() {
    endTransaction(true);
}

void OdbcConnection::rollback() {
    endTransaction(false);
}

bool OdbcConnection::inTransaction() const {
    std::lock_guard lock(m_mutex);
    return m_inTransaction;
}

// Returns a copy taken under the lock, so a later command cannot change the list the caller holds.
QStringList OdbcConnection::providerMessages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

const SqlDialect& OdbcConnection::dialect() const {
    return SqlDialect::forBackend(Backend::Odbc);
}

} // namespace smsc::store
