#include "service/QueueWatch.h"

#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/DbConnectionFactory.h"
#include "store/PostgresConnection.h"
#include "store/SqlDialect.h"

#include "core/FileChanges.h"

#include <QElapsedTimer>
#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace smsc::service {

namespace {

// A store that takes longer than this to connect or answer is taken as lost.
constexpr int kTimeoutSeconds = 10;
// A PostgreSQL connection that has been silent this long is asked something, so that a peer gone
// without a word is noticed.
constexpr qint64 kListenKeepAliveMs = 30000;
constexpr int kFirstPauseMs = 1000;
constexpr int kLongestPauseMs = 30000;
// How long a SQLite store's change is followed until its commit shows.
constexpr int kSettleMs = 20;

} // namespace

// What the thread and the owner share: the owner may be gone while the thread still connects.
struct QueueWatch::State {
    QString connectionString;
    int pollMs = 250;
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::atomic<bool> finished = false;
    Callbacks callbacks; // emptied under the mutex when the owner goes

    // Waits up to ms; true once the watch is stopped.
    bool stopped(int ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop; });
    }
    void wake() {
        std::lock_guard lock(mutex);
        if (!stop && callbacks.wake)
            callbacks.wake();
    }
    void say(const QString& line) {
        std::lock_guard lock(mutex);
        if (!stop && callbacks.say)
            callbacks.say(line);
    }

    void run();
    // Each returns when the watch stops, and raises when the store is lost.
    void listen(store::PostgresConnection& connection, const QString& schema);
    void poll(store::DbConnection& connection, const QString& sqliteFile);
};

namespace {

qint64 NewestRow(store::DbConnection& connection) {
    store::DataSet top;
    connection.select(connection.dialect().newestRowQuery(), top);
    return top.rowCount() == 0 || top.isNull(0, QStringLiteral("TopSysNo"))
               ? 0
               : top.value(0, QStringLiteral("TopSysNo")).toLongLong();
}

QString One(store::DbConnection& connection, const QString& query) {
    store::DataSet result;
    connection.select(query, result);
    return result.rowCount() == 0 ? QString() : result.text(0, result.columns().value(0));
}

} // namespace

void QueueWatch::State::run() {
    store::ConnectionSpec spec;
    try {
        spec = store::ParseConnectionString(connectionString);
    } catch (const std::exception&) {
        return; // the service said so at its start
    }
    int pauseMs = kFirstPauseMs;
    bool lost = false;
    bool saidNoTrigger = false;
    while (!stopped(0)) {
        try {
            std::unique_ptr<store::DbConnection> connection = store::CreateDbConnection(spec.backend);
            connection->setCommandTimeout(kTimeoutSeconds);
            connection->open(spec.target, kTimeoutSeconds);
            if (lost)
                say(QStringLiteral("等待新短信的数据库连接已恢复"));
            lost = false;
            pauseMs = kFirstPauseMs;
            if (auto* postgres = dynamic_cast<store::PostgresConnection*>(connection.get())) {
                // The schema of the SMS table the centre's statements find, and its trigger.
                store::DataSet table;
                postgres->select(QStringLiteral("SELECT n.nspname AS schema, (SELECT count(*) FROM pg_trigger t "
                                                "WHERE t.tgrelid = c.oid AND t.tgname = 'sms_queuenotify' AND "
                                                "t.tgenabled <> 'D') AS triggers FROM pg_class c JOIN pg_namespace "
                                                "n ON n.oid = c.relnamespace WHERE c.oid = to_regclass('sms')"),
                                 table);
                if (table.rowCount() == 1 && table.value(0, QStringLiteral("triggers")).toLongLong() > 0) {
                    listen(*postgres, table.text(0, QStringLiteral("schema")));
                    continue;
                }
                if (!saidNoTrigger)
                    say(QStringLiteral("PostgreSQL数据库的SMS表没有新短信通知触发器SMS_QueueNotify"
                                       "（见schema/postgresql.sql），改为每%1毫秒查询一次最大的SysNo")
                            .arg(pollMs));
                saidNoTrigger = true;
            }
            poll(*connection, spec.backend == store::Backend::Sqlite ? spec.target : QString());
        } catch (const std::exception& e) {
            if (!lost)
                say(QStringLiteral("等待新短信的数据库连接失败，稍后重试（发送定时照常）：%1")
                        .arg(QString::fromUtf8(e.what()).simplified()));
            lost = true;
            if (stopped(pauseMs))
                return;
            pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
        }
    }
}

