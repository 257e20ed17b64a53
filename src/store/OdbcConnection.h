#pragma once

#include "store/DbConnection.h"

#include <QStringList>
#include <chrono>
#include <mutex>

namespace smsc::store {

// SQL Server (or any ODBC source) through unixODBC's wide API, so text survives whatever the
// driver's code page. Every diagnostic record of an execution is a provider message.
class OdbcConnection : public DbConnection {
public:
    OdbcConnection() = default;
    ~OdbcConnection() override;

    // How much longer than its login time-out a driver is waited for before the attempt is given
    // up: FreeTDS with some protocol versions does not keep the time-out against a silent server.
    static constexpr std::chrono::seconds kLoginGrace{2};

    void setCommandTimeout(int seconds) override { m_commandTimeoutSeconds = seconds; }
    void open(const QString& connectionString, int loginTimeoutSeconds) override;
    bool isOpen() const override;
    void close() override;

    void execute(const QString& commandText) override;
    void select(const QString& selectText, DataSet& into) override;

    void beginTransaction() override;
    void commit() override;
    void rollback() override;
    bool inTransaction() const override;

    QStringList providerMessages() const override;
    const SqlDialect& dialect() const override;

private:
    void* newStatement(const QString& text, bool* failed);
    void endTransaction(bool commit);
    [[noreturn]] void raise();

    mutable std::mutex m_mutex; // guards the handles against a close from the clean-up thread
    void* m_env = nullptr;
    void* m_dbc = nullptr;
    bool m_connected = false;
    bool m_inTransaction = false;
    QStringList m_messages;
    QString m_firstError;
    int m_commandTimeoutSeconds = 50;
};

} // namespace smsc::store
