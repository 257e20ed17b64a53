#pragma once

#include <QString>

namespace smsc::dispatch {

// A lock file beside an SQLite store, for centres on one machine that send from the same store
// (ShareQueue): the one that holds it sends, the others wait for their turn.
class QueueLockFile {
public:
    enum class Turn { Taken, Busy, Failed };

    // The store file's name with "-smscenter.lock" appended: the store's own lock.
    static QString PathFor(const QString& storePath);
    // A centre's own lock beside the store, for centres sharing its queue: "-smscenter-KEY.lock".
    static QString PathFor(const QString& storePath, qint32 centreKey);

    explicit QueueLockFile(QString path) : m_path(std::move(path)) {}
    ~QueueLockFile();
    QueueLockFile(const QueueLockFile&) = delete;
    QueueLockFile& operator=(const QueueLockFile&) = delete;

    const QString& path() const { return m_path; }
    // Takes the lock without waiting, and writes this host and process into the file. Failed, with
    // the reason in error, when the file cannot be opened or locked.
    Turn tryTake(QString* error, bool writeHolder = true);
    // The host and process that took the lock last, as written in the file.
    QString holder() const;
    void release();

private:
    QString m_path;
    int m_fd = -1;
    bool m_held = false;
};

} // namespace smsc::dispatch
