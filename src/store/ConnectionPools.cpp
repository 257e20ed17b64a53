/*
 * Lends out database connections of one connection string and keeps them open between borrows.
 * LockConnection waits for a slot, then hands out an idle open connection or opens one through
 * NewConnection; UnlockConnection takes it back or destroys it. A clean-up thread calls
 * CleanupPass once per period to close what has been idle too long. One recursive lock guards the
 * list, the connection string and the last open error, while the thread has its own mutex for its
 * stop flags.
 */
#include "store/ConnectionPools.h"

#include "core/Error.h"
#include "core/ThreadPriority.h"
#include "store/DbConnectionFactory.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace smsc::store {

// ---- TCleanupThread ----

TCleanupThread::TCleanupThread(TConnectionPools& pool, std::chrono::milliseconds period)
    : m_pool(pool), m_period(period), m_thread([this] { Execute(); }) {}

TCleanupThread::~TCleanupThread() {
    Terminate();
}

// May be called twice, as the pool's destructor and then the thread's own do: the second call
// finds nothing to join. The flags are set under the mutex so that the wait cannot miss them.
void TCleanupThread::Terminate() {
    {
        std::lock_guard lock(m_mutex);
        m_terminated = true;
        m_event = true;
        m_wakeUp.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void TCleanupThread::Execute() {
    LowerCurrentThreadPriority();
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_terminated)
                return;
            // Only a time-out goes on to a pass; the event ends the thread.
            if (m_wakeUp.wait_for(lock, m_period, [this] { return m_event; })) {
                m_event = false;
                return;
            }
            if (m_terminated)
                return;
        }
        // Runs with m_mutex released, so Terminate can set its flags during a pass; its join then
        // waits for that pass to end.
        m_pool.CleanupPass();
    }
}

// ---- TConnectionPools ----

TConnectionPools::TConnectionPools() : TConnectionPools(Options{}) {}

TConnectionPools::TConnectionPools(Options options)
    : m_options(std::move(options)), m_slots(m_options.maximum) {
    if (!m_options.factory)
        m_options.factory = [](const ConnectionSpec& spec) { return CreateDbConnection(spec.backend); };
    // Started last, so that the thread works on a finished pool. The default period is 5 times
    // 60000 ms; a connection idle for just under 4.5 minutes at one pass is kept until the next,
    // so it can sit idle for about 9.5 minutes.
    m_cleanupThread = std::make_unique<TCleanupThread>(*this, m_options.minute * m_options.idleLimitMinutes);
}

TConnectionPools::~TConnectionPools() {
    // Must come before the lock: a pass under way needs m_lock to finish, and joining the thread
    // while holding it would never end.
    m_cleanupThread->Terminate();
    std::lock_guard lock(m_lock);
    for (auto& connection : m_connections) {
        try {
            connection->connection().close();
        } catch (...) {
        }
    }
    m_connections.clear();
}

void TConnectionPools::SetConnectionString(const QString& connectionString) {
    // Parsed before any member changes, so a string that raises leaves the pool as it was.
    ConnectionSpec spec;
    if (!connectionString.trimmed().isEmpty())
        spec = ParseConnectionString(connectionString);
    std::lock_guard lock(m_lock);
    if (connectionString == m_connectionString)
        return;
    m_connectionString = connectionString;
    m_spec = spec;
    // The old store's connections would otherwise serve on for as long as they are borrowed in
    // time: the idle ones close now, the borrowed ones when they come back.
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        (*it)->discard = true;
        // Borrowed ones stay listed, and so count towards the maximum, until UnlockConnection sees
        // the mark.
        if ((*it)->inUse) {
            ++it;
            continue;
        }
        try {
            (*it)->connection().close();
        } catch (...) {
        }
        it = m_connections.erase(it);
    }
}

QString TConnectionPools::connectionString() const {
    std::lock_guard lock(m_lock);
    return m_connectionString;
}

Backend TConnectionPools::backend() const {
    std::lock_guard lock(m_lock);
    return m_spec.backend;
}

TPRemoteConnection* TConnectionPools::LockConnection() {
    bool tookSlot = false;
    try {
        tookSlot = m_slots.tryAcquireFor(m_options.waitTimeout);
    } catch (...) {
        throw Error(QStringLiteral("服务器忙，请稍候再试"));
    }
    // A wait that timed out goes on as if it had a slot: a free connection may still be there.
    std::lock_guard lock(m_lock);
    for (auto& connection : m_connections) {
        if (!connection->inUse && connection->connection().isOpen()) {
            connection->inUse = true;
            connection->lastUsedMs = m_options.clock->monotonicMs();
            return connection.get();
        }
    }
    if (int(m_connections.size()) < m_options.maximum) {
        if (TPRemoteConnection* created = NewConnection())
            return created;
    }
    // Nothing to hand out: the slot this borrow took goes back, or failed borrows would starve
    // later ones of slots.
    if (tookSlot)
        m_slots.release();
    throw Error(QStringLiteral("Unable to lock Connection"));
}

