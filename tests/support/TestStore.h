#pragma once

#include "store/ConnectionPools.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace smsc::test {

// A fresh message store made from the repository's schema file, and a pool and the two
// database operations over it.
// Runs the test server's control script (pause, resume, restart) when the test entry gave it in
// SMSC_TEST_PG_CTL; the exit status, or -1 when it was not given.
int PgServerControl(const char* command);

class TestStore {
public:
    // A new SQLite store in a temporary folder.
    static std::unique_ptr<TestStore> Sqlite();
    // A new schema on the test PostgreSQL server (SMSC_TEST_PG); null when no server is given.
    static std::unique_ptr<TestStore> Postgres();
    // "sqlite" or "postgres".
    static std::unique_ptr<TestStore> Make(const std::string& kind);

    virtual ~TestStore();
    const QString& connectionString() const { return m_connectionString; }
    store::TConnectionPools& pool() { return *m_pool; }
    store::DbOperations& db() { return *m_db; }
    const store::SqlDialect& dialect() const { return m_db->dialect(); }

    // Run statements in one transaction; raises on an error.
    void exec(const QStringList& statements);
    // A SELECT's rows, each column as text ("NULL" for NULL), columns joined by "|"; raises when
    // the SELECT fails.
    std::vector<QString> rows(const QString& select);
    // SysNo of the rows a query returns, in order.
    std::vector<qint64> sysNos(const QString& select);

    // Queue a row in SMS.
    void queue(qint64 sysNo, const QString& cell, const QString& text, const QString& createTime, int status,
               const QString& toCom, const QString& retryCount);

protected:
    void open(store::DataSet& data, const QString& select);
    void attach(const QString& connectionString);

    QTemporaryDir m_dir;
    QString m_pgSchema;
    QString m_connectionString;
    std::unique_ptr<store::TConnectionPools> m_pool;
    std::unique_ptr<store::DbOperations> m_db;
};

// Create a SQLite file at path with the repository's schema.
void CreateSqliteStore(const QString& path);

// The test PostgreSQL server's connection string, empty when none runs.
QString PostgresServer();

// Run statements on the test PostgreSQL server outside any pool: on its own database, or on the
// one server (a connection string) names.
void PostgresAdmin(const QString& sql, const QString& server = {});

} // namespace smsc::test
