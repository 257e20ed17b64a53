#pragma once

#include "store/DbConnection.h"

#include <QStringList>
#include <mutex>

struct sqlite3;

namespace smsc::store {

// The embedded store: one SQLite database file. The file must exist; the program creates no table.
class SqliteConnection : public DbConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection() override;

    void setCommandTimeout(int seconds) override { m_commandTimeoutMs = seconds * 1000; }
    void open(const QString& path, int loginTimeoutSeconds) override;
    bool isOpen() const override;
    void close() override;

    void execute(const QString& commandText) override;
    void select(const QString& selectText, DataSet& into) override;

    void beginTransaction() override;
    void commit() override;
    void rollback() override;
    bool inTransaction() const override;

    QStringList providerMessages() const override { return m_messages; }
    const SqlDialect& dialect() const override;

private:
    sqlite3* handle() const;
    [[noreturn]] void fail(const QString& what);
    void run(const QString& sql);

    mutable std::mutex m_mutex; // guards m_db against a close from the clean-up thread
    sqlite3* m_db = nullptr;
    QStringList m_messages;
    int m_commandTimeoutMs = 50000;
};

// The journal mode a SQLite store file is in ("wal", "delete", ...), read without writing to it;
// empty when the file cannot be opened as a store.
QString SqliteJournalMode(const QString& path);

} // namespace smsc::store
