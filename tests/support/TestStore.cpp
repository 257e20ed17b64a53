#include "support/TestStore.h"

#include "store/PostgresConnection.h"
#include "store/SqlDialect.h"
#include "store/SqlText.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <sqlite3.h>
#include <stdexcept>
#include <unistd.h>

namespace smsc::test {

int PgServerControl(const char* command) {
    const QString control = qEnvironmentVariable("SMSC_TEST_PG_CTL");
    // Without the variable nothing is run and the result is -1.
    if (control.isEmpty())
        return -1;
    // With "ctl" in the variable and "stop" as command, the shell runs: ctl stop
    // "$SMSC_TEST_PG_DIR". The variable's text is not quoted, so it may bring arguments of its
    // own; the folder is, so it may contain spaces.
    return QProcess::execute(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), control + QLatin1Char(' ') +
                                                        QString::fromLatin1(command) +
                                                        QStringLiteral(" \"$SMSC_TEST_PG_DIR\"")});
}

void CreateSqliteStore(const QString& path) {
    QFile schema(QStringLiteral(SMSC_SOURCE_DIR "/schema/sqlite.sql"));
    if (!schema.open(QIODevice::ReadOnly))
        throw std::runtime_error("schema/sqlite.sql not readable");
    const QByteArray sql = schema.readAll();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot create test store");
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases the text. The result is checked after the close, so a
    // failed schema does not leave the database open.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("schema failed: " + message);
}

std::unique_ptr<TestStore> TestStore::Sqlite() {
    auto store = std::make_unique<TestStore>();
    const QString path = store->m_dir.filePath(QStringLiteral("store.db"));
    CreateSqliteStore(path);
    store->attach(QStringLiteral("sqlite:") + path);
    return store;
}

QString PostgresServer() {
    return qEnvironmentVariable("SMSC_TEST_PG");
}

void PostgresAdmin(const QString& sql, const QString& server) {
    store::PostgresConnection admin;
    admin.open(server.isEmpty() ? PostgresServer() : server, 10);
    admin.execute(sql);
}

std::unique_ptr<TestStore> TestStore::Postgres() {
    if (PostgresServer().isEmpty())
        return nullptr;
    static std::atomic<int> counter{0};
    auto store = std::make_unique<TestStore>();
    // A database of its own, with the tables in a schema of the same name as a store that shares
    // its database has them: advisory locks and notifications belong to a whole database, and the
    // tests running beside this one must not meet its row locks or its sender lock.
    store->m_pgSchema = QStringLiteral("t%1_%2").arg(getpid()).arg(counter++);
    QFile schema(QStringLiteral(SMSC_SOURCE_DIR "/schema/postgresql.sql"));
    if (!schema.open(QIODevice::ReadOnly))
        throw std::runtime_error("schema/postgresql.sql not readable");
    PostgresAdmin(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(store->m_pgSchema));
    PostgresAdmin(QStringLiteral("CREATE DATABASE %1").arg(store->m_pgSchema));
    const QString server = QString(PostgresServer()).remove(QRegularExpression(QStringLiteral("\\s*dbname=\\S+"))) +
                           QStringLiteral(" dbname=") + store->m_pgSchema;
    PostgresAdmin(QStringLiteral("CREATE SCHEMA %1; SET search_path = %1; ").arg(store->m_pgSchema) +
                      QString::fromUtf8(schema.readAll()),
                  server);
    store->attach(server + QStringLiteral(" options='-c search_path=%1'").arg(store->m_pgSchema));
    return store;
}

std::unique_ptr<TestStore> TestStore::Make(const std::string& kind) {
    // Any kind other than "postgres" means SQLite.
    return kind == "postgres" ? Postgres() : Sqlite();
}

TestStore::~TestStore() {
    m_db.reset();
    m_pool.reset();
    if (!m_pgSchema.isEmpty()) {
        try {
            PostgresAdmin(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgSchema));
        } catch (...) {
        }
    }
}

void TestStore::attach(const QString& connectionString) {
    m_connectionString = connectionString;
    m_pool = std::make_unique<store::TConnectionPools>();
    m_pool->SetConnectionString(connectionString);
    m_db = std::make_unique<store::DbOperations>(*m_pool);
}

void TestStore::exec(const QStringList& statements) {
    QString error;
    m_db->ExecuteSql(store::SqlBatch{statements}, error);
    if (!error.isEmpty())
        throw std::runtime_error("batch failed: " + error.toStdString());
}

void TestStore::open(store::DataSet& data, const QString& select) {
    m_db->OpenDataSet(data, select);
    if (!data.isOpen())
        throw std::runtime_error("query failed: " + select.toStdString());
}

std::vector<QString> TestStore::rows(const QString& select) {
    store::DataSet data;
    open(data, select);
    // Cells are read by their column's name: two columns of one name (PostgreSQL names both
    // count(*) and count(DISTINCT x) "count") would read the first twice.
    if (QStringList names = data.columns(); names.removeDuplicates() > 0)
        throw std::runtime_error("columns of the same name in: " + select.toStdString());
    std::vector<QString> out;
    for (int r = 0; r < data.rowCount(); ++r) {
        QStringList cells;
        for (const QString& column : data.columns())
            cells << (data.isNull(r, column) ? QStringLiteral("NULL") : data.text(r, column));
        out.push_back(cells.join(QLatin1Char('|')));
    }
    return out;
}

// The query has to return a column named SysNo.
std::vector<qint64> TestStore::sysNos(const QString& select) {
    store::DataSet data;
    open(data, select);
    std::vector<qint64> out;
    for (int r = 0; r < data.rowCount(); ++r)
        out.push_back(data.value(r, QStringLiteral("SysNo")).toLongLong());
    return out;
}

// toCom and retryCount go into the statement as they are, so they have to be SQL already, such as
// NULL or 0; cell, text and createTime are quoted here. The single arg() call fills the places in
// one pass, so a "%1" inside the message text stays as it is.
void TestStore::queue(qint64 sysNo, const QString& cell, const QString& text, const QString& createTime,
                      int status, const QString& toCom, const QString& retryCount) {
    exec({QStringLiteral(
              "INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) "
              "VALUES (%1, %2, %3, %4, %5, %6, %7)")
              .arg(QString::number(sysNo), store::SqlLiteral(cell), store::SqlLiteral(text),
                   store::SqlLiteral(createTime), QString::number(status), toCom, retryCount)});
}

} // namespace smsc::test
