#pragma once

#include "core/Error.h"
#include "store/SqliteConnection.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

namespace smsc::test {

// What a test wants to know of the connections a pool made.
struct ConnectionLog {
    std::atomic<int> created{0};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> destroyed{0};
};

// A real SQLite connection that reports its life to a log and can be told to fail: a SELECT or
// an execute that raises a given text (the way a lost server connection shows itself), or a
// warning recorded after a successful execute.
class ScriptedConnection : public store::SqliteConnection {
public:
    explicit ScriptedConnection(std::shared_ptr<ConnectionLog> log) : m_log(std::move(log)) {
        ++m_log->created;
    }
    ~ScriptedConnection() override { ++m_log->destroyed; }

    void open(const QString& path, int timeout) override {
        store::SqliteConnection::open(path, timeout);
        ++m_log->opened;
    }
    void close() override {
        if (isOpen())
            ++m_log->closed;
        store::SqliteConnection::close();
    }
    void select(const QString& text, store::DataSet& into) override {
        if (!failWith.isEmpty())
            throw Error(failWith);
        store::SqliteConnection::select(text, into);
    }
    void execute(const QString& text) override {
        if (!failWith.isEmpty()) {
            m_extra = QStringList{failWith};
            throw Error(failWith);
        }
        store::SqliteConnection::execute(text);
        m_extra = warning.isEmpty() ? QStringList() : QStringList{warning};
    }
    QStringList providerMessages() const override {
        return store::SqliteConnection::providerMessages() + m_extra;
    }

    QString failWith;
    QString warning;

private:
    std::shared_ptr<ConnectionLog> m_log;
    QStringList m_extra;
};

} // namespace smsc::test