TPRemoteConnection* TConnectionPools::NewConnection() {
    // Called under the lock, which stays held through the opening.
    std::unique_ptr<TPRemoteConnection> connection;
    try {
        if (m_connectionString.trimmed().isEmpty()) {
            m_lastOpenError = QStringLiteral("no connection string is set");
            return nullptr;
        }
        // The new connection joins the list only once it is open; when a step throws, the
        // unique_ptr destroys it and the list is unchanged.
        connection =
            std::make_unique<TPRemoteConnection>(m_options.factory(m_spec), m_options.clock->monotonicMs());
        connection->connection().setCommandTimeout(m_options.commandTimeoutSeconds);
        connection->connection().open(m_spec.target, m_options.loginTimeoutSeconds);
    } catch (const std::exception& e) {
        // Kept for the log of the caller; the borrow itself fails with the pool's own text.
        const auto* error = dynamic_cast<const Error*>(&e);
        QString why = error ? error->message() : QString::fromUtf8(e.what());
        // Folds each run of line breaks and the blanks around it into one space, so a two-line
        // message is logged as one.
        why.replace(QRegularExpression(QStringLiteral("\\s*[\r\n]+\\s*")), QStringLiteral(" "));
        m_lastOpenError = MaskSecretsIn(why.trimmed(), m_connectionString);
        return nullptr;
    } catch (...) {
        m_lastOpenError = QStringLiteral("unknown error");
        return nullptr;
    }
    m_lastOpenError.clear();
    connection->inUse = true;
    connection->discard = false;
    connection->lastUsedMs = m_options.clock->monotonicMs();
    m_connections.push_back(std::move(connection));
    // The pointer stays good when the vector grows, because only the unique_ptr moves, not the
    // object.
    return m_connections.back().get();
}

QString TConnectionPools::lastOpenError() const {
    std::lock_guard lock(m_lock);
    return m_lastOpenError;
}

void TConnectionPools::UnlockConnection(TPRemoteConnection*& connection, bool discard) {
    std::lock_guard lock(m_lock);
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [&](const auto& c) { return c.get() == connection; });
    // A pointer that is not listed, null included, is ignored and releases no slot.
    if (it == m_connections.end())
        return;
    (*it)->inUse = false;
    (*it)->lastUsedMs = m_options.clock->monotonicMs();
    // Either the caller or an earlier change of the connection string can ask for closing. A
    // failing close is swallowed and erase still destroys the object, which is why the caller's
    // pointer is cleared.
    if (discard || (*it)->discard) {
        (*it)->discard = true;
        try {
            (*it)->connection().close();
        } catch (...) {
        }
        m_connections.erase(it);
        connection = nullptr;
    }
    m_slots.release();
}

void TConnectionPools::CleanupPass() {
    std::lock_guard lock(m_lock);
    const qint64 now = m_options.clock->monotonicMs();
    const double minuteMs = double(m_options.minute.count());
    // Backwards, because an erase shifts only the entries after i, which have already been looked
    // at.
    for (auto i = qsizetype(m_connections.size()) - 1; i >= 0; --i) {
        TPRemoteConnection& connection = *m_connections[size_t(i)];
        if (connection.inUse)
            continue;
        const qint64 idleMs = now - connection.lastUsedMs;
        // Rounded to the nearest minute, so the limit of 5 is met from 4.5 on: 270000 ms gives 5
        // and closes, 269999 ms gives 4 and stays.
        const auto idleMinutes = std::llround(double(idleMs) / minuteMs);
        if (!connection.discard && idleMinutes < m_options.idleLimitMinutes)
            continue;
        try {
            connection.connection().close();
            m_connections.erase(m_connections.begin() + i);
            m_slots.release();
        } catch (...) {
            // Stays listed; the next pass tries again.
        }
    }
}

int TConnectionPools::connectionCount() const {
    std::lock_guard lock(m_lock);
    return int(m_connections.size());
}

// Compares addresses only, without following the pointer it is given.
bool TConnectionPools::isListed(const TPRemoteConnection* connection) const {
    std::lock_guard lock(m_lock);
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [&](const auto& c) { return c.get() == connection; });
}

} // namespace smsc::store
