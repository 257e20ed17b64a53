/*
 * Runs SQL against one SQLite file and turns its rows into a DataSet. Commands and transaction
 * control go through run(), which steps every statement of a text to its end, while select()
 * gathers all rows before it opens the target. Both take the connection from handle(), which
 * throws when nothing is open, and report SQLite errors through fail(). The message list is
 * emptied at the start of each open, execute, select and transaction call, so it holds only what
 * the latest one reported.
 */
#include "store/SqliteConnection.h"

#include "core/Error.h"
#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/SqlDialect.h"

#include <sqlite3.h>

namespace smsc::store {

SqliteConnection::~SqliteConnection() {
    close();
}

// The mutex covers the reading of the pointer, not the work the caller then does with it.
sqlite3* SqliteConnection::handle() const {
    std::lock_guard lock(m_mutex);
    if (!m_db)
        throw Error(QStringLiteral("SQLite connection is not open"));
    return m_db;
}

// The login timeout is ignored. An open connection is closed first, so a failed open leaves the
// object closed rather than on the old store.
void SqliteConnection::open(const QString& path, int) {
    close();
    m_messages.clear();
    sqlite3* db = nullptr;
    const QByteArray file = path.toUtf8();
    // No SQLITE_OPEN_CREATE: a missing store is an error, not an empty new file.
    const int rc =
        sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString text =
            db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        // SQLite can hand back a handle even when opening fails, and it must still be closed. The
        // error text is copied before this because it belongs to the handle; closing a null handle
        // does nothing.
        sqlite3_close_v2(db);
        throw Error(QStringLiteral("Cannot open SQLite store %1: %2").arg(path, text));
    }
    // The timeout is read here alone: a later setCommandTimeout takes effect at the next open.
    sqlite3_busy_timeout(db, m_commandTimeoutMs); // a statement waits this long for a writer's lock
    sqlite3_extended_result_codes(db, 1);
    // A commit is on disk when it returns, in WAL mode too: a booking the journal has let go of
    // must not be undone by a power cut.
    sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    // The handle is published only once it is set up, so isOpen() never reports a half-prepared
    // connection.
    std::lock_guard lock(m_mutex);
    m_db = db;
}

// Uses a read-only connection of its own, so no open SqliteConnection is needed. Any failure on
// the way leaves the mode empty.
QString SqliteJournalMode(const QString& path) {
    sqlite3* db = nullptr;
    QString mode;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            mode = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return mode.toLower();
}

bool SqliteConnection::isOpen() const {
    std::lock_guard lock(m_mutex);
    return m_db != nullptr;
}

void SqliteConnection::close() {
    sqlite3* db = nullptr;
    {
        // Swapping under the lock gives the pointer to one caller only, so two closes at once
        // cannot both release it. The closing itself happens outside the lock.
        std::lock_guard lock(m_mutex);
        std::swap(db, m_db);
    }
    if (db)
        sqlite3_close_v2(db);
}

void SqliteConnection::fail(const QString& what) {
    m_messages << what;
    throw Error(what);
}

// Each prepare compiles one statement and moves tail behind it. For "A; B" the first pass runs A,
// the second runs B and the loop ends. A failure leaves the statements before it in effect unless
// a transaction is open.
void SqliteConnection::run(const QString& sql) {
    sqlite3* db = handle();
    const QByteArray text = sql.toUtf8();
    const char* tail = text.constData();
    const char* end = tail + text.size();
    while (tail < end) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, tail, int(end - tail), &stmt, &tail) != SQLITE_OK)
            fail(QString::fromUtf8(sqlite3_errmsg(db)));
        if (!stmt)
            continue; // only blanks or a comment were left
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            // The text is copied before the finalize, and the finalize comes before fail(), which
            // throws and would otherwise leak the statement.
            const QString message = QString::fromUtf8(sqlite3_errmsg(db));
            sqlite3_finalize(stmt);
            fail(message);
        }
        sqlite3_finalize(stmt);
    }
}

void SqliteConnection::execute(const QString& commandText) {
    m_messages.clear();
    run(commandText);
}

// Only the first statement of the text is run. The target is closed at once and opened after the
// last row, so a failure leaves it closed, never partly filled.
void SqliteConnection::select(const QString& selectText, DataSet& into) {
    m_messages.clear();
    into.close();
    sqlite3* db = handle();
    const QByteArray text = selectText.toUtf8();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, nullptr) != SQLITE_OK)
        fail(QString::fromUtf8(sqlite3_errmsg(db)));
    if (!stmt)
        fail(QStringLiteral("No statement to run"));

    QStringList columns;
    const int count = sqlite3_column_count(stmt);
    for (int c = 0; c < count; ++c)
        columns << QString::fromUtf8(sqlite3_column_name(stmt, c));

    QVector<QVector<QVariant>> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QVector<QVariant> row(count);
        for (int c = 0; c < count; ++c) {
            // SQLite types each value, not each column, so one column can yield different QVariant
            // types from row to row.
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
                row[c] = QVariant(qlonglong(sqlite3_column_int64(stmt, c)));
                break;
            case SQLITE_FLOAT:
                row[c] = QVariant(sqlite3_column_double(stmt, c));
                break;
            case SQLITE_TEXT:
                row[c] =
                    QVariant(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                               sqlite3_column_bytes(stmt, c)));
                break;
            case SQLITE_BLOB:
                row[c] = QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, c)),
                                             sqlite3_column_bytes(stmt, c)));
                break;
            default:
                break; // NULL stays a null QVariant
            }
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        const QString message = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        fail(message);
    }
    sqlite3_finalize(stmt);
    into.open(std::move(columns), std::move(rows));
}

void SqliteConnection::beginTransaction() {
    m_messages.clear();
    // Take the write lock at once, so a batch never fails half-way for want of it.
    run(QStringLiteral("BEGIN IMMEDIATE"));
}

void SqliteConnection::commit() {
    m_messages.clear();
    run(QStringLiteral("COMMIT"));
}

void SqliteConnection::rollback() {
    m_messages.clear();
    // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
    // without one would fail and hide the first error.
    if (inTransaction())
        run(QStringLiteral("ROLLBACK"));
}

bool SqliteConnection::inTransaction() const {
    std::lock_guard lock(m_mutex);
    // Autocommit is off exactly while a transaction is open.
    return m_db && !sqlite3_get_autocommit(m_db);
}

const SqlDialect& SqliteConnection::dialect() const {
    return SqlDialect::forBackend(Backend::Sqlite);
}

} // namespace smsc::store
