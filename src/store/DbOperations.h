#pragma once

#include "store/SqlText.h"

#include <QString>

namespace smsc::store {

class DataSet;
class DbConnection;
class SqlDialect;
class TConnectionPools;
class TPRemoteConnection;

// "错误描述:" + text + CR LF for every provider message of the connection; empty when none.
QString CollectProviderMessages(const DbConnection& connection);

// True when an error text says the connection itself is gone and must not serve again.
bool IsLostConnectionMessage(const QString& message);

// The two database operations of the program. Each borrows a pooled connection for the length of
// the call and gives it back before returning, or discards it when its error says it is lost.
// Neither logs nor retries: the next cycle is the retry.
class DbOperations {
public:
    explicit DbOperations(TConnectionPools& pool) : m_pool(pool) {}
    ~DbOperations() { releaseHeld(); }
    DbOperations(const DbOperations&) = delete;
    DbOperations& operator=(const DbOperations&) = delete;

    // Run one SELECT into the dataset. Raises only the pool's errors; a failing SELECT leaves the
    // dataset closed and, when errorText is given, puts the provider's message there (empty when
    // the SELECT ran). A pooled connection found lost is replaced once; a held one is not.
    void OpenDataSet(DataSet& dataSet, const QString& selectText, QString* errorText = nullptr);

    // Run a batch as one transaction. errorText is empty when it was committed, otherwise the
    // provider messages ("执行失败:" first when the batch ran but the client recorded messages).
    // A connection that is not open runs nothing and gives no error, unless closedIsError: the
    // cycles ask for that, since for them a batch that did not run is no success. Raises the pool's
    // errors, and the error of a roll-back that fails.
    void ExecuteSql(const SqlBatch& batch, QString& errorText, bool closedIsError = false);

    // From hold() to releaseHeld(), every call runs on one pooled connection, kept borrowed
    // meanwhile: what a session holds (its locks) belongs to that connection. A held connection
    // found lost is discarded, and the calls after it borrow as usual. hold() raises the pool's
    // errors.
    void hold();
    void releaseHeld();
    bool holding() const { return m_held != nullptr; }

    // What the store says it is, for telling it apart from other stores however it is reached: the
    // server's own identifier (see SqlDialect::storeIdentityQuery), or for SQLite the file's device
    // and inode. Asked once per connection string. False when the store could not be asked; an
    // empty identity when it has none to give.
    bool storeIdentity(QString* identity);

    // Why the last connection could not be opened (the pool's record, passwords masked).
    QString lastConnectError() const;

    // The statements of the held connection's engine, else of the current connection string's.
    const SqlDialect& dialect() const;
    // The pool's current connection string.
    QString connectionString() const;

private:
    friend class Borrowed;
    TConnectionPools& m_pool;
    TPRemoteConnection* m_held = nullptr;
    QString m_identityOf; // the connection string m_identity was asked for
    QString m_identity;
};

} // namespace smsc::store
