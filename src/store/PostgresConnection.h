#pragma once

#include "store/DbConnection.h"

#include <QStringList>
#include <chrono>
#include <mutex>

struct pg_conn;
struct pg_result;

namespace smsc::store {

// PostgreSQL through libpq. Notices and warnings of the server are provider messages.
class PostgresConnection : public DbConnection {
public:
    PostgresConnection() = default;
    ~PostgresConnection() override;

    void setCommandTimeout(int seconds) override { m_commandTimeoutSeconds = seconds; }
    void open(const QString& conninfo, int loginTimeoutSeconds) override;
    bool isOpen() const override;
    void close() override;

    void execute(const QString& commandText) override;
    void select(const QString& selectText, DataSet& into) override;

    void beginTransaction() override;
    bool beginTransactionWith(const QStringList& commands) override;
    void commit() override;
    void rollback() override;
    bool inTransaction() const override;

    QStringList providerMessages() const override;
    const SqlDialect& dialect() const override;

    // After LISTEN on this connection: the payloads of the notifications that arrived, waiting up
    // to timeoutMs for the first; empty when none came. Raises when the connection is lost.
    QStringList waitForNotifications(int timeoutMs);

public:
    static constexpr std::chrono::seconds kAnswerGrace{5};

private:
    static void OnNotice(void* self, const pg_result* result);
    pg_conn* handle() const;
    // Send one command text and drain every result; raise on the first error.
    void run(const QString& sql, DataSet* into);
    // Waits until the answer to what was sent can be read without blocking; raises, closing the
    // connection, when none comes within the command time-out and kAnswerGrace.
    void awaitAnswer(pg_conn* conn);

    mutable std::mutex m_mutex; // guards m_conn against a close from the clean-up thread, and m_messages
    pg_conn* m_conn = nullptr;
    QStringList m_messages;
    int m_commandTimeoutSeconds = 50;
};

} // namespace smsc::store