void QueueWatch::State::listen(store::PostgresConnection& connection, const QString& schema) {
    connection.execute(QStringLiteral("LISTEN ") + QLatin1String(kChannel));
    wake(); // listening now: whatever came before is in the queue
    QElapsedTimer quiet;
    quiet.start();
    while (!stopped(0)) {
        const QStringList payloads = connection.waitForNotifications(200);
        if (payloads.isEmpty()) {
            if (quiet.elapsed() > kListenKeepAliveMs) {
                One(connection, QStringLiteral("SELECT 1 AS alive"));
                quiet.restart();
            }
            continue;
        }
        quiet.restart();
        // Other schemas of the database may hold queues of their own.
        if (payloads.contains(schema))
            wake();
    }
}

void QueueWatch::State::poll(store::DbConnection& connection, const QString& sqliteFile) {
    const bool sqlite = !sqliteFile.isEmpty();
    // What another program's commit writes: the database, its write-ahead log, its rollback journal.
    std::optional<FileChanges> files;
    if (sqlite)
        files.emplace(QStringList{sqliteFile, sqliteFile + QStringLiteral("-wal"), sqliteFile + QStringLiteral("-journal")});
    qint64 newest = NewestRow(connection);
    wake();
    QString version;
    QElapsedTimer asked;
    asked.start();
    // A change seen before its commit ended (the log is written before the commit is): asked
    // again every millisecond for a while.
    int settling = 0;
    const auto next = [&] {
        if (settling > 0) {
            --settling;
            return !stopped(1);
        }
        if (!files || !files->watching())
            return !stopped(sqlite ? kSqlitePollMs : pollMs);
        // The kernel's word, or the fallback's time; the stop is looked at every 50 ms.
        while (!stopped(0)) {
            if (files->wait(int(std::clamp<qint64>(kSqlitePollMs - asked.elapsed(), 0, 50)))) {
                settling = kSettleMs;
                return true;
            }
            if (asked.hasExpired(kSqlitePollMs))
                return true;
        }
        return false;
    };
    while (next()) {
        asked.restart();
        if (sqlite) {
            const QString now = One(connection, QStringLiteral("PRAGMA data_version"));
            if (now == version)
                continue;
            version = now;
            settling = 0;
        }
        // Followed down as well: a store that hands out the numbers of deleted rows again (no
        // AUTOINCREMENT) must still wake the centre when it grows from there.
        const qint64 top = NewestRow(connection);
        if (top > newest)
            wake();
        newest = top;
    }
}

QueueWatch::QueueWatch(const QString& connectionString, int pollMs, Callbacks callbacks)
    : m_state(std::make_shared<State>()) {
    m_state->connectionString = connectionString;
    m_state->pollMs = pollMs;
    m_state->callbacks = std::move(callbacks);
    m_thread = std::thread([state = m_state] {
        state->run();
        state->finished = true;
    });
}

QueueWatch::~QueueWatch() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
        m_state->callbacks = {};
    }
    m_state->changed.notify_all();
    // A thread in a wait or a poll ends within a fifth of a second; one still connecting to a
    // store that does not answer is not waited for: it holds what it needs, and calls nothing.
    for (int i = 0; i < 30 && !m_state->finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_state->finished)
        m_thread.join();
    else
        m_thread.detach();
}

} // namespace smsc::service
