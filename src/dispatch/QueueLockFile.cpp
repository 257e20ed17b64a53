/*
 * Keeps processes apart with an exclusive flock on a file that is created on demand. The first
 * tryTake opens the file and later ones reuse the descriptor; release drops only the lock, and the
 * destructor closes the descriptor. The text in the file is for display and plays no part in the
 * locking.
 */
#include "dispatch/QueueLockFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace smsc::dispatch {

QString QueueLockFile::PathFor(const QString& storePath) {
    return storePath + QStringLiteral("-smscenter.lock");
}

QString QueueLockFile::PathFor(const QString& storePath, qint32 centreKey) {
    // The cast to unsigned keeps a negative key free of a minus sign, and the padding gives eight
    // hex digits: -2 becomes fffffffe, 255 becomes 000000ff.
    return storePath + QStringLiteral("-smscenter-%1.lock").arg(quint32(centreKey), 8, 16, QLatin1Char('0'));
}

QueueLockFile::~QueueLockFile() {
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock with it
}

QueueLockFile::Turn QueueLockFile::tryTake(QString* error, bool writeHolder) {
    if (m_held)
        return Turn::Taken;
    if (m_fd < 0) {
        // Readable and writable by whoever may use the store, as the umask allows.
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (m_fd < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return Turn::Failed;
        }
    }
    // A flock belongs to the open file description, so a second object on the same path gets Busy
    // even within this process.
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return Turn::Busy;
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return Turn::Failed;
    }
    m_held = true;
    if (!writeHolder)
        return Turn::Taken;
    const QByteArray who = (QSysInfo::machineHostName() + QStringLiteral(" pid ") +
                            QString::number(QCoreApplication::applicationPid()))
                               .toUtf8();
    if (::ftruncate(m_fd, 0) == 0 && ::pwrite(m_fd, who.constData(), size_t(who.size()), 0) < 0) {
        // Only a courtesy to the centres that wait.
    }
    return Turn::Taken;
}

QString QueueLockFile::holder() const {
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(256)).simplified();
}

void QueueLockFile::release() {
    if (m_held)
        ::flock(m_fd, LOCK_UN);
    m_held = false;
}

} // namespace smsc::dispatch
