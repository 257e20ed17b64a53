#pragma once

#include <QString>
#include <QStringList>

namespace smsc::store {

class DataSet;
class SqlDialect;

// What the system needs of a database client. One object is one connection; the pool opens it on
// the user-interface thread and may close it from its clean-up thread.
class DbConnection {
public:
    virtual ~DbConnection() = default;

    // How long one statement may run (or wait for a lock); set before open.
    virtual void setCommandTimeout(int seconds) = 0;
    // Raise on failure with the client's text.
    virtual void open(const QString& connectionString, int loginTimeoutSeconds) = 0;
    virtual bool isOpen() const = 0;
    // Safe to call from another thread than the one that opened it, and more than once.
    virtual void close() = 0;

    // Run one command text; results and counts are dropped. Raise when the engine reports an error.
    // Warnings and informational records become provider messages without raising.
    virtual void execute(const QString& commandText) = 0;
    // Run a SELECT and fetch every row into the dataset, which is opened. Raise on failure.
    virtual void select(const QString& selectText, DataSet& into) = 0;

    virtual void beginTransaction() = 0;
    // Begins a transaction and runs the commands in it in one exchange with the server, stopping at
    // the first error; the provider messages are those of every command. False when this engine
    // cannot: nothing was done, and the caller begins and runs them one by one.
    virtual bool beginTransactionWith(const QStringList& commands) {
        (void)commands;
        return false;
    }
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual bool inTransaction() const = 0;

    // The errors, warnings and notices recorded for the last operation, in the client's order.
    virtual QStringList providerMessages() const = 0;

    // The statements this engine understands.
    virtual const SqlDialect& dialect() const = 0;
};

} // namespace smsc::store
