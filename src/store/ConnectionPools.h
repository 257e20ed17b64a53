#pragma once

#include "core/Clock.h"
#include "store/ConnectionString.h"
#include "store/CountingSemaphore.h"
#include "store/DbConnection.h"

#include <QDateTime>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace smsc::store {

// The pool's one lock; the owning thread may enter it again.
class TDBCriticalSection {
public:
    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }
    // For std::lock_guard.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::recursive_mutex m_mutex;
};

// A pooled connection with the pool's bookkeeping. The three fields are read and written only
// under the pool's lock.
class TPRemoteConnection {
public:
    TPRemoteConnection(std::unique_ptr<DbConnection> connection, qint64 createdMs)
        : lastUsedMs(createdMs), m_connection(std::move(connection)) {}
    DbConnection& connection() { return *m_connection; }

    bool inUse = false;
    bool discard = false;
    qint64 lastUsedMs; // on the monotonic clock

private:
    std::unique_ptr<DbConnection> m_connection;
};

class TConnectionPools;

// Wakes every idle-limit period and closes the connections nobody used for that long. Runs one
// priority step below normal; the pool's destruction wakes it at once.
class TCleanupThread {
public:
    TCleanupThread(TConnectionPools& pool, std::chrono::milliseconds period);
    ~TCleanupThread();
    // Tell the thread to stop, wake it and wait until it has left the pool alone for good.
    void Terminate();

private:
    void Execute();

    TConnectionPools& m_pool;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    bool m_event = false; // the auto-reset wake-up event
    bool m_terminated = false;
    std::thread m_thread;
};

// The process-wide pool: at most `maximum` connections of one connection string, opened on demand
// and kept open between calls.
class TConnectionPools {
public:
    using Factory = std::function<std::unique_ptr<DbConnection>(const ConnectionSpec&)>;

    struct Options {
        int maximum = 10;
        int idleLimitMinutes = 5;
        // The length of one "minute" of the idle limit and of the clean-up period; shortened by tests.
        std::chrono::milliseconds minute{60000};
        std::chrono::milliseconds waitTimeout{5000};
        int loginTimeoutSeconds = 15;
        int commandTimeoutSeconds = 50;
        const Clock* clock = &SystemClock::instance();
        Factory factory; // empty: the client of the connection string's backend
    };

    TConnectionPools(); // the program's pool: 10 connections, 5 minutes
    explicit TConnectionPools(Options options);
    ~TConnectionPools();
    TConnectionPools(const TConnectionPools&) = delete;
    TConnectionPools& operator=(const TConnectionPools&) = delete;

    // For connections opened from now on. When the string changes, the open connections of the
    // old one close: idle ones at once, borrowed ones when they are given back. An empty string
    // is accepted (no connection can then be opened); a string of no known form raises.
    void SetConnectionString(const QString& connectionString);
    QString connectionString() const;
    // The backend of the current connection string (SQLite when none is set).
    Backend backend() const;

    // An open connection marked in use. Raises "服务器忙，请稍候再试" when the wait for a slot fails
    // outright, "Unable to lock Connection" when no connection can be had.
    TPRemoteConnection* LockConnection();
    // Give the connection back; with discard, close and destroy it and clear the reference.
    void UnlockConnection(TPRemoteConnection*& connection, bool discard);

    // Why the last attempt to open a connection failed, passwords masked, on one line; empty after
    // an attempt that succeeded.
    QString lastOpenError() const;

    // One pass of the clean-up thread: closes connections idle for the idle limit (rounded).
    void CleanupPass();

    // For tests and diagnostics.
    int connectionCount() const;
    int freeSlots() const { return m_slots.available(); }
    bool isListed(const TPRemoteConnection* connection) const;

private:
    TPRemoteConnection* NewConnection();

    Options m_options;
    mutable TDBCriticalSection m_lock;
    CountingSemaphore m_slots;
    QString m_connectionString;
    ConnectionSpec m_spec;
    QString m_lastOpenError;
    std::vector<std::unique_ptr<TPRemoteConnection>> m_connections;
    std::unique_ptr<TCleanupThread> m_cleanupThread;
};

} // namespace smsc::store
